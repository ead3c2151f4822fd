#include "geometry-kernel/topo/face_table.hpp"

#include <algorithm>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/topo/bucket_sort.hpp"

namespace tessark {
namespace {

// The local corners of the face opposite corner k, in ascending local order.
constexpr int kOthers[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};

// Sorted corners of the face in `slot`, narrowed to 32 bits.
inline std::array<std::uint32_t, 3> key_of(const std::array<std::uint64_t, 4>& c, std::uint32_t k) {
  auto a = static_cast<std::uint32_t>(c[kOthers[k][0]]);
  auto b = static_cast<std::uint32_t>(c[kOthers[k][1]]);
  auto d = static_cast<std::uint32_t>(c[kOthers[k][2]]);
  if (a > b) std::swap(a, b);
  if (b > d) std::swap(b, d);
  if (a > b) std::swap(a, b);
  return {a, b, d};
}

// The smallest corner of the face opposite corner k.
std::uint32_t low_corner(const std::array<std::uint64_t, 4>& c, std::size_t k) {
  std::uint64_t m = ~std::uint64_t{0};
  for (std::size_t i = 0; i < 4; ++i)
    if (i != k) m = std::min(m, c[i]);
  return static_cast<std::uint32_t>(m);
}

// Order inside a bucket: by the other two corners (slots are already ascending).
bool before(const FaceTable::Face& x, const FaceTable::Face& y) {
  return ((std::uint64_t{x.mid} << 32) | x.high) < ((std::uint64_t{y.mid} << 32) | y.high);
}

}  // namespace

FaceTable::FaceTable(std::span<const std::array<std::uint64_t, 4>> tets, std::size_t n_points)
    : tets_(tets), n_points_(n_points) {
  if (tets.size() >= (std::size_t{1} << 30) || n_points >= (std::size_t{1} << 32))
    quellon::internal_error("face table: more than 2^30 tetrahedra or 2^32 points");
  // Bucketed by the smallest corner; a bucket's faces arrive in slot order, and a
  // stable sort by the other two corners keeps that order among equal keys.
  auto buckets = bucket_sort<Face>(
      tets.size() * 4, n_points, [&](std::size_t slot) { return low_corner(tets[slot >> 2], slot & 3); },
      [&](std::size_t slot) {
        const auto key = key_of(tets[slot >> 2], static_cast<std::uint32_t>(slot & 3));
        return Face{key[1], key[2], static_cast<std::uint32_t>(slot),
                    static_cast<std::uint32_t>(tets[slot >> 2][slot & 3])};
      },
      [](std::size_t, Face* b, Face* e) {
        // Buckets hold a few dozen faces: insertion sort beats a general sort there.
        for (Face* i = b + 1; i < e; ++i) {
          const Face x = *i;
          Face* j = i;
          for (; j > b && before(x, j[-1]); --j) *j = j[-1];
          *j = x;
        }
      });
  start_ = std::move(buckets.offsets);
  faces_ = std::move(buckets.items);
}

std::span<const FaceTable::Face> FaceTable::find(const Tri& key) const {
  if (key[0] >= n_points_) return {};
  const auto run = bucket(key[0]);
  const Face* lo = std::lower_bound(run.data(), run.data() + run.size(), key, [](const Face& f, const Tri& k) {
    return f.mid != k[1] ? f.mid < k[1] : f.high < k[2];
  });
  const Face* hi = lo;
  while (hi != run.data() + run.size() && hi->mid == key[1] && hi->high == key[2]) ++hi;
  return {lo, hi};
}

FaceTable::Tri FaceTable::oriented(std::uint32_t slot, std::span<const std::array<double, 3>> points) const {
  using vec3::cross;
  using vec3::dot;
  using vec3::sub;
  const auto& c = tets_[slot >> 2];
  const int k = static_cast<int>(slot & 3);
  Tri o{c[kOthers[k][0]], c[kOthers[k][1]], c[kOthers[k][2]]};
  const auto& pa = points[o[0]];
  const auto n = cross(sub(points[o[1]], pa), sub(points[o[2]], pa));
  if (dot(n, sub(points[c[k]], pa)) > 0) std::swap(o[1], o[2]);
  return o;
}

}  // namespace tessark
