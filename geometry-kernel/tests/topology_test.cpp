/*
 * Checks the tables that tet::build_topology derives from a list of tetrahedra, plus the
 * permutation codes, Csr rows and TriangleLookup as units of their own. Small meshes are compared
 * with tables worked out by hand. Larger shuffled blocks are compared with reference_build, which
 * numbers edges and faces one tetrahedron at a time, so a parallel build must give identical
 * numbers and not just an equivalent mesh. The 64-bit build is then held against the 32-bit one,
 * entry by entry. Broken input must end in InternalError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/topo/convention.hpp"
#include "geometry-kernel/topo/csr.hpp"
#include "geometry-kernel/topo/tet.hpp"
#include "geometry-kernel/topo/triangle_lookup.hpp"

using namespace tessark;
using Tets = std::vector<std::array<std::uint64_t, 4>>;
using quellon::InternalError;

namespace {

// Reference build with hash-free maps, the plain sequential reading of the numbering
// rules: numbers by first appearance, first two tetrahedra per face.
struct Reference {
  std::vector<std::array<std::uint32_t, 2>> edges;
  // Vertices ascending, indexed by face number; the orientation a tetrahedron sees is not kept
  // here.
  std::vector<std::array<std::uint32_t, 3>> faces;
  // Indexed by tetrahedron, with the entries in the order of TET_EDGES.
  std::vector<std::array<std::uint32_t, 6>> tet_edges;
  std::vector<std::array<std::uint32_t, 4>> tet_faces;
  // Grows in step with `faces`, so one face number indexes both.
  std::vector<std::array<std::uint32_t, 2>> face_tets;
};

Reference reference_build(const Tets& tets) {
  Reference ref;
  // The maps just answer whether a key was seen before. Numbers come from the size of the output
  // vectors, so the sorted order of the map has no influence on the numbering.
  std::map<std::array<std::uint32_t, 2>, std::uint32_t> edge_no;
  std::map<std::array<std::uint32_t, 3>, std::uint32_t> face_no;
  for (std::size_t t = 0; t < tets.size(); ++t) {
    std::array<std::uint32_t, 6> te;
    for (int k = 0; k < 6; ++k) {
      // Narrowed without a range check, so the input must keep its vertex numbers below 2^32; the
      // blocks built here stay far under that.
      auto a = static_cast<std::uint32_t>(tets[t][TET_EDGES[k][0]]);
      auto b = static_cast<std::uint32_t>(tets[t][TET_EDGES[k][1]]);
      std::array<std::uint32_t, 2> key{std::min(a, b), std::max(a, b)};
      // The size is read before the push below, so a fresh key gets the index it is about to
      // occupy. For a known key emplace changes nothing and `it` gives the number of its first
      // appearance.
      auto [it, fresh] = edge_no.emplace(key, static_cast<std::uint32_t>(ref.edges.size()));
      if (fresh) ref.edges.push_back(key);
      te[k] = it->second;
    }
    ref.tet_edges.push_back(te);
    std::array<std::uint32_t, 4> tf;
    for (int j = 0; j < 4; ++j) {
      std::array<std::uint32_t, 3> key;
      for (int i = 0; i < 3; ++i) key[i] = static_cast<std::uint32_t>(tets[t][TET_FACES[j][i]]);
      std::sort(key.begin(), key.end());
      auto [it, fresh] = face_no.emplace(key, static_cast<std::uint32_t>(ref.faces.size()));
      if (fresh) {
        ref.faces.push_back(key);
        ref.face_tets.push_back({NONE, NONE});
      }
      tf[j] = it->second;
      auto& slots = ref.face_tets[it->second];
      // t ascends, so slot 0 holds the lower tetrahedron. A third one finds both slots taken and
      // is dropped from this table, though its tet_faces row still names the face.
      if (slots[0] == NONE) {
        slots[0] = static_cast<std::uint32_t>(t);
      } else if (slots[1] == NONE) {
        slots[1] = static_cast<std::uint32_t>(t);
      }
    }
    ref.tet_faces.push_back(tf);
  }
  return ref;
}

// A structured n x n x n block of cubes, six tetrahedra each (one per walk along the
// axes from a cube's low corner to its high corner), listed in a shuffled order with
// shuffled vertex order inside every tetrahedron.
Tets shuffled_block(int n, unsigned seed) {
  Tets tets;
  // next_permutation visits the six orders only when it starts from the sorted one. On returning
  // false it leaves the array sorted again, so the next cube can reuse it.
  std::array<int, 3> axes{0, 1, 2};
  for (int cube = 0; cube < n * n * n; ++cube) {
    const std::array<int, 3> low{cube % n, (cube / n) % n, cube / (n * n)};
    do {
      std::array<int, 3> at = low;
      std::array<std::uint64_t, 4> t;
      for (int step = 0; step < 4; ++step) {
        // Each axis has n + 1 vertices and x runs fastest: for n = 7 the corner (1, 2, 3) is (3 *
        // 8 + 2) * 8 + 1 = 209.
        t[step] = std::uint64_t((at[2] * (n + 1) + at[1]) * (n + 1) + at[0]);
        // Four corners need three moves; without the guard the last step would read past the end
        // of axes.
        if (step < 3) ++at[axes[step]];
      }
      tets.push_back(t);
    } while (std::next_permutation(axes.begin(), axes.end()));
  }
  std::mt19937 rng(seed);
  std::shuffle(tets.begin(), tets.end(), rng);
  for (auto& t : tets) std::shuffle(t.begin(), t.end(), rng);
  return tets;
}

}  // namespace

TEST(Convention, PermCodesAndParities) {
  struct Case {
    std::uint32_t a, b, c;
    std::uint8_t code;
    std::int8_t parity;
  };
  // Codes 0 to 2 are the rotations of the sorted triple and have parity 1, codes 3 to 5 swap two
  // corners and have parity -1. For example (20, 30, 10) has ranks (1, 2, 0) in its sorted order,
  // which is code 1.
  for (const Case& k : {Case{10, 20, 30, 0, 1}, Case{20, 30, 10, 1, 1}, Case{30, 10, 20, 2, 1},
                        Case{10, 30, 20, 3, -1}, Case{30, 20, 10, 4, -1}, Case{20, 10, 30, 5, -1}}) {
    EXPECT_EQ(convention::perm_code(k.a, k.b, k.c), k.code) << k.a << " " << k.b << " " << k.c;
    EXPECT_EQ(convention::face_parity(k.a, k.b, k.c), k.parity);
  }
  EXPECT_THROW(
      {
        try {
          convention::perm_code(4, 4, 7);
        } catch (const InternalError& e) {
          EXPECT_STREQ(e.what(), "a permutation of three distinct vertices");
          // Rethrown so that EXPECT_THROW still sees the exception; swallowed here, it would count
          // as nothing thrown.
          throw;
        }
      },
      InternalError);
}

TEST(Csr, FromPairsKeepsOrderWithinRows) {
  const std::vector<std::array<std::uint32_t, 2>> pairs{{2, 7}, {0, 5}, {2, 1}, {0, 9}};
  const Csr csr = Csr::from_pairs(4, pairs);
  // Row r is items[offsets[r]] up to items[offsets[r + 1]]. Rows 1 and 3 got no pair, so their two
  // offsets are equal, and row 2 keeps 7 before 1 because the pairs came that way.
  EXPECT_EQ(csr.offsets, (std::vector<std::uint32_t>{0, 2, 2, 4, 4}));
  EXPECT_EQ(csr.items, (std::vector<std::uint32_t>{5, 9, 7, 1}));
  // Four rows are numbered 0 to 3, so 4 is the first row out of range.
  const std::vector<std::array<std::uint32_t, 2>> bad{{4, 0}};
  EXPECT_THROW(Csr::from_pairs(4, bad), InternalError);
}

TEST(TetTopology, SingleTetrahedronTables) {
  const Tets tets{{0, 1, 2, 3}};
  const TetTopology t = tet::build_topology(4, tets);
  EXPECT_EQ(t.edges, (std::vector<std::array<std::uint32_t, 2>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  EXPECT_EQ(t.tet_edge_signs[0], (std::array<std::int8_t, 6>{1, 1, 1, 1, 1, 1}));
  // Face j leaves out corner j, and its vertices are stored ascending whatever order the
  // tetrahedron lists them in.
  EXPECT_EQ(t.faces, (std::vector<std::array<std::uint32_t, 3>>{{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}}));
  EXPECT_EQ(t.tet_faces[0], (std::array<std::uint32_t, 4>{0, 1, 2, 3}));
  // Faces 1 and 3 are listed as (0, 3, 2) and (0, 2, 1), one swap away from ascending, hence sign
  // -1 and code 3 below.
  EXPECT_EQ(t.tet_face_signs[0], (std::array<std::int8_t, 4>{1, -1, 1, -1}));
  EXPECT_EQ(t.tet_face_perms[0], (std::array<std::uint8_t, 4>{0, 3, 0, 3}));
  // For a sorted face (a, b, c) the edges come as ab, bc, ac: face (1, 2, 3) has edges 12, 23 and
  // 13, numbers 3, 5 and 4.
  EXPECT_EQ(t.face_edges, (std::vector<std::array<std::uint32_t, 3>>{{3, 5, 4}, {1, 5, 2}, {0, 4, 2}, {0, 3, 1}}));
  for (const auto& ft : t.face_tets) EXPECT_EQ(ft, (std::array<std::uint32_t, 2>{0, NONE}));
  EXPECT_EQ(t.vertex_edges.offsets, (std::vector<std::uint32_t>{0, 3, 6, 9, 12}));
  EXPECT_EQ(t.vertex_edges.items, (std::vector<std::uint32_t>{0, 1, 2, 0, 3, 4, 1, 3, 5, 2, 4, 5}));
  EXPECT_EQ(t.vertex_tets.items, (std::vector<std::uint32_t>{0, 0, 0, 0}));
}

TEST(TetTopology, ReversedTetrahedronGetsNegativeSigns) {
  const Tets tets{{3, 2, 1, 0}};
  const TetTopology t = tet::build_topology(4, tets);
  // The first local edge runs from 3 to 2, but an edge is stored with its lower vertex first, so
  // the tetrahedron sees it backwards.
  EXPECT_EQ(t.edges[0], (std::array<std::uint32_t, 2>{2, 3}));
  EXPECT_EQ(t.tet_edge_signs[0][0], -1);
  for (std::size_t j = 0; j < 4; ++j) {
    const auto& f = t.faces[t.tet_faces[0][j]];
    EXPECT_TRUE(f[0] < f[1] && f[1] < f[2]);
    // The code gives back each local corner from the sorted face.
    const std::uint8_t code = t.tet_face_perms[0][j];
    EXPECT_EQ(t.tet_face_signs[0][j], code < 3 ? 1 : -1);
  }
}

TEST(TetTopology, EmptyMeshHasEmptyTablesAndZeroRows) {
  const TetTopology t = tet::build_topology(3, Tets{});
  EXPECT_TRUE(t.edges.empty() && t.faces.empty() && t.face_tets.empty());
  // Three vertices need four offsets even without items, so that reading offsets[v + 1] stays
  // valid for the last vertex.
  EXPECT_EQ(t.vertex_edges.offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(t.vertex_tets.offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(t.vertex_tets.items.empty());
}

TEST(TetTopology, SharedAndOverfullFaces) {
  // Tetrahedra 0..3 all contain the face (0, 1, 2).
  const Tets tets{{0, 1, 2, 3}, {0, 2, 1, 4}, {0, 1, 2, 5}, {5, 2, 1, 0}};
  const TetTopology t = tet::build_topology(6, tets);
  const std::uint32_t f = t.tet_faces[0][3];
  EXPECT_EQ(t.faces[f], (std::array<std::uint32_t, 3>{0, 1, 2}));
  EXPECT_EQ(t.face_tets[f], (std::array<std::uint32_t, 2>{0, 1}));
  // Four tetrahedra hold the face and two fit in its slots, which leaves 4 - 2 = 2 surplus.
  EXPECT_EQ(tet::surplus_face_incidences(t), 2u);
}

TEST(TetTopology, BrokenInputStops) {
  try {
    // The vertex numbers are within range, so it is the repeated 0 that stops the build, with the
    // message of the permutation code.
    tet::build_topology(3, Tets{{0, 0, 1, 2}});
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "a permutation of three distinct vertices");
  }
  EXPECT_THROW(tet::build_topology(4, Tets{{0, 1, 2, 4}}), InternalError);
  // A vertex number of 2^32 + 1 must not alias vertex 1.
  EXPECT_THROW(tet::build_topology(4, Tets{{0, (std::uint64_t{1} << 32) + 1, 2, 3}}), InternalError);
}

TEST(TetTopology, MatchesSequentialReferenceForAnyThreadCount) {
  const Tets tets = shuffled_block(7, 12345);
  // Seven cubes in a row have eight vertices along each axis; the block holds 343 * 6 = 2058
  // tetrahedra.
  const std::size_t n_nodes = 8 * 8 * 8;
  const Reference ref = reference_build(tets);
  for (std::size_t threads : {1, 3, 8}) {
    TetTopology t;
    quellon::pool::run_with_threads(threads, [&] { t = tet::build_topology(n_nodes, tets); });
    // The table comparisons are ASSERTs because the loops below index one table with numbers from
    // another.
    ASSERT_EQ(t.edges, ref.edges) << threads;
    ASSERT_EQ(t.faces, ref.faces);
    ASSERT_EQ(t.tet_edges, ref.tet_edges);
    ASSERT_EQ(t.tet_faces, ref.tet_faces);
    ASSERT_EQ(t.face_tets, ref.face_tets);
    for (std::size_t f = 0; f < t.faces.size(); ++f) {
      const auto& s = t.faces[f];
      const auto& fe = t.face_edges[f];
      EXPECT_EQ(t.edges[fe[0]], (std::array<std::uint32_t, 2>{s[0], s[1]}));
      EXPECT_EQ(t.edges[fe[1]], (std::array<std::uint32_t, 2>{s[1], s[2]}));
      EXPECT_EQ(t.edges[fe[2]], (std::array<std::uint32_t, 2>{s[0], s[2]}));
    }
    // Permutation codes give back every local corner from the sorted face.
    static const int rank_of[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
    for (std::size_t k = 0; k < tets.size(); ++k)
      for (int j = 0; j < 4; ++j) {
        const auto& s = t.faces[t.tet_faces[k][j]];
        // Code 1 has ranks (1, 2, 0), so the local corners must be s[1], s[2], s[0].
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(s[rank_of[t.tet_face_perms[k][j]][c]], t.tets[k][TET_FACES[j][c]]);
      }
  }
}

TEST(TetTopology, WideTablesMatchTheKernelTables) {
  Tets tets = shuffled_block(4, 99);
  tets.push_back(tets[5]);  // a face with three tetrahedra
  const TetTopology narrow = tet::build_topology(125, tets);
  BasicTetTopology<std::uint64_t> wide;
  quellon::pool::run_with_threads(4, [&] { wide = tet::build_wide_topology(125, tets); });
  // Sizes are compared first, so that b[i] exists for each row of a.
  auto same = [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t k = 0; k < a[i].size(); ++k) {
        // The empty mark is all ones in the table's own width, so the 32-bit NONE has to be
        // widened to the 64-bit mark before the entries can be compared.
        const std::uint64_t x = a[i][k] == NONE ? ~std::uint64_t{0} : a[i][k];
        if (x != b[i][k]) return false;
      }
    return true;
  };
  EXPECT_TRUE(same(narrow.edges, wide.edges));
  EXPECT_TRUE(same(narrow.faces, wide.faces));
  EXPECT_TRUE(same(narrow.tet_edges, wide.tet_edges));
  EXPECT_TRUE(same(narrow.tet_faces, wide.tet_faces));
  EXPECT_TRUE(same(narrow.face_edges, wide.face_edges));
  EXPECT_TRUE(same(narrow.face_tets, wide.face_tets));
  // The copy's interior faces now carry three tetrahedra, its boundary face two.
  const std::uint32_t copy = static_cast<std::uint32_t>(tets.size() - 1);
  std::uint64_t interior = 0;
  // The copy comes last. On an interior face both slots were already taken, so it is surplus; on a
  // boundary face it fills slot 1 itself, and such a face must not be counted.
  for (std::uint32_t f : narrow.tet_faces[5])
    if (narrow.face_tets[f][1] != NONE && narrow.face_tets[f][1] != copy) ++interior;
  EXPECT_EQ(tet::surplus_face_incidences(narrow), interior);
  EXPECT_EQ(tet::surplus_face_incidences(wide), interior);
  // The wide build leaves the permutation codes and the vertex rows empty, so callers cannot rely
  // on them.
  EXPECT_TRUE(wide.tet_face_perms.empty() && wide.vertex_edges.items.empty());
}

TEST(TriangleLookup, FindsEveryTriangleAndNothingElse) {
  const std::vector<std::array<std::uint32_t, 3>> tris{{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}, {0, 1, 3}};
  const auto lookup = TriangleLookup::build(4, tris);
  EXPECT_EQ(lookup.find(0, 1, 2), std::optional<std::uint64_t>(3));
  EXPECT_EQ(lookup.find(1, 2, 3), std::optional<std::uint64_t>(0));
  EXPECT_EQ(lookup.find(0, 1, 3), std::optional<std::uint64_t>(2));  // lowest of the repeats
  // Vertex 4 lies beyond the four the lookup was built for; the answer must be empty, not a read
  // out of range.
  EXPECT_EQ(lookup.find(0, 2, 4), std::nullopt);
  EXPECT_EQ(lookup.find(9, 10, 11), std::nullopt);
  // A lookup that was never built answers like an empty one.
  EXPECT_EQ(TriangleLookup().find(0, 1, 2), std::nullopt);
}
