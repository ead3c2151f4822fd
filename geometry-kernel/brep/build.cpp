#include "geometry-kernel/brep/build.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/exact/log.hpp"

namespace tessark::build {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// IEEE total order: −NaN < −inf < … < −0 < +0 < … < +inf < +NaN.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

bool same_unordered(const RegionPair& a, const RegionPair& b) {
  return std::min(a.front, a.back) == std::min(b.front, b.back) &&
         std::max(a.front, a.back) == std::max(b.front, b.back);
}

const Carrier& carrier_of(const Plc& plc, const BrepFace& face) {
  return at(plc.carriers, face.plc_face, "complex face");
}

bool curved(const Carrier& carrier) { return static_cast<std::size_t>(carrier.kind()) >= 2; }

const Surface* surface_of(const AbsorbContext& ctx, std::uint32_t face) {
  const auto& s = at(ctx.surfaces, face, "face");
  return s ? &*s : nullptr;
}

}  // namespace

void index_past_end(const char* what, std::size_t i, std::size_t size) {
  quellon::internal_error(fmt::format("brep: {} {} past the end of its list ({})", what, i, size));
}

Box point_box(std::span<const Vec3> points) {
  Box box{{kLargest, kLargest, kLargest}, {-kLargest, -kLargest, -kLargest}};
  for (const Vec3& p : points)
    for (int k = 0; k < 3; ++k) {
      box.min[k] = std::fmin(box.min[k], p[k]);
      box.max[k] = std::fmax(box.max[k], p[k]);
    }
  return box;
}

double width(double area, double boundary_length) {
  return boundary_length > 0.0 ? 2.0 * area / boundary_length : kInf;
}

std::vector<std::uint32_t> order_for_absorption(std::span<const double> widths) {
  std::vector<std::uint32_t> order(widths.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return total_less(widths[a], widths[b]); });
  return order;
}

void order_neighbours(std::vector<Neighbour>& neighbours) {
  std::stable_sort(neighbours.begin(), neighbours.end(), [](const Neighbour& a, const Neighbour& b) {
    const auto c = std::strong_order(b.weight, a.weight);
    return c != 0 ? c < 0 : a.face < b.face;
  });
}

std::array<Vec3, 3> facet_corners(const Plc& plc, std::size_t triangle) {
  const PlcTriangle& t = at(plc.triangles, triangle, "triangle");
  const std::span<const Vec3> vertices(plc.vertices);
  return {at(vertices, t[0], "vertex"), at(vertices, t[1], "vertex"), at(vertices, t[2], "vertex")};
}

double surface_deviation(const Plc& plc, std::span<const std::uint32_t> facets, const Surface* surface) {
  double result = 0.0;
  for (std::uint32_t t : facets)
    for (const Vec3& corner : facet_corners(plc, t)) {
      const double d = surface ? vec3::norm(vec3::sub(corner, surface->closest_point(corner).point)) : kInf;
      if (std::isnan(d)) return d;
      result = std::max(result, d);
    }
  return result;
}

bool accepts(std::uint32_t f, std::uint32_t n, double error, const AbsorbContext& ctx) {
  const BrepFace& face = at(ctx.faces, f, "face");
  const BrepFace& neighbour = at(ctx.faces, n, "neighbour face");
  if (!same_unordered(face.regions, neighbour.regions)) return false;
  const Surface* surface = surface_of(ctx, n);
  if (!surface) return false;
  // The carrier at n's surface index (its complex face until recovery replaces surfaces).
  const Carrier& carrier = at(ctx.plc.carriers, neighbour.surface, "carrier");
  const double explained = curved(carrier) ? std::fmax(ctx.t0, error) : ctx.t0;
  const double d = surface_deviation(ctx.plc, face.facets, surface);
  if (d > explained) {
    log::record_debug("brep.absorb", fmt::format("face {} kept from face {}: {} off its carrier, {} explained", f, n,
                                                 quellon::text::fixed(d, 3), quellon::text::fixed(explained, 3)));
  }
  return d <= explained;
}

std::optional<Absorber> first_absorber(std::uint32_t f, std::span<const Neighbour> neighbours, double error,
                                       const AbsorbContext& ctx) {
  for (std::size_t i = 0; i < neighbours.size(); ++i)
    if (accepts(f, neighbours[i].face, error, ctx)) return Absorber{neighbours[i].face, i};
  return std::nullopt;
}

std::uint32_t best_absorber(std::uint32_t f, std::span<const Neighbour> rest, std::uint32_t a0, double error,
                            const AbsorbContext& ctx) {
  std::uint32_t best = a0;
  double best_merit = absorb_merit(f, a0, ctx);
  for (const Neighbour& n : rest) {
    if (!accepts(f, n.face, error, ctx)) continue;
    const double merit = absorb_merit(f, n.face, ctx);
    const auto c = std::strong_order(merit, best_merit);
    if (c > 0 || (c == 0 && n.face < best)) {
      best = n.face;
      best_merit = merit;
    }
  }
  return best;
}

double absorb_merit(std::uint32_t f, std::uint32_t a, const AbsorbContext& ctx) {
  const std::vector<Neighbour>& list = at(ctx.neighbours, f, "face");
  const auto other = std::find_if(list.begin(), list.end(), [&](const Neighbour& n) { return n.face != a; });
  if (other == list.end()) return 0.0;
  const SharedVertices& shared = at(ctx.shared, f, "face");
  const auto entry = shared.find(a);
  QUELLON_ASSERT(entry != shared.end(), "no entry found for key");
  if (entry->second.empty()) return 0.0;
  const Surface* surface = surface_of(ctx, other->face);
  if (!surface) return kInf;
  double merit = 0.0;
  for (const Vec3& p : gather_points(ctx.plc, entry->second))
    merit = std::fmax(merit, vec3::norm(vec3::sub(p, surface->closest_point(p).point)));
  return merit;
}

std::vector<NeighbourVerdict> neighbour_verdicts(std::uint32_t f, std::span<const Neighbour> neighbours,
                                                 const AbsorbContext& ctx) {
  const BrepFace& face = at(ctx.faces, f, "face");
  std::vector<NeighbourVerdict> verdicts;
  verdicts.reserve(neighbours.size());
  for (const Neighbour& n : neighbours) {
    const BrepFace& other = at(ctx.faces, n.face, "neighbour face");
    verdicts.push_back({n.face, same_unordered(face.regions, other.regions), surface_of(ctx, n.face) != nullptr});
  }
  return verdicts;
}

std::string to_text(std::span<const NeighbourVerdict> verdicts) {
  std::string out = "[";
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {}, {})", verdicts[i].neighbour, verdicts[i].same_regions, verdicts[i].has_surface);
  }
  return out + "]";
}

std::vector<std::pair<Vec3, Vec3>> edge_planes(const Plc& plc, std::span<const BrepFace> faces,
                                               std::span<const std::uint32_t> around) {
  std::vector<std::pair<Vec3, Vec3>> planes;
  for (std::uint32_t f : around)
    if (const auto plane = carrier_of(plc, at(faces, f, "face")).as_plane())
      planes.emplace_back(plane->origin, plane->normal);
  return planes;
}

std::vector<CarrierRecord> edge_carriers(const Plc& plc, std::span<const BrepFace> faces,
                                         std::span<const std::uint32_t> around) {
  std::vector<CarrierRecord> records;
  records.reserve(around.size());
  for (std::uint32_t f : around) {
    const BrepFace& face = at(faces, f, "face");
    records.push_back({face.plc_face, static_cast<std::uint8_t>(!curved(carrier_of(plc, face))), f});
  }
  std::stable_sort(records.begin(), records.end(), [](const CarrierRecord& a, const CarrierRecord& b) {
    return std::pair(a.flat, a.plc_face) < std::pair(b.flat, b.plc_face);
  });
  return records;
}

std::pair<Point2, Point2> points_either_side(const Point2& o, double s, const Point2& d) {
  return {{o[0] + s * d[0], o[1] + s * d[1]}, {o[0] - s * d[0], o[1] - s * d[1]}};
}

std::vector<std::uint32_t> order_loops(std::span<const double> lengths) {
  std::vector<std::uint32_t> order(lengths.size());
  std::iota(order.begin(), order.end(), 0u);
  // A NaN length compares equal to every other, so no loop passes it: the loops between
  // two NaNs sort among themselves (what an insertion sort by "strictly longer" gives).
  auto first = order.begin();
  while (first != order.end()) {
    auto last = std::find_if(first, order.end(), [&](std::uint32_t i) { return std::isnan(lengths[i]); });
    std::stable_sort(first, last, [&](std::uint32_t a, std::uint32_t b) { return lengths[a] > lengths[b]; });
    first = last == order.end() ? last : last + 1;
  }
  return order;
}

std::vector<CurveBox> curve_boxes(std::span<const EdgeCurve> curves) {
  std::vector<CurveBox> boxes;
  boxes.reserve(curves.size());
  for (const EdgeCurve& curve : curves) boxes.push_back({&curve, point_box(curve.samples)});
  return boxes;
}

std::vector<Vec3> gather_points(const Plc& plc, std::span<const std::uint32_t> indices) {
  std::vector<Vec3> points;
  points.reserve(indices.size());
  for (std::uint32_t i : indices) points.push_back(at(plc.vertices, i, "vertex"));
  return points;
}

std::vector<std::uint32_t> to_u32_indices(std::span<const std::size_t> indices) {
  std::vector<std::uint32_t> out(indices.size());
  std::transform(indices.begin(), indices.end(), out.begin(),
                 [](std::size_t i) { return static_cast<std::uint32_t>(i & 0xFFFFFFFFu); });
  return out;
}

std::vector<std::vector<std::uint32_t>> clone_index_lists(std::span<const std::vector<std::uint32_t>> lists) {
  return {lists.begin(), lists.end()};
}

bool has_vertex_pair(const VertexPairSet& set, std::uint64_t a, std::uint64_t b) { return set.contains({a, b}); }

std::optional<std::vector<std::uint32_t>> insert_vertex_pair(VertexPairMap& map, std::uint64_t a, std::uint64_t b,
                                                             std::vector<std::uint32_t> list) {
  auto [slot, inserted] = map.try_emplace({a, b});
  std::optional<std::vector<std::uint32_t>> previous;
  if (!inserted) previous = std::move(*slot);
  *slot = std::move(list);
  return previous;
}

}  // namespace tessark::build
