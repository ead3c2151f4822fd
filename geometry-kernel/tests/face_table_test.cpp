/*
 * Checks FaceTable against a std::map filled by plain iteration over the same tetrahedra. Both
 * name a face by its slot, four times the tetrahedron's index plus the corner opposite the face,
 * so results compare as lists of integers. The table is built anew for each thread count, then
 * read three ways: by bucket to count slots, by key to compare order and corners, and with keys
 * that must miss.
 */
#include "geometry-kernel/topo/face_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/geom/vec3.hpp"

using tessark::FaceTable;

namespace {

using Tet = std::array<std::uint64_t, 4>;
using P = std::array<double, 3>;

// Row k holds the corners other than k, which span the face opposite corner k.
constexpr int kOthers[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};

// n^3 cubes of six tetrahedra each, with the point numbers shuffled (as a mesher's
// numbering scatters them) and every other tetrahedron given inside out. An interior
// point with a low number leads a bucket of some 70 faces.
struct Mesh {
  std::vector<P> points;
  std::vector<Tet> tets;
};

Mesh shuffled_cube(int n, unsigned seed) {
  const int side = n + 1;
  std::vector<std::uint64_t> number(static_cast<std::size_t>(side) * side * side);
  std::iota(number.begin(), number.end(), 0);
  std::mt19937 rng(seed);
  std::shuffle(number.begin(), number.end(), rng);
  Mesh m;
  m.points.resize(number.size());
  auto id = [&](int i, int j, int k) { return number[(static_cast<std::size_t>(k) * side + j) * side + i]; };
  for (int k = 0; k < side; ++k)
    for (int j = 0; j < side; ++j)
      for (int i = 0; i < side; ++i) m.points[id(i, j, k)] = {double(i), double(j), double(k)};
  // Bits 0, 1 and 2 of a cube corner's index step along x, y and z. Each row is one order of
  // taking the steps from corner 0 to 7: {2, 6} goes y, z, x through corners 0, 2, 6, 7. Each cube
  // side is cut from its lowest to its highest corner, so neighbouring cubes share whole faces.
  const int paths[6][2] = {{1, 3}, {1, 5}, {2, 3}, {2, 6}, {4, 5}, {4, 6}};
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const std::uint64_t c[8] = {id(i, j, k),     id(i + 1, j, k),     id(i, j + 1, k),     id(i + 1, j + 1, k),
                                    id(i, j, k + 1), id(i + 1, j, k + 1), id(i, j + 1, k + 1), id(i + 1, j + 1, k + 1)};
        for (const auto& p : paths) {
          Tet t{c[0], c[p[0]], c[p[0] | p[1]], c[7]};
          // A swap of two corners flips the orientation. Both orientations occur in every cube, so
          // corner order alone cannot tell which way is out.
          if (m.tets.size() % 2) std::swap(t[2], t[3]);
          m.tets.push_back(t);
        }
      }
  return m;
}

FaceTable::Tri sorted_face(const Tet& t, int k) {
  FaceTable::Tri f{t[kOthers[k][0]], t[kOthers[k][1]], t[kOthers[k][2]]};
  std::sort(f.begin(), f.end());
  return f;
}

}  // namespace

// Every face is filed once under its sorted corners, the faces of a key in slot order,
// whatever the thread count; each is oriented out of its tetrahedron.
TEST(FaceTable, FilesEveryFaceUnderItsCornersInSlotOrder) {
  const Mesh m = shuffled_cube(8, 5);
  std::map<FaceTable::Tri, std::vector<std::uint32_t>> want;
  // Slot 13 is tetrahedron 3, corner 1. Ascending slots leave each key's list already in the
  // expected order.
  for (std::uint32_t slot = 0; slot < 4 * m.tets.size(); ++slot) want[sorted_face(m.tets[slot >> 2], slot & 3)].push_back(slot);
  std::size_t largest = 0;
  for (std::uint64_t low = 0; low < m.points.size(); ++low) {
    std::size_t n = 0;
    for (const auto& [key, slots] : want) n += key[0] == low ? slots.size() : 0;
    largest = std::max(largest, n);
  }
  // The 12288 slots average about 17 to a bucket over 729 points, so this depends on the shuffle
  // giving an interior point a low number.
  ASSERT_GT(largest, 32u) << "the fixture should hold buckets that are split before sorting";

  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::optional<FaceTable> table;
    quellon::pool::run_with_threads(threads, [&] { table.emplace(m.tets, m.points.size()); });
    ASSERT_EQ(table->n_buckets(), m.points.size());
    std::vector<int> seen(4 * m.tets.size(), 0);
    for (std::uint64_t low = 0; low < m.points.size(); ++low)
      for (const FaceTable::Face& f : table->bucket(low)) ++seen[f.slot];
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));

    for (const auto& [key, slots] : want) {
      const auto run = table->find(key);
      std::vector<std::uint32_t> got;
      for (const FaceTable::Face& f : run) {
        got.push_back(f.slot);
        EXPECT_EQ(f.apex, m.tets[f.tet()][f.corner()]);
        EXPECT_EQ((FaceTable::Tri{key[0], f.mid, f.high}), key);
        const FaceTable::Tri o = table->oriented(f.slot, m.points);
        FaceTable::Tri s = o;
        std::sort(s.begin(), s.end());
        EXPECT_EQ(s, key);
        using namespace tessark::vec3;
        const P& a = m.points[o[0]];
        // Negative when the apex lies behind the face's normal; with these unit cubes the product
        // is -1 for an outward face.
        const double away = dot(cross(sub(m.points[o[1]], a), sub(m.points[o[2]], a)), sub(m.points[f.apex], a));
        EXPECT_LT(away, 0.0) << "slot " << f.slot;
      }
      // Also catches an empty run, for which the loop above checks nothing.
      ASSERT_EQ(got, slots);
    }
    // Keys that name no face, or lie beyond the table, find nothing.
    EXPECT_TRUE(table->find({0, 0, 0}).empty());
    EXPECT_TRUE(table->find({m.points.size(), m.points.size() + 1, m.points.size() + 2}).empty());
    // Bucket 0 exists, so this miss has to come from the search inside it.
    EXPECT_TRUE(table->find({0, std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1}).empty());
  }
}
