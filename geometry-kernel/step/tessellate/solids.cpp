#include "geometry-kernel/step/tessellate/solids.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <optional>
#include <utility>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/memory_budget.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/step/tessellate/coincident_edges.hpp"
#include "geometry-kernel/step/tessellate/edge_samples.hpp"
#include "geometry-kernel/step/tessellate/seams.hpp"

namespace tessark::tessellate {

namespace {

std::array<std::uint64_t, 3> bits(const Vec3& p) {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]), std::bit_cast<std::uint64_t>(p[2])};
}

// What a tessellation holds per edge sample, at least: the sample and its parameter, its
// places in the bounds of the two faces along the edge, their triangulations and domain
// indexes, and the facets kept. Measured at 3 kB on B-spline bounds of 1e5 samples.
constexpr std::uint64_t kBytesPerSample = 600;
// What evaluating a sample takes while the edges are sampled: the point with its
// parameter, in the curve's samples, in those kept and in the edge's lists.
constexpr std::uint64_t kBytesPerEvaluation = 128;

// Segments an edge may reach by being sampled finer where bounds cross.
constexpr std::size_t kMostRefinedSegments = std::size_t{1} << 17;

// Throws OutOfMemory naming `what` when `bytes` more do not fit in the memory the
// process may still take.
void require_room(const std::string& what, std::uint64_t bytes) {
  quellon::memory::PeakEstimate estimate;
  estimate.add("edge samples and face bounds", bytes);
  const auto fits = quellon::memory::check(
      what, estimate, "simplify the model's curves (fewer B-spline control points), or raise the limit");
  if (!fits) throw quellon::memory::OutOfMemory(fits.error().message);
}

// Refuses a round whose samples cannot fit in the memory the process may still take:
// before the curves are evaluated, by the most samples each edge can take (a B-spline
// edge is evaluated at two samples a control point, twice as many each round its faces
// ask for finer bounds); after, by the samples kept, which the faces take in turn.
void check_samples_memory(const TessContext& context, std::span<const std::uint64_t> factor) {
  const StepBrep& model = *context.model;
  std::uint64_t total = 0, most = 0;
  for (std::size_t e = 0; e < model.edges.size(); ++e) {
    const std::uint64_t n = most_samples(context, model.edges[e], factor[e]);
    total = quellon::memory::plus(total, n);
    most = std::max(most, n);
  }
  require_room(fmt::format("the STEP tessellation ({} edges with up to {} samples, {} on the longest)",
                           model.edges.size(), total, most),
               quellon::memory::times(total, kBytesPerEvaluation));
}

void check_kept_samples_memory(std::span<const EdgeSamples> samples) {
  std::uint64_t total = 0, most = 0;
  for (const EdgeSamples& s : samples) {
    total = quellon::memory::plus(total, s.points.size());
    most = std::max<std::uint64_t>(most, s.points.size());
  }
  require_room(fmt::format("the STEP tessellation ({} edges with {} samples, {} on the longest)", samples.size(),
                           total, most),
               quellon::memory::times(total, kBytesPerSample));
}

// Every edge of the model sampled at its factor, in parallel, in edge order.
std::vector<EdgeSamples> sample_edges(const TessContext& context, std::span<const std::uint64_t> factor) {
  const StepBrep& model = *context.model;
  check_samples_memory(context, factor);
  std::vector<EdgeSamples> samples(model.edges.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, samples.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t e = r.begin(); e != r.end(); ++e) samples[e] = edge_samples(context, model.edges[e], factor[e]);
  });
  quellon::cancel::check_loop();
  check_kept_samples_memory(samples);
  return samples;
}

// The faces refused for a seam off their surface, before any is tessellated; the
// failure is that of the first such face in `faces`.
quellon::Result<void, FaceResult::Failed> check_seams(const TessContext& context, std::span<const std::size_t> faces) {
  const auto check = [](const TessContext& c, const StepFace& face, bool) {
    if (auto failed = seam_off_surface(c, face)) return FaceResult{std::move(*failed)};
    return FaceResult{};
  };
  auto checked = tessellate_faces(context, faces, false, check);
  if (!checked) return quellon::fail(std::move(checked).error());
  return {};
}

bool any_split(std::span<const FaceResult> results) {
  return std::any_of(results.begin(), results.end(),
                     [](const FaceResult& r) { return std::holds_alternative<FaceResult::Split>(r.value); });
}

}  // namespace

std::vector<std::size_t> face_set(const StepBrep& model) {
  std::vector<std::size_t> faces;
  for (const StepBrepSolid& solid : model.solids) faces.insert(faces.end(), solid.faces.begin(), solid.faces.end());
  std::sort(faces.begin(), faces.end());
  faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
  if (!faces.empty() && faces.back() >= model.faces.size())
    quellon::internal_error("STEP tessellation: a solid lists a face beyond the model's faces");
  return faces;
}

SegmentKey segment_key(const Vec3& a, const Vec3& b) {
  auto first = bits(a), second = bits(b);
  if (second < first) std::swap(first, second);
  return {first[0], first[1], first[2], second[0], second[1], second[2]};
}

SegmentIndex segment_index(std::span<const EdgeSamples> samples) {
  SegmentIndex index;
  for (std::size_t e = 0; e < samples.size(); ++e) {
    const auto& points = samples[e].points;
    for (std::size_t k = 0; k + 1 < points.size(); ++k) index[segment_key(points[k], points[k + 1])].push_back(e);
  }
  return index;
}

std::vector<std::size_t> edges_to_refine(const SegmentIndex& index, std::span<const FaceResult> results) {
  std::vector<std::size_t> edges;
  for (const FaceResult& result : results) {
    const auto* split = std::get_if<FaceResult::Split>(&result.value);
    if (!split) continue;
    for (const auto& segment : split->segments) {
      const auto it = index.find(segment_key(segment[0], segment[1]));
      if (it != index.end()) edges.insert(edges.end(), it->second.begin(), it->second.end());
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

quellon::Result<std::vector<FaceResult>, FaceResult::Failed> tessellate_faces(const TessContext& context,
                                                                              std::span<const std::size_t> faces,
                                                                              bool diagnose,
                                                                              const FaceTessellator& tessellate) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const StepBrep& model = *context.model;
  std::vector<std::optional<FaceResult>> results(faces.size());
  // The lowest position that failed so far: later positions need not run, earlier ones
  // must, as one of them may fail too and it is the one reported.
  std::atomic<std::size_t> lowest_failed{kNone};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      if (i > lowest_failed.load(std::memory_order_relaxed)) return;
      quellon::cancel::check();
      FaceResult result = tessellate(context, model.faces[faces[i]], diagnose);
      if (std::holds_alternative<FaceResult::Failed>(result.value)) {
        std::size_t seen = lowest_failed.load(std::memory_order_relaxed);
        while (i < seen && !lowest_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
      }
      results[i] = std::move(result);
    }
  });
  quellon::cancel::check_loop();
  if (const std::size_t failed = lowest_failed.load(); failed != kNone)
    return quellon::fail(std::get<FaceResult::Failed>(std::move(results[failed]->value)));
  std::vector<FaceResult> out;
  out.reserve(results.size());
  for (auto& result : results) out.push_back(std::move(*result));
  return out;
}

quellon::Result<std::vector<StepSolid>, FaceResult::Failed> tessellate_solids(const StepBrep& model,
                                                                              const FaceTessellator& tessellate) {
  TessContext context = make_context(model);
  const std::vector<std::size_t> faces = face_set(model);
  std::vector<std::uint64_t> factor(model.edges.size(), 1);
  std::vector<FaceResult> results;
  for (int round = 0; round < 5; ++round) {
    context.samples = sample_edges(context, factor);
    merge_coincident_edges(model, context.samples, context.point_tol);
    if (round == 0)
      if (auto seams = check_seams(context, faces); !seams) return quellon::fail(std::move(seams).error());
    auto pass = tessellate_faces(context, faces, round < 4, tessellate);
    if (!pass) return quellon::fail(std::move(pass).error());
    results = std::move(pass).value();
    if (round == 4 || !any_split(results)) break;
    std::vector<std::size_t> finer = edges_to_refine(segment_index(context.samples), results);
    // An edge sampled so finely already crosses for good (a B-spline of 1e5 control
    // points that loops over itself): sampling it finer would only multiply the work.
    std::erase_if(finer, [&](std::size_t e) { return context.samples[e].points.size() > kMostRefinedSegments / 2; });
    if (finer.empty()) break;
    log::record_step_facets(fmt::format("round {}: {} edges sampled finer where bounds cross", round, finer.size()));
    for (std::size_t e : finer) factor[e] *= 2;
  }
  // Crossings on no edge's samples cannot be sampled away: take the faces as they come.
  if (any_split(results)) {
    auto pass = tessellate_faces(context, faces, false, tessellate);
    if (!pass) return quellon::fail(std::move(pass).error());
    results = std::move(pass).value();
  }

  FaceTable table(model.faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    auto* faceted = std::get_if<FaceResult::Faceted>(&results[i].value);
    if (!faceted) quellon::internal_error("STEP tessellation: a face still asks for finer edges without diagnosis");
    table[faces[i]] = std::move(*faceted);
  }
  std::vector<StepSolid> solids;
  solids.reserve(model.solids.size());
  for (const StepBrepSolid& solid : model.solids)
    solids.push_back(assemble_solid(solid, table, model, context.samples));
  return solids;
}

}  // namespace tessark::tessellate
