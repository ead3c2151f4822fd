#pragma once
// Constants of the chip-layout builders that Python also sees as module attributes.
#include <array>
#include <cstdint>

namespace quellon::rfic {

// Lateral conductivity of a "volume" conductor (a via) relative to its vertical one.
inline constexpr double VIA_LATERAL_FACTOR = 0.1;

// The schema versions the FEM JSON scene reader accepts, in ascending order.
inline constexpr std::array<std::int64_t, 1> FEM_JSON_SCHEMA_VERSIONS = {1};

}  // namespace quellon::rfic
