// The rounds of the STEP tessellation driver, with faces whose answers a test chooses:
// which edges are sampled finer and how often, the extra pass without diagnosis, one
// tessellation per face however many solids list it, and one failure whatever the
// threads' timing.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/step/tessellate/solids.hpp"
#include "geometry-kernel/tests/step_tessellate_support.hpp"

using namespace tessark;

namespace {

using step_test::ModelBuilder;

// A unit circle cut at its four quarter points: e0 0→90°, e1 90→180°, e2 180→270°, and
// e3 the same arc as e2 stored the other way (a coincident edge). `faces` planar faces
// without bounds, all in one solid.
StepBrep quarter_arcs_model(std::size_t faces) {
  ModelBuilder m;
  std::size_t v[4];
  for (int k = 0; k < 4; ++k) {
    const double a = k * std::numbers::pi / 2;
    v[k] = m.point({std::cos(a), std::sin(a), 0});
  }
  // Exact quarter points, so that the arcs' ends are the vertices.
  m.brep.points[v[1]] = {0, 1, 0}, m.brep.points[v[2]] = {-1, 0, 0}, m.brep.points[v[3]] = {0, -1, 0};
  const std::size_t circle = m.curve(step_test::circle(1.0, step_test::standard_frame()));
  m.edge(v[0], v[1], circle);
  m.edge(v[1], v[2], circle);
  m.edge(v[2], v[3], circle);
  m.edge(v[3], v[2], circle, false);
  const std::size_t plane = m.surface({StepSurface::Plane{step_test::standard_frame()}});
  StepBrepSolid solid;
  solid.name = "arcs";
  for (std::size_t f = 0; f < faces; ++f) solid.faces.push_back(m.face(plane, {}));
  m.brep.solids.push_back(solid);
  return std::move(m.brep);
}

// One call of the face function as the test saw it.
struct SolidsCall {
  std::uint32_t face = 0;
  bool diagnose = false;
  std::vector<std::size_t> segments;  // per edge
};

// Runs the driver with `answer` deciding each face's result (none: an empty Faceted)
// and keeps the calls in call order and the records of the calling thread.
struct SolidsRun {
  std::vector<SolidsCall> calls;
  std::vector<log::LogRecord> records;
  quellon::Result<std::vector<StepSolid>, FaceResult::Failed> result{std::vector<StepSolid>{}};
};

template <class Answer>
SolidsRun run_solids(const StepBrep& model, Answer answer) {
  SolidsRun run;
  std::mutex guard;
  auto face_fn = [&](const TessContext& context, const StepFace& face, bool diagnose) {
    SolidsCall call{face.id, diagnose, {}};
    for (const EdgeSamples& s : context.samples) call.segments.push_back(s.points.size() - 1);
    {
      std::lock_guard lock(guard);
      run.calls.push_back(call);
    }
    std::optional<FaceResult> r = answer(context, face, diagnose);
    return r ? std::move(*r) : FaceResult{FaceResult::Faceted{Carrier{}, {}}};
  };
  log::begin();
  run.result = tessellate::tessellate_solids(model, face_fn);
  run.records = log::end(log::Clock::now()).records;
  return run;
}

FaceResult split_of(std::vector<std::array<Vec3, 2>> segments) { return {FaceResult::Split{std::move(segments)}}; }

std::array<Vec3, 2> first_segment(const TessContext& c, std::size_t edge) {
  return {c.samples[edge].points[0], c.samples[edge].points[1]};
}

TEST(StepSolids, RoundCountsTheCoincidentEdge) {
  const StepBrep model = quarter_arcs_model(1);
  int round = 0;
  const SolidsRun run = run_solids(model, [&](const TessContext& c, const StepFace&, bool diagnose) -> std::optional<FaceResult> {
    // The first round only: one segment on each of e0, e1, e2 (e2's also lies on e3).
    if (!diagnose || round++ > 0) return std::nullopt;
    return split_of({first_segment(c, 0), first_segment(c, 1), first_segment(c, 2)});
  });
  ASSERT_TRUE(run.result.ok());
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].message, "round 0: 4 edges sampled finer where bounds cross");
  ASSERT_EQ(run.calls.size(), 2u);
  // Chord 1e-3 of the box diagonal 2√2 gives 42 segments a turn, 11 a quarter.
  EXPECT_EQ(run.calls[0].segments[0], 11u);
  for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(run.calls[1].segments[e], 2 * run.calls[0].segments[e]) << e;
}

TEST(StepSolids, APersistentSplitEndsAfterFiveRounds) {
  const StepBrep model = quarter_arcs_model(1);
  const SolidsRun run = run_solids(model, [](const TessContext& c, const StepFace&, bool diagnose) -> std::optional<FaceResult> {
    if (!diagnose) return std::nullopt;
    return split_of({first_segment(c, 0)});
  });
  ASSERT_TRUE(run.result.ok());
  ASSERT_EQ(run.calls.size(), 5u);
  std::vector<std::string> messages;
  for (const auto& r : run.records) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"round 0: 1 edges sampled finer where bounds cross",
                                                "round 1: 1 edges sampled finer where bounds cross",
                                                "round 2: 1 edges sampled finer where bounds cross",
                                                "round 3: 1 edges sampled finer where bounds cross"}));
  for (int r = 0; r < 5; ++r) EXPECT_EQ(run.calls[r].diagnose, r < 4);
  EXPECT_EQ(run.calls[4].segments[0], 16 * run.calls[0].segments[0]);
  EXPECT_EQ(run.calls[4].segments[1], run.calls[0].segments[1]);
  // The solid's edge curves carry the final samples.
  ASSERT_EQ(run.result->size(), 1u);
}

TEST(StepSolids, SegmentsOnNoEdgeGetOneExtraPass) {
  const StepBrep model = quarter_arcs_model(2);
  const SolidsRun run = run_solids(model, [](const TessContext&, const StepFace& face, bool diagnose) -> std::optional<FaceResult> {
    if (!diagnose || face.id != 101) return std::nullopt;
    return split_of({{Vec3{5, 5, 5}, Vec3{6, 6, 6}}});
  });
  ASSERT_TRUE(run.result.ok());
  EXPECT_TRUE(run.records.empty());
  ASSERT_EQ(run.calls.size(), 4u);  // both faces diagnosed, then both again without
  int diagnosed = 0;
  for (const auto& call : run.calls) diagnosed += call.diagnose;
  EXPECT_EQ(diagnosed, 2);
  EXPECT_EQ(run.calls[0].segments, run.calls[3].segments);
}

TEST(StepSolids, AFaceOfTwoSolidsIsTessellatedOnce) {
  StepBrep model = quarter_arcs_model(2);
  model.solids.push_back(StepBrepSolid{"second", {1, 0, 1}, Transform{}});
  const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
  const SolidsRun run = run_solids(model, [&](const TessContext&, const StepFace& face, bool) -> std::optional<FaceResult> {
    if (face.id != 101) return std::nullopt;
    return FaceResult{FaceResult::Faceted{Carrier{}, {{a, b, c}}}};
  });
  ASSERT_TRUE(run.result.ok());
  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_NE(run.calls[0].face, run.calls[1].face);
  ASSERT_EQ(run.result->size(), 2u);
  const FacetedSolid& second = (*run.result)[1].solid;
  EXPECT_EQ((*run.result)[1].name, "second");
  EXPECT_EQ(second.carriers.size(), 3u);
  EXPECT_EQ(second.triangle_faces, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ((*run.result)[0].solid.triangle_faces, (std::vector<std::uint32_t>{1}));
}

TEST(StepSolids, TwoFailingFacesGiveTheEarlierOneOnAnyThreads) {
  const StepBrep model = quarter_arcs_model(64);
  for (int threads : {1, 2, 8})
    for (int repeat = 0; repeat < 10; ++repeat) {
      std::vector<std::atomic<int>> ran(64);
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const SolidsRun run =
            run_solids(model, [&](const TessContext&, const StepFace& face, bool) -> std::optional<FaceResult> {
              ran[face.id - 100].fetch_add(1);
              if (face.id == 140 || face.id == 105)
                return FaceResult{FaceResult::Failed{"bad face " + std::to_string(face.id), face.id}};
              return std::nullopt;
            });
        ASSERT_FALSE(run.result.ok());
        EXPECT_EQ(run.result.error().face, 105u);
        EXPECT_EQ(run.result.error().message, "bad face 105");
      });
      for (int f = 0; f <= 5; ++f) EXPECT_EQ(ran[f].load(), 1) << threads << " threads, face " << f;
    }
}

TEST(StepSolids, SegmentKeysPutTheLowerBitsFirst) {
  const Vec3 a{1, 2, 3}, b{1, 2, 4}, negative{-1, 0, 0}, zero{0, 0, 0}, minus_zero{-0.0, 0, 0};
  EXPECT_EQ(tessellate::segment_key(a, b), tessellate::segment_key(b, a));
  // Bit patterns, not numbers: -1 has its sign bit set and sorts after 0, and -0 is
  // not 0.
  EXPECT_EQ(tessellate::segment_key(negative, zero)[0], 0u);
  EXPECT_NE(tessellate::segment_key(minus_zero, a), tessellate::segment_key(zero, a));
}

}  // namespace
