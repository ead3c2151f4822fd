#pragma once
// The tessellation driver: every solid of a decoded STEP file as triangles. Edges are
// sampled once per round, all faces tessellated in parallel, and the edges under bound
// segments that cross inside a face sampled twice as finely in the next round (five
// rounds at most); the solids are then assembled from the faces.
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/result.hpp"
#include "geometry-kernel/step/tessellate/assemble.hpp"
#include "geometry-kernel/step/tessellate/context.hpp"
#include "geometry-kernel/step/tessellate/face_result.hpp"
#include "geometry-kernel/step/tessellate/face_triangles.hpp"

namespace tessark::tessellate {

// The faces every solid lists, ascending, each once.
std::vector<std::size_t> face_set(const StepBrep& model);

// A model-space segment by the bit patterns of its two points, the smaller point (x, y,
// z compared as unsigned 64-bit patterns) first.
using SegmentKey = std::array<std::uint64_t, 6>;
SegmentKey segment_key(const Vec3& a, const Vec3& b);

// Every segment of every edge's samples → the edges holding it, once per occurrence.
using SegmentIndex = absl::flat_hash_map<SegmentKey, std::vector<std::size_t>>;
SegmentIndex segment_index(std::span<const EdgeSamples> samples);

// The edges, ascending and once each, that hold a segment of a Split result.
std::vector<std::size_t> edges_to_refine(const SegmentIndex& index, std::span<const FaceResult> results);

// How one face is tessellated (tessellate_face; tests put their own in its place).
using FaceTessellator = std::function<FaceResult(const TessContext&, const StepFace&, bool diagnose)>;

// Every face of `faces` tessellated in parallel on the shared pool, results in the
// order of `faces`; or the failure of the face at the lowest position that fails.
// Once a face has failed, faces at later positions are skipped; earlier ones still run,
// so the failure returned does not depend on the threads' timing.
quellon::Result<std::vector<FaceResult>, FaceResult::Failed> tessellate_faces(const TessContext& context,
                                                                              std::span<const std::size_t> faces,
                                                                              bool diagnose,
                                                                              const FaceTessellator& tessellate);

// The solids of the model in its order, or the failure of one face.
quellon::Result<std::vector<StepSolid>, FaceResult::Failed> tessellate_solids(
    const StepBrep& model, const FaceTessellator& tessellate = tessellate_face);

}  // namespace tessark::tessellate
