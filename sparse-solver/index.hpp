#pragma once
// Index numbers of the sparse solver: rows, columns, supernodes and tree nodes are
// machine words. Work arrays that are narrowed to 32 bits for speed keep their own
// width; NONE (all bits set) marks "no parent" or "no entry" in tables of any width.
#include <cstdint>

#include "common/index.hpp"

namespace kestrix {

using Index = std::uint64_t;
using quellon::NONE;

}  // namespace kestrix
