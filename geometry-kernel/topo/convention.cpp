/*
 * Encodes the order of a face's three corner numbers by ranking each one within the sorted triple.
 */
#include "geometry-kernel/topo/convention.hpp"

#include "common/internal_error.hpp"

namespace tessark::convention {

std::uint8_t perm_code(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t s0 = a, s1 = b, s2 = c;
  if (s0 > s1) std::swap(s0, s1);
  if (s1 > s2) std::swap(s1, s2);
  if (s0 > s1) std::swap(s0, s1);
  auto rank = [&](std::uint32_t x) -> int {
    if (x == s0) return 0;
    if (x == s1) return 1;
    if (x == s2) return 2;
    quellon::internal_error("perm_code: a vertex is missing from its own sorted triple");
  };
  const int ra = rank(a), rb = rank(b), rc = rank(c);
  // The ranks are base-3 digits: (7, 2, 5) ranks 2, 0, 1, giving key 19 and code 2.
  const int key = ra * 9 + rb * 3 + rc;
  switch (key) {
    case 0 * 9 + 1 * 3 + 2: return 0;
    case 1 * 9 + 2 * 3 + 0: return 1;
    case 2 * 9 + 0 * 3 + 1: return 2;
    case 0 * 9 + 2 * 3 + 1: return 3;
    case 2 * 9 + 1 * 3 + 0: return 4;
    case 1 * 9 + 0 * 3 + 2: return 5;
    // Equal corners end here: (4, 4, 9) gives key 2.
    default: quellon::internal_error("a permutation of three distinct vertices");
  }
}

}  // namespace tessark::convention
