#pragma once
// Constants of the chip-layout builders that Python also sees as module attributes.
#include <array>
#include <cstdint>

namespace quellon::rfic {

// Lateral conductivity of a "volume" conductor relative to its vertical one: a via
// layer drawn as one block over an array of vias conducts up through the vias, and
// sideways only through what joins them. It is the default model of via layers; a
// metal's current runs sideways, and "volume" on a metal is warned of.
inline constexpr double VIA_LATERAL_FACTOR = 0.1;

// The schema versions the FEM JSON scene reader accepts, in ascending order.
inline constexpr std::array<std::int64_t, 1> FEM_JSON_SCHEMA_VERSIONS = {1};

}  // namespace quellon::rfic
