/*
 * Gathers the sizes a mesh must respect and finds the places where a finished mesh needs refining.
 * MeshSizing::from_model resolves the model's size rules on its topology into maps keyed by id,
 * merges the solid rules with the sizes stored on the model, and fills the scalar settings from
 * the overrides before the model. Separately, collect_sliver_size_points walks the tetrahedra in
 * parallel chunks through sliver_size_point and joins the chunks in order.
 */
#include "geometry-kernel/model/sizing.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <absl/container/flat_hash_map.h>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/brep/topology.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace tessark {

namespace {

using IdSizes = std::map<std::uint32_t, double>;

// The rules resolved on the topology, each map keyed by id, a later rule replacing an
// earlier value.
struct RuleMaps {
  // Ordered maps, so the lists made from them come out in ascending id order whatever the order of
  // the rules.
  IdSizes regions, edges, faces, edge_curvature, face_curvature;
};

// Mode 0 files a size, any other mode a curvature value; the selection's kind picks the map. Rules
// must be filed in the model's order, since a later one overwrites: 0.5 and then 0.8 for the same
// face leaves 0.8, not the smaller.
void file_rule(const Topology& topo, const SizeRule& rule, RuleMaps& maps) {
  const std::vector<std::uint32_t> ids = topo.select(rule.selection);
  const bool size = rule.mode == 0;
  if (rule.selection.kind == 0 && !size) {
    // A curvature value for a solid holds on every face that bounds it.
    for (std::uint32_t f = 0; f < topo.faces.size(); ++f) {
      // One selected side is enough, so a face between two solids takes the value when either is
      // selected. The binary searches rely on `ids` being in ascending order.
      const auto& sides = topo.faces[f].sides;
      if (std::binary_search(ids.begin(), ids.end(), sides[0]) || std::binary_search(ids.begin(), ids.end(), sides[1]))
        maps.face_curvature[f] = rule.h;
    }
    return;
  }
  // Kind 0 can only mean a size here, as the curvature case has already returned.
  IdSizes& target = rule.selection.kind == 0   ? maps.regions
                    : rule.selection.kind == 1 ? (size ? maps.faces : maps.face_curvature)
                                               : (size ? maps.edges : maps.edge_curvature);
  for (const std::uint32_t id : ids) target[id] = rule.h;
}

SizeList list_of(const IdSizes& map) { return SizeList(map.begin(), map.end()); }

// The model's own solid sizes, one entry per id at its first position with the smallest
// size given for it (fused solids bring one each), then the solid rules: each replaces
// its id's entry or is appended.
SizeList region_sizes(const KernelModel& model, const IdSizes& rules) {
  SizeList out;
  // Maps a solid id to its position in `out`; positions, unlike pointers, stay valid while the
  // list grows.
  absl::flat_hash_map<std::uint32_t, std::size_t> at;
  // Entries (3, 0.5), (7, 1.0), (3, 0.2) become (3, 0.2), (7, 1.0). A rule of 2.0 for solid 7 then
  // gives (7, 2.0): unlike a repeated entry, a rule can also raise a size.
  for (const ObjectSize& s : model.object_sizes) {
    const auto [it, fresh] = at.try_emplace(s.solid_id, out.size());
    if (fresh)
      out.emplace_back(s.solid_id, s.h);
    else
      out[it->second].second = std::fmin(out[it->second].second, s.h);  // a NaN size gives way
  }
  for (const auto& [id, h] : rules) {
    if (const auto it = at.find(id); it != at.end())
      out[it->second].second = h;
    else
      out.emplace_back(id, h);
  }
  return out;
}

quality::Point3 point_at(std::span<const std::array<double, 3>> points, std::uint64_t i) {
  QUELLON_ASSERT(i < points.size(), "sliver size point: point index in range");
  return points[i];
}

}  // namespace

quellon::Result<MeshSizing> MeshSizing::from_model(const KernelModel& model, const SizingOverrides& overrides) {
  RuleMaps maps;
  // The topology is built only when there are rules to resolve, and a failure to build it is
  // passed on to the caller.
  if (!model.size_rules.empty()) {
    auto topo = Topology::build(model);
    if (!topo.ok()) return quellon::fail(std::move(topo).error());
    for (const SizeRule& rule : model.size_rules) file_rule(**topo, rule, maps);
  }
  MeshSizing s;
  s.solid_sizes = region_sizes(model, maps.regions);
  s.sheet_sizes = list_of(model.sheet_sizes);
  s.keyed_sizes = list_of(model.keyed_sizes);
  s.size_points = model.size_points;
  s.edge_sizes = list_of(maps.edges);
  s.edge_curvature = list_of(maps.edge_curvature);
  s.face_sizes = list_of(maps.faces);
  s.face_curvature = list_of(maps.face_curvature);
  // Without an override or a model value the size is unbounded. Here and below only an absent
  // override falls through to the model; an override of 0 still wins.
  s.maxh = overrides.maxh.value_or(model.maxh.value_or(std::numeric_limits<double>::infinity()));
  s.volume_limit = std::numeric_limits<std::uint64_t>::max();
  s.grading = overrides.grading.value_or(model.grading);
  s.edge_curvature_default = overrides.edge_curvature_default.value_or(model.edge_curvature_default);
  s.face_curvature_default = overrides.face_curvature_default.value_or(model.face_curvature_default);
  s.thickness_coefficient = 0.0;
  s.limit_1 = overrides.limit_1.value_or(model.limit_1);
  s.limit_2 = overrides.limit_2.value_or(model.limit_2);
  s.limit_3 = overrides.limit_3.value_or(model.limit_3);
  // These settings, like the volume limit, the thickness coefficient and the sizing mode, are
  // fixed here and taken from neither the model nor the overrides.
  s.setting_1 = s.surface_min_angle = s.setting_3 = s.cells_across = 0.0;
  s.sizing_mode = 1;
  return s;
}

std::optional<SizePoint> sliver_size_point(const std::array<std::uint64_t, 4>& tet,
                                           std::span<const std::array<double, 3>> points, WorstTet& worst,
                                           double min_angle) {
  const quality::Point3 p[4] = {point_at(points, tet[0]), point_at(points, tet[1]), point_at(points, tet[2]),
                                point_at(points, tet[3])};
  const double angle = quality::tet_min_dihedral_deg(p[0], p[1], p[2], p[3]);
  Vec3 centroid;
  for (int k = 0; k < 3; ++k) centroid[k] = (p[0][k] + p[1][k] + p[2][k] + p[3][k]) / 4;
  // Done before the threshold test, so `worst` is tracked even when no tetrahedron is bad enough
  // for a size point. The strict comparison keeps the first of equal angles, and a NaN angle
  // changes nothing here and yields no point below.
  if (angle < worst.angle) worst = {angle, centroid};
  if (!(angle < min_angle)) return std::nullopt;
  double edges = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) edges += vec3::norm(vec3::sub(p[i], p[j]));
  // Six edges, so the sum over 6 is the mean. A unit square folded flat into a sliver has edges of
  // about 4 · 1 + 2 · 1.414 = 6.83, a mean of 1.14 and h of about 0.57.
  return SizePoint{centroid, edges / 6 * 0.5};
}

std::vector<SizePoint> collect_sliver_size_points(std::span<const std::array<std::uint64_t, 4>> tets,
                                                  std::span<const std::array<double, 3>> points, double min_angle,
                                                  WorstTet& worst) {
  // Fixed chunks, each with its own points and its first worst tetrahedron; joined in
  // chunk order they give what one walk in order gives.
  constexpr std::size_t kChunk = 4096;
  // Rounded up so that the last, shorter chunk counts: 10000 tetrahedra make 3 chunks of 4096,
  // 4096 and 1808. An empty mesh makes none, and `worst` stays as it came in.
  const std::size_t chunks = (tets.size() + kChunk - 1) / kChunk;
  struct Part {
    std::vector<SizePoint> points;
    WorstTet worst;
  };
  std::vector<Part> parts(chunks);
  // Each task writes only to its own part, so no lock is needed. Its worst angle starts at
  // infinity, and the caller's value is compared only when the parts are joined.
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t end = std::min(tets.size(), (c + 1) * kChunk);
    for (std::size_t t = c * kChunk; t < end; ++t)
      if (auto p = sliver_size_point(tets[t], points, parts[c].worst, min_angle)) parts[c].points.push_back(*p);
  });
  quellon::cancel::check_loop();
  std::vector<SizePoint> out;
  for (Part& part : parts) {
    out.insert(out.end(), part.points.begin(), part.points.end());
    // Strict and in chunk order, so on a tie the caller's value or the earlier chunk wins, as in a
    // sequential walk.
    if (part.worst.angle < worst.angle) worst = part.worst;
  }
  return out;
}

}  // namespace tessark
