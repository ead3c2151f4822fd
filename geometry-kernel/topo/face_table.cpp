#include "geometry-kernel/topo/face_table.hpp"

#include <algorithm>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/topo/bucket_sort.hpp"

namespace tessark {
namespace {

// The local corners of the face opposite corner k, in ascending local order.
constexpr int kOthers[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};

// Sorted corners of the face in `slot`, narrowed to 32 bits.
inline std::array<std::uint32_t, 3> sorted_face_key(const std::array<std::uint64_t, 4>& c, std::uint32_t k) {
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

// Order inside a bucket: by the low 3 bits of the middle corner, then by the other
// two corners (slots are already ascending). Any order that keeps equal keys together
// serves; this one lets a bucket be split 8 ways first, so that the insertion sorts
// that follow stay short.
constexpr std::uint32_t SPLIT = 8;
bool face_table_before(std::uint32_t mid_x, std::uint32_t high_x, std::uint32_t mid_y, std::uint32_t high_y) {
  if ((mid_x & (SPLIT - 1)) != (mid_y & (SPLIT - 1))) return (mid_x & (SPLIT - 1)) < (mid_y & (SPLIT - 1));
  return ((std::uint64_t{mid_x} << 32) | high_x) < ((std::uint64_t{mid_y} << 32) | high_y);
}

// Stable insertion sort of a short run by `face_table_before`.
void insertion_sort(FaceTable::Face* b, FaceTable::Face* e) {
  for (FaceTable::Face* i = b + 1; i < e; ++i) {
    const FaceTable::Face x = *i;
    FaceTable::Face* j = i;
    for (; j > b && face_table_before(x.mid, x.high, j[-1].mid, j[-1].high); --j) *j = j[-1];
    *j = x;
  }
}

// Sorts one bucket: a stable counting split by the low bits of the middle corner,
// then an insertion sort of each part.
void sort_bucket(FaceTable::Face* b, FaceTable::Face* e) {
  const std::size_t n = static_cast<std::size_t>(e - b);
  if (n <= 2 * SPLIT) {
    insertion_sort(b, e);
    return;
  }
  thread_local std::vector<FaceTable::Face> copy;
  copy.assign(b, e);
  std::size_t start[SPLIT + 1] = {};
  for (const auto& f : copy) ++start[(f.mid & (SPLIT - 1)) + 1];
  for (std::uint32_t k = 0; k < SPLIT; ++k) start[k + 1] += start[k];
  std::size_t at[SPLIT];
  std::copy(start, start + SPLIT, at);
  for (const auto& f : copy) b[at[f.mid & (SPLIT - 1)]++] = f;
  for (std::uint32_t k = 0; k < SPLIT; ++k) insertion_sort(b + start[k], b + start[k + 1]);
}

}  // namespace

FaceTable::FaceTable(std::span<const std::array<std::uint64_t, 4>> tets, std::size_t n_points)
    : tets_(tets), n_points_(n_points) {
  if (tets.size() >= (std::size_t{1} << 30) || n_points >= (std::size_t{1} << 32))
    quellon::internal_error("face table: more than 2^30 tetrahedra or 2^32 points");
  // Bucketed by the smallest corner; a bucket's faces arrive in slot order, and a
  // stable sort keeps that order among equal keys.
  auto buckets = bucket_sort<Face>(
      tets.size() * 4, n_points, [&](std::size_t slot) { return low_corner(tets[slot >> 2], slot & 3); },
      [&](std::size_t slot) {
        const auto key = sorted_face_key(tets[slot >> 2], static_cast<std::uint32_t>(slot & 3));
        return Face{key[1], key[2], static_cast<std::uint32_t>(slot),
                    static_cast<std::uint32_t>(tets[slot >> 2][slot & 3])};
      },
      [](std::size_t, Face* b, Face* e) { sort_bucket(b, e); });
  start_ = std::move(buckets.offsets);
  faces_ = buckets.items;
  memory_ = std::move(buckets.memory.bytes);
}

std::span<const FaceTable::Face> FaceTable::find(const Tri& key) const {
  if (key[0] >= n_points_) return {};
  const auto run = bucket(key[0]);
  const auto mid = static_cast<std::uint32_t>(key[1]), high = static_cast<std::uint32_t>(key[2]);
  if (mid != key[1] || high != key[2]) return {};
  const Face* lo =
      std::lower_bound(run.data(), run.data() + run.size(), key,
                       [&](const Face& f, const Tri&) { return face_table_before(f.mid, f.high, mid, high); });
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
