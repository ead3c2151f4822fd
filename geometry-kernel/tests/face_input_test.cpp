// The face meshing input: keyed vertex reuse, loops and paths, loop tracing from the
// segment graph, the stable hash tables under it, and the per-face helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/surface/face_input.hpp"
#include "geometry-kernel/tet/surface/unroll.hpp"

using namespace tessark;

namespace {

using Loops = std::vector<std::vector<Point2>>;

std::vector<Edge2> segments_of(const FaceInput& in) {
  std::vector<Edge2> s;
  in.segments.for_each([&](const Edge2& e) { s.push_back(e); });
  std::sort(s.begin(), s.end());
  return s;
}

std::vector<BoundarySample> samples(std::initializer_list<std::pair<LocalKey, Point2>> list) {
  std::vector<BoundarySample> out;
  for (const auto& [k, uv] : list) out.push_back({k, uv});
  return out;
}

// An input with `n` vertices (distinct keys, vertex i at (i, 0)) and the given segments.
FaceInput graph(std::size_t n, const std::vector<Edge2>& segments) {
  FaceInput in;
  for (std::size_t i = 0; i < n; ++i)
    surface::vertex_for_key(in, {0, static_cast<std::uint32_t>(i)}, {static_cast<double>(i), 0.0});
  for (const Edge2& s : segments) in.segments.insert(s);
  return in;
}

// The vertex numbers of a traced loop (vertex i sits at u = i).
std::vector<std::size_t> vertices_of(const std::vector<Point2>& loop) {
  std::vector<std::size_t> v;
  for (const Point2& p : loop) v.push_back(static_cast<std::size_t>(p[0]));
  return v;
}

}  // namespace

TEST(FaceInput, VertexReuseFollowsKeyAndRelativeTolerance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const LocalKey k{0, 1}, other{0, 2}, far_key{1, 0};
  struct Case {
    const char* name;
    std::vector<std::pair<LocalKey, Point2>> calls;
    std::vector<std::size_t> vertices;
  };
  const std::vector<Case> cases{
      {"1e-10 relative merges", {{k, {1.0, 1.0}}, {k, {1.0 + 1e-10, 1.0}}}, {0, 0}},
      {"1e-8 relative does not; the first listed is found first",
       {{k, {1.0, 1.0}}, {k, {1.0 + 1e-8, 1.0}}, {k, {1.0 + 1e-8, 1.0 + 1e-10}}, {k, {1.0, 1.0}}},
       {0, 1, 1, 0}},
      {"equal coordinates with other keys stay apart", {{k, {0.5, 0.5}}, {other, {0.5, 0.5}}, {k, {0.5, 0.5}}},
       {0, 1, 0}},
      {"without a far first vertex 1e-4 apart stays apart", {{k, {0.0, 0.0}}, {k, {1e-4, 0.0}}}, {0, 1}},
      {"a far first vertex loosens every merge", {{far_key, {1e6, 0.0}}, {k, {0.0, 0.0}}, {k, {1e-4, 0.0}}},
       {0, 1, 1}},
      {"all-zero origin: identical coordinates merge", {{k, {0.0, 0.0}}, {k, {0.0, 0.0}}}, {0, 0}},
      {"all-zero origin: tolerance 1e-309", {{k, {0.0, 0.0}}, {k, {0.0, 2e-309}}, {k, {5e-310, 0.0}}}, {0, 1, 0}},
      {"a NaN coordinate never matches", {{k, {nan, 0.0}}, {k, {nan, 0.0}}}, {0, 1}},
  };
  for (const Case& c : cases) {
    FaceInput in;
    std::vector<std::size_t> got;
    for (const auto& [key, uv] : c.calls) got.push_back(surface::vertex_for_key(in, key, uv));
    EXPECT_EQ(got, c.vertices) << c.name;
    EXPECT_EQ(in.uv.size(), in.keys.size()) << c.name;
    // Every vertex is listed under its key, in the order it was added.
    std::map<LocalKey, std::vector<std::size_t>> listed;
    for (std::size_t v = 0; v < in.keys.size(); ++v) listed[in.keys[v]].push_back(v);
    for (const auto& [key, list] : listed) {
      const std::vector<std::size_t>* stored = in.key_map.find(key);
      ASSERT_NE(stored, nullptr) << c.name;
      EXPECT_EQ(*stored, list) << c.name;
    }
    EXPECT_TRUE(in.segments.empty());
  }
}

TEST(FaceInput, LoopsAndPathsAddSegmentsBetweenDistinctVertices) {
  const LocalKey a{0, 0}, b{0, 1}, c{0, 2}, d{0, 3};
  struct Case {
    const char* name;
    bool loop;
    std::vector<std::vector<std::pair<LocalKey, Point2>>> calls;
    std::vector<Edge2> segments;
    std::size_t vertices;
  };
  const std::vector<Case> cases{
      {"loop of four", true, {{{a, {0, 0}}, {b, {1, 0}}, {c, {1, 1}}, {d, {0, 1}}}}, {{0, 1}, {0, 3}, {1, 2}, {2, 3}}, 4},
      {"path of four", false, {{{a, {0, 0}}, {b, {1, 0}}, {c, {1, 1}}, {d, {0, 1}}}}, {{0, 1}, {1, 2}, {2, 3}}, 4},
      {"merged neighbours add no segment",
       true,
       {{{a, {1, 1}}, {a, {1 + 1e-12, 1}}, {b, {2, 1}}, {c, {1, 2}}}},
       {{0, 1}, {0, 2}, {1, 2}},
       3},
      {"a one-sample loop", true, {{{a, {2, 3}}}}, {}, 1},
      {"an empty loop", true, {{}}, {}, 0},
      {"a one-sample path", false, {{{a, {2, 3}}}}, {}, 1},
      {"the same segment both ways is kept once",
       false,
       {{{a, {0, 0}}, {b, {1, 0}}}, {{b, {1, 0}}, {a, {0, 0}}}, {{a, {0, 0}}, {b, {1, 0}}}},
       {{0, 1}},
       2},
      {"a loop that closes on itself adds no closing segment", true, {{{a, {0, 0}}, {b, {1, 0}}, {a, {0, 0}}}}, {{0, 1}}, 2},
  };
  for (const Case& cs : cases) {
    FaceInput in;
    for (const auto& call : cs.calls) {
      const std::vector<BoundarySample> s = [&] {
        std::vector<BoundarySample> v;
        for (const auto& [k, uv] : call) v.push_back({k, uv});
        return v;
      }();
      if (cs.loop)
        surface::add_boundary_loop(in, s);
      else
        surface::add_boundary_path(in, s);
    }
    EXPECT_EQ(segments_of(in), cs.segments) << cs.name;
    EXPECT_EQ(in.uv.size(), cs.vertices) << cs.name;
    // A loop records its samples' own coordinates, unsnapped; a path records none.
    if (cs.loop) {
      ASSERT_EQ(in.loops.size(), cs.calls.size()) << cs.name;
      for (std::size_t i = 0; i < cs.calls.size(); ++i) {
        ASSERT_EQ(in.loops[i].size(), cs.calls[i].size()) << cs.name;
        for (std::size_t j = 0; j < cs.calls[i].size(); ++j) EXPECT_EQ(in.loops[i][j], cs.calls[i][j].second) << cs.name;
      }
    } else {
      EXPECT_TRUE(in.loops.empty()) << cs.name;
    }
  }
}

TEST(FaceInput, PushPointAppendsAndNumbers) {
  FaceInput in;
  EXPECT_EQ(surface::push_point(in, {1, 2, 3}), 0u);
  EXPECT_EQ(surface::push_point(in, {4, 5, 6}), 1u);
  EXPECT_EQ(in.points3, (std::vector<Vec3>{{1, 2, 3}, {4, 5, 6}}));
  // The input takes paths, loops and single vertices in any order.
  surface::add_boundary_path(in, samples({{{1, 0}, {0, 0}}, {{1, 1}, {1, 0}}}));
  EXPECT_EQ(surface::vertex_for_key(in, {1, 1}, {1, 0}), 1u);
}

TEST(FaceInput, GroupLinkedTracesClosedLoops) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<Edge2> segments;
    std::vector<std::vector<std::size_t>> loops;  // vertex sets in order of the loops, first vertex fixed
  };
  const std::vector<Case> cases{
      {"a triangle with a dangling tail", 6, {{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {4, 5}}, {{0, 1, 2}}},
      {"two disjoint triangles", 8, {{5, 6}, {6, 7}, {5, 7}, {1, 2}, {2, 3}, {1, 3}}, {{1, 2, 3}, {5, 6, 7}}},
      {"an open path", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {}},
      {"a square with a tail at both ends", 8, {{2, 6}, {2, 3}, {3, 4}, {4, 5}, {2, 5}, {5, 7}, {0, 7}}, {{2, 3, 4, 5}}},
      {"one segment", 2, {{0, 1}}, {}},
  };
  for (const Case& c : cases) {
    FaceInput in = graph(c.n, c.segments);
    surface::group_linked(in);
    ASSERT_EQ(in.loops.size(), c.loops.size()) << c.name;
    for (std::size_t i = 0; i < c.loops.size(); ++i) {
      std::vector<std::size_t> v = vertices_of(in.loops[i]);
      ASSERT_FALSE(v.empty());
      EXPECT_EQ(v.front(), c.loops[i].front()) << c.name << ": a loop starts at its smallest vertex";
      std::sort(v.begin(), v.end());
      EXPECT_EQ(v, c.loops[i]) << c.name;
    }
    // The input's own records are untouched.
    EXPECT_EQ(segments_of(in).size(), c.segments.size()) << c.name;
  }
}

TEST(FaceInput, GroupLinkedOnTrianglesSharingAVertexRepeats) {
  // Triangles 0-1-2 and 2-3-4 share vertex 2: either two triangles or one loop through
  // all five vertices that passes vertex 2 twice, as the segment order decides; the
  // same input always gives the same answer. With exactly five vertices the long loop
  // holds more entries than there are vertices, and is still kept.
  const std::vector<Edge2> segments{{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {2, 4}};
  FaceInput first = graph(5, segments);
  surface::group_linked(first);
  if (first.loops.size() == 2) {
    EXPECT_EQ(first.loops[0].size(), 3u);
    EXPECT_EQ(first.loops[1].size(), 3u);
  } else {
    ASSERT_EQ(first.loops.size(), 1u);
    const std::vector<std::size_t> v = vertices_of(first.loops[0]);
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(std::count(v.begin(), v.end(), 2u), 2);
    EXPECT_EQ(std::set<std::size_t>(v.begin(), v.end()).size(), 5u);
  }
  for (int round = 0; round < 3; ++round) {
    FaceInput again = graph(5, segments);
    surface::group_linked(again);
    EXPECT_EQ(again.loops, first.loops);
  }
}

TEST(FaceInput, GroupLinkedUsesEverySegmentOfAnEvenGraph) {
  // A chain of triangles, each sharing a vertex with the next (bow ties), and two
  // squares: every vertex has an even number of neighbours, so every walk closes and
  // the traced loops use each segment exactly once, stepping along segments only.
  std::vector<Edge2> segments;
  std::size_t n = 0;
  for (int t = 0; t < 8; ++t, n += 2) {
    segments.push_back({n, n + 1});
    segments.push_back({n + 1, n + 2});
    segments.push_back({n, n + 2});
  }
  for (int sq = 0; sq < 2; ++sq, n += 4) {
    const std::size_t v = n + 1;
    segments.insert(segments.end(), {{v, v + 1}, {v + 1, v + 2}, {v + 2, v + 3}, {v, v + 3}});
  }
  FaceInput in = graph(n + 1, segments);
  surface::group_linked(in);
  std::set<Edge2> walked;
  for (const auto& loop : in.loops) {
    const std::vector<std::size_t> v = vertices_of(loop);
    EXPECT_GE(v.size(), 3u);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const Edge2 e{std::min(v[i], v[(i + 1) % v.size()]), std::max(v[i], v[(i + 1) % v.size()])};
      EXPECT_TRUE(in.segments.contains(e));
      EXPECT_TRUE(walked.insert(e).second) << "segment walked twice";
    }
  }
  EXPECT_EQ(walked.size(), segments.size());
}

TEST(StableHashMap, MatchesAnOrderedMapUnderInsertAndErase) {
  // Small keys on a growing and shrinking table: erasure's backward shift must keep
  // every remaining key reachable.
  std::mt19937_64 rng(11);
  StableHashMap<std::size_t, std::size_t> table;
  std::map<std::size_t, std::size_t> reference;
  for (int step = 0; step < 20000; ++step) {
    const std::size_t key = rng() % 300;
    if (rng() % 3 == 0) {
      EXPECT_EQ(table.erase(key), reference.erase(key) == 1);
    } else {
      table[key] += 1;
      reference[key] += 1;
    }
    if (step % 1000 == 0) {
      std::map<std::size_t, std::size_t> seen;
      table.for_each([&](std::size_t k, std::size_t v) { seen.emplace(k, v); });
      ASSERT_EQ(seen, reference);
      ASSERT_EQ(table.size(), reference.size());
    }
  }
  for (std::size_t key = 0; key < 300; ++key) {
    const std::size_t* v = table.find(key);
    ASSERT_EQ(v != nullptr, reference.count(key) == 1);
    if (v) {
      EXPECT_EQ(*v, reference.at(key));
    }
  }
}

TEST(FixedHash, IsTheMultiplyRotateHash) {
  // rotl((a * M + b) * M, 26) and rotl(v * M, 26) in wrapping 64-bit arithmetic,
  // M = 0xf1357aea2e62a9c5; the figures are Python's big-integer arithmetic.
  const FixedHash h;
  EXPECT_EQ(h(std::uint64_t{3}, std::uint64_t{5}), 0x6a38a99693ca0a60u);
  EXPECT_EQ(h(std::uint64_t{7}), 0x9d12ca918e61d971u);
  EXPECT_EQ(h(std::uint64_t{1}), 0xa8b98aa717c4d5ebu);
  EXPECT_EQ(h(Edge2{3, 5}), 0x6a38a99693ca0a60u);
  EXPECT_EQ(h(LocalKey{3, 5}), 0x6a38a99693ca0a60u);
}

TEST(SegmentDirection, UnitOrNone) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Vec3> points;
    std::optional<Vec3> direction;
  };
  const std::vector<Case> cases{
      {"3-4-0 triangle", {{1, 1, 1}, {4, 5, 1}}, Vec3{0.6, 0.8, 0.0}},
      {"only the first two points count", {{0, 0, 0}, {0, 0, -2}, {9, 9, 9}}, Vec3{0, 0, -1}},
      {"equal points", {{2, 3, 4}, {2, 3, 4}}, std::nullopt},
      {"a distance that overflows", {{-1e200, 0, 0}, {1e200, 0, 0}}, std::nullopt},
      {"an infinite coordinate", {{0, 0, 0}, {inf, 0, 0}}, std::nullopt},
      {"a NaN coordinate", {{0, 0, 0}, {nan, 1, 0}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unroll::segment_direction(c.points), c.direction) << c.name;
  const std::vector<Vec3> one{{1, 2, 3}};
  EXPECT_THROW(unroll::segment_direction(one), quellon::InternalError);
  // Division, not multiplication by the reciprocal: 1/3 * 3 rounds differently.
  EXPECT_EQ(vec3::div({1.0, 2.0, -3.0}, 2.0), (Vec3{0.5, 1.0, -1.5}));
  EXPECT_EQ(vec3::div({0.3, 0, 0}, 3.0)[0], 0.3 / 3.0);
  EXPECT_EQ(vec3::div({1.0, 0, 0}, 0.0)[0], inf);
}
