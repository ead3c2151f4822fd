#pragma once
// Index numbers of the geometry kernel: its topology tables are 32-bit (counts of
// vertices, edges, faces and tetrahedra stay below 2^32); records whose file format
// fixes 64-bit fields keep them. NONE (all bits set) marks an empty slot in tables
// of either width.
#include <cstdint>

#include "common/index.hpp"

namespace tessark {

using Index = std::uint32_t;
using quellon::NONE;

}  // namespace tessark
