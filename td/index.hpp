#pragma once
// Index type of the time-domain solver's tables and its "no index" value.
#include <cstdint>

namespace quellon::td {

using Index = std::uint64_t;
inline constexpr Index NONE = ~Index{0};

}  // namespace quellon::td
