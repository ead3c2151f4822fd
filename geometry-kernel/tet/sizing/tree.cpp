#include "geometry-kernel/tet/sizing/tree.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "common/cancel.hpp"
#include "common/memory_budget.hpp"
#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/exact/interval.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/tet/sizing/facet_size.hpp"
#include "geometry-kernel/tet/sizing/features.hpp"
#include "geometry-kernel/tet/sizing/region_at.hpp"

namespace tessark {

namespace {

constexpr double kNoCap = std::numeric_limits<double>::infinity();
constexpr double BIG = std::numeric_limits<double>::max();
constexpr double SQRT3 = 1.7320508075688772;
// Depth of the last cells that may split: no leaf lies deeper than 18.
constexpr int LAST_SPLIT_DEPTH = 17;
// Levels whose children are built as separate tasks. The fine cells crowd around the
// model's details, in a few cells of any one level: on the spiral inductor two levels
// gave a largest task of a ninth of the work, four give one of about a seventieth.
constexpr int TASK_LEVELS = 4;

// A search bound raised by a relative and an absolute hair, so that a value the
// triangle inequality puts at the bound is still found after rounding.
double widened(double bound) { return bound * 1.000000001 + 1e-300; }

double min3(double a, double b, double c) { return detail::min_num(detail::min_num(a, b), c); }

}  // namespace

namespace sizing {

TriangleRules triangle_rules(const Plc& plc, const BrepModel& brep, const MeshSizing& sizing,
                             const SizeSources& sources) {
  const std::size_t n = plc.triangles.size();
  QUELLON_ASSERT(sources.face_rules.size() == brep.faces.size(), "one rule per face");
  TriangleRules out;
  out.caps.assign(n, kNoCap);
  out.rules.assign(n, CurvatureRule{CurvatureRule::UNCLAIMED, 1, 0.0});
  const FirstValues face_sizes(sizing.face_sizes);
  for (std::uint32_t f = 0; f < brep.faces.size(); ++f) {
    const double e = min3(face_sizes.find(f).value_or(kNoCap), sizing.maxh, sizing.limit_2);
    const CurvatureRule& rule = sources.face_rules[f];
    for (const std::uint32_t t : brep.faces[f].facets) {
      QUELLON_ASSERT(t < n, "face triangle out of range");
      out.caps[t] = detail::min_num(out.caps[t], e);
      if (out.rules[t].absolute == CurvatureRule::UNCLAIMED || rule.key() < out.rules[t].key()) out.rules[t] = rule;
    }
  }
  for (CurvatureRule& r : out.rules)
    if (r.absolute == CurvatureRule::UNCLAIMED) r = {CurvatureRule::RELATIVE, 1, sizing.face_curvature_default};
  return out;
}

std::vector<SizePoint> edge_size_points(const BrepModel& brep, const MeshSizing& sizing) {
  std::vector<SizePoint> out = sizing.size_points;
  if (sizing.edge_sizes.empty()) return out;
  const FirstValues edge_sizes(sizing.edge_sizes);
  for (std::uint32_t e = 0; e < brep.edges.size(); ++e) {
    const auto h = edge_sizes.find(e);
    if (!h || !(*h > 0.0 && *h < kNoCap)) continue;
    const std::vector<Vec3>& p = brep.edges[e].points;
    for (std::size_t k = 0; k + 1 < p.size(); ++k) {
      const Vec3 d = vec3::sub(p[k + 1], p[k]);
      const auto n = std::max<std::uint64_t>(quellon::saturating_cast<std::uint64_t>(std::ceil(vec3::norm(d) / *h)), 1);
      for (std::uint64_t i = 0; i < n; ++i)
        out.push_back({vec3::add(p[k], vec3::scale(d, static_cast<double>(i) / static_cast<double>(n))), *h});
    }
    if (!p.empty()) out.push_back({p.back(), *h});
  }
  return out;
}

SizeField build(const AssembledModel& model, const MeshSizing& sizing, std::span<const double> triangle_caps) {
  const SizeSources sources = face_sizes(model.plc, model.brep, sizing);
  TriangleRules triangles = triangle_rules(model.plc, model.brep, sizing, sources);
  QUELLON_ASSERT(triangle_caps.empty() || triangle_caps.size() == triangles.caps.size(), "one cap per triangle");
  for (std::size_t t = 0; t < triangle_caps.size(); ++t)
    triangles.caps[t] = detail::min_num(triangles.caps[t], triangle_caps[t]);
  const std::vector<SizePoint> points = edge_size_points(model.brep, sizing);
  const std::shared_ptr<const BrepIndex> facets = model.facet_index.get_or_build(model.plc);
  return tree::build(model.plc, *facets, sizing, points, triangles);
}

}  // namespace sizing

namespace tree {

BuildScales build_scales(const Plc& plc, const MeshSizing& sizing) {
  BuildScales sc;
  sc.box_min = {BIG, BIG, BIG};
  sc.box_max = {-BIG, -BIG, -BIG};
  for (const Vec3& v : plc.vertices)
    for (int a = 0; a < 3; ++a) {
      sc.box_min[a] = detail::min_num(sc.box_min[a], v[a]);
      sc.box_max[a] = detail::max_num(sc.box_max[a], v[a]);
    }
  sc.extent = std::fmax(sc.box_max[0] - sc.box_min[0], 0.0);
  for (int a = 1; a < 3; ++a) sc.extent = std::fmax(sc.extent, sc.box_max[a] - sc.box_min[a]);
  sc.hmax = sizing.maxh > 0.0 && sizing.maxh < kNoCap ? sizing.maxh : sizing::fallback_maxh(plc);
  sc.grading = sizing.grading > 0.0 ? sizing.grading : 0.5;
  return sc;
}

namespace {

// The graded minimum of a valued index at x below `bound`, or none.
std::optional<double> graded_below(const BrepIndex& index, const FacetValues& values, const Vec3& x, double slope,
                                   double bound) {
  FacetHit hit{0, 0, bound};
  index.graded_min(values, x, slope, hit);
  if (!hit.found) return std::nullopt;
  return hit.value;
}

// The octree's construction: the sources, evaluated once, and the size rule at cells.
class TreeBuilder {
 public:
  TreeBuilder(const Plc& plc, const BrepIndex& facets, const MeshSizing& sizing,
              const std::vector<SizePoint>& size_points, const sizing::TriangleRules& triangles);

  SizeField run() const;

 private:
  // The size rule at x in region r, with the parent's hint and x's distance from the
  // parent's centre.
  struct Query {
    double size = 0.0;
    std::optional<double> surface;
    std::optional<double> feature;
  };
  Query size_query(const Vec3& x, std::uint32_t region, const CellHint* parent, double delta) const;

  // A cell's size when it is a leaf, else the hint for its children.
  struct Cell {
    bool leaf = true;
    double size = 0.0;
    CellHint hint;
  };
  Cell evaluate(const Vec3& c, double s, int depth, const CellHint* parent) const;

  // The subtree of a cell as nodes whose children follow their parent (node 0 the
  // cell): cells above TASK_LEVELS build their children as tasks, deeper ones in turn.
  std::vector<SizeNode> build_node(const Vec3& c, double s, int depth, const CellHint* parent) const;
  std::vector<SizeNode> subtree_in_turn(const Vec3& c, double s, int depth, const CellHint* parent) const;

  const Plc& plc_;
  const BrepIndex& facets_;
  const MeshSizing& sizing_;
  BuildScales sc_;
  FirstValues region_sizes_;
  double s_min_ = 0.0;
  FacetValues surface_values_;  // A_t
  FacetValues cap_values_;      // B_t
  SegmentIndex features_;
  SegmentIndex points_;  // size points as flat facets (q, q, q)
  RegionLocator locator_;
  // Nodes made so far by every task, for the memory check of a tree that outgrows the
  // memory the process may take (a model a metre long with micrometre layers).
  mutable std::atomic<std::uint64_t> nodes_made_{0};
  void count_nodes(std::uint64_t added) const;
};

// Every this many nodes the tree so far is held against the memory the process may still
// take: three copies of its nodes (the subtrees, their joined lists, the field's own).
constexpr std::uint64_t kNodesBetweenChecks = std::uint64_t{1} << 20;

void TreeBuilder::count_nodes(std::uint64_t added) const {
  const std::uint64_t before = nodes_made_.fetch_add(added, std::memory_order_relaxed);
  if (before / kNodesBetweenChecks == (before + added) / kNodesBetweenChecks) return;
  const std::uint64_t nodes = before + added;
  // Lengths with their unit, the model's extent per axis: a model drawn in the wrong unit
  // (a board's heights in millimetre numbers, metres tall) shows it.
  const auto length = [](double x) { return quellon::text::exponent(x, 2) + " m"; };
  quellon::memory::reserve_check(
      fmt::format("the mesh's size field ({} cells so far; the model spans {} × {} × {}, sizes down to {})", nodes,
                  length(sc_.box_max[0] - sc_.box_min[0]), length(sc_.box_max[1] - sc_.box_min[1]),
                  length(sc_.box_max[2] - sc_.box_min[2]), length(s_min_)),
      nodes, 3 * sizeof(SizeNode));
}

Vec3 child_centre(const Vec3& c, double s, unsigned octant) {
  const double q = s / 2.0;
  Vec3 out = c;
  for (int a = 0; a < 3; ++a) out[a] += (octant >> a & 1) ? q : -q;
  return out;
}

// The node list of an inner node whose children's subtrees are `children`, in octant
// order: node 0, then the eight children, then each child's own nodes.
std::vector<SizeNode> join_children(std::array<std::vector<SizeNode>, 8>& children) {
  std::size_t total = 9;
  for (const auto& c : children) total += c.size() - 1;
  std::vector<SizeNode> out(9);
  out.reserve(total);
  out[0].children = 1;
  for (unsigned k = 0; k < 8; ++k) {
    const std::vector<SizeNode>& sub = children[k];
    const auto base = static_cast<Index>(out.size());
    const auto shifted = [&](SizeNode n) {
      if (!n.is_leaf()) n.children = n.children - 1 + base;
      return n;
    };
    out[1 + k] = shifted(sub[0]);
    for (std::size_t i = 1; i < sub.size(); ++i) out.push_back(shifted(sub[i]));
    children[k] = {};
  }
  return out;
}

TreeBuilder::TreeBuilder(const Plc& plc, const BrepIndex& facets, const MeshSizing& sizing,
                         const std::vector<SizePoint>& size_points, const sizing::TriangleRules& triangles)
    : plc_(plc),
      facets_(facets),
      sizing_(sizing),
      sc_(build_scales(plc, sizing)),
      region_sizes_(sizing.solid_sizes),
      locator_{plc, facets, {}, {}} {
  locator_.box_min = sc_.box_min;
  locator_.box_max = sc_.box_max;
  const std::size_t n = plc.triangles.size();
  QUELLON_ASSERT(facets.facets.size() == n, "one facet per triangle");
  QUELLON_ASSERT(plc.triangle_regions.size() >= n, "triangle regions missing");

  // Per-triangle sizes, each written at its triangle's position.
  const FirstValues sheet_sizes(sizing.sheet_sizes), keyed_sizes(sizing.keyed_sizes);
  const FacetSizeInput input{plc,  sizing,           sheet_sizes, keyed_sizes, region_sizes_, sc_.hmax,
                             triangles.caps, triangles.rules, sc_.hmax};
  std::vector<double> a(n), b(n);
  std::vector<std::uint8_t> undefined(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t < r.end(); ++t) {
      const FacetSize fs = facet_size(input, static_cast<std::uint32_t>(t));
      a[t] = fs.size;
      b[t] = fs.hard_cap;
      undefined[t] = fs.curvature_undefined;
    }
  });
  quellon::cancel::check_loop();
  // One warning per face whose bend could not be evaluated somewhere, in face order.
  std::vector<std::uint32_t> flat_faces;
  for (std::size_t t = 0; t < n; ++t)
    if (undefined[t]) flat_faces.push_back(plc.triangle_faces[t]);
  std::sort(flat_faces.begin(), flat_faces.end());
  flat_faces.erase(std::unique(flat_faces.begin(), flat_faces.end()), flat_faces.end());
  for (const std::uint32_t f : flat_faces) {
    const std::string_view kind = kind_name(plc.carriers[f].to_surface({}).kind());
    log::record(log::Level::Warn, "mesher.sizing",
                "face " + std::to_string(f) + " (" + std::string(kind) +
                    "): curvature undefined at some triangles; sized there as if flat");
  }

  double hmin = BIG;
  for (const double v : a) hmin = detail::min_num(hmin, v);
  for (const SizePoint& p : size_points) hmin = detail::min_num(hmin, p.h);
  hmin = min3(hmin, sizing.maxh, sizing.limit_3);
  if (!(hmin > 0.0 && hmin < kNoCap)) hmin = sc_.extent / 8.0;
  s_min_ = std::fmax(hmin * 0.5, 1e-9 * std::fmax(sc_.extent, 1.0));

  surface_values_ = facets.facet_values(std::move(a));
  const FeatureLines lines = feature_lines(plc);
  features_ = segment_index(feature_segments(plc, lines, sizing, triangles.rules, sc_.hmax));
  cap_values_ = facets.facet_values(std::move(b));

  std::vector<FeatureSegment> point_facets;
  point_facets.reserve(size_points.size());
  for (const SizePoint& p : size_points) point_facets.push_back({p.at, p.at, p.h});
  points_ = segment_index(point_facets);
}

TreeBuilder::Query TreeBuilder::size_query(const Vec3& x, std::uint32_t region, const CellHint* parent,
                                           double delta) const {
  const double g = sc_.grading;
  double own = sc_.hmax;
  if (region != 0) own = region_sizes_.find(region).value_or(sc_.hmax);
  const double base = detail::min_num(min3(own, sc_.hmax, sizing_.maxh), sizing_.limit_3);
  // Size points only matter below base: the search stops there.
  const double points = graded_below(points_.index, points_.values, x, g, widened(base)).value_or(kNoCap);
  const double m = detail::min_num(base, points);

  Query q;
  const double bound_s = parent && parent->surface_found ? detail::min_num(parent->surface_value + delta * g, m) : m;
  const double search_s = widened(bound_s);
  q.surface = graded_below(facets_, surface_values_, x, g, search_s);
  const double bound_e = parent && parent->feature_found ? detail::min_num(parent->feature_value + delta * g, m) : m;
  const double search_e = widened(bound_e);
  q.feature = graded_below(features_.index, features_.values, x, g, search_e);

  q.size = detail::min_num(min3(base, points, q.surface.value_or(search_s)), q.feature.value_or(search_e));
  return q;
}

TreeBuilder::Cell TreeBuilder::evaluate(const Vec3& c, double s, int depth, const CellHint* parent) const {
  const std::uint32_t region = parent && parent->uniform_region ? parent->region : region_at(locator_, c);
  const double delta = parent ? vec3::norm(vec3::sub(c, parent->centre)) : 0.0;
  const double reach = s * SQRT3;
  const double bound = widened(detail::min_num(parent && parent->has_distance ? parent->distance + delta : kNoCap, reach));
  const double dist = facets_.distance(c, bound);
  const Query q = size_query(c, region, parent, delta);

  Cell cell;
  if (2.0 * s <= q.size || depth > LAST_SPLIT_DEPTH || s <= s_min_) {
    cell.size = q.size;
    if (dist <= reach) {
      FacetHit hit{0, 0, kNoCap};
      facets_.min_value_within(cap_values_, c, reach, hit);
      if (hit.found) cell.size = detail::min_num(cell.size, hit.value);
    }
    return cell;
  }
  cell.leaf = false;
  cell.hint = {dist < bound, dist,  q.surface.has_value(), q.surface.value_or(0.0), q.feature.has_value(),
               q.feature.value_or(0.0), dist > reach, region, c};
  return cell;
}

std::vector<SizeNode> TreeBuilder::subtree_in_turn(const Vec3& c, double s, int depth, const CellHint* parent) const {
  struct Pending {
    Index node;
    Vec3 centre;
    double half;
    int depth;
    std::optional<CellHint> parent;
  };
  std::vector<SizeNode> nodes(1);
  std::vector<Pending> stack;
  stack.push_back({0, c, s, depth, parent ? std::optional<CellHint>(*parent) : std::nullopt});
  while (!stack.empty()) {
    quellon::cancel::check();
    const Pending p = std::move(stack.back());
    stack.pop_back();
    const Cell cell = evaluate(p.centre, p.half, p.depth, p.parent ? &*p.parent : nullptr);
    if (cell.leaf) {
      nodes[p.node].size = cell.size;
      continue;
    }
    const auto first = static_cast<Index>(nodes.size());
    nodes[p.node].children = first;
    count_nodes(8);
    nodes.resize(nodes.size() + 8);
    for (unsigned k = 8; k-- > 0;)
      stack.push_back({first + k, child_centre(p.centre, p.half, k), p.half / 2.0, p.depth + 1, cell.hint});
  }
  return nodes;
}

std::vector<SizeNode> TreeBuilder::build_node(const Vec3& c, double s, int depth, const CellHint* parent) const {
  if (depth >= TASK_LEVELS) return subtree_in_turn(c, s, depth, parent);
  const Cell cell = evaluate(c, s, depth, parent);
  if (cell.leaf) return {SizeNode{cell.size, NONE}};
  std::array<std::vector<SizeNode>, 8> children;
  tbb::parallel_for(0u, 8u, [&](unsigned k) {
    children[k] = build_node(child_centre(c, s, k), s / 2.0, depth + 1, &cell.hint);
  });
  quellon::cancel::check_loop();
  return join_children(children);
}

SizeField TreeBuilder::run() const {
  // The root cube as the field computes it.
  Vec3 centre;
  for (int a = 0; a < 3; ++a) centre[a] = (sc_.box_min[a] + sc_.box_max[a]) / 2.0;
  const double half = 0.5 * 1.0001 * sc_.extent;
  return SizeField(build_node(centre, half, 0, nullptr), sc_.box_min, sc_.box_max, sizing_.setting_1);
}

}  // namespace

SizeField build(const Plc& plc, const BrepIndex& facets, const MeshSizing& sizing,
                const std::vector<SizePoint>& size_points, const sizing::TriangleRules& triangles) {
  return TreeBuilder(plc, facets, sizing, size_points, triangles).run();
}

}  // namespace tree
}  // namespace tessark
