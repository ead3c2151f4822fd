#include "geometry-kernel/geom/scene/classify_piece.hpp"

#include <algorithm>
#include <optional>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/predicates.hpp"

namespace tessark::scene {

namespace {

Sign checked_sign(Sign s) {
  QUELLON_ASSERT(s != Sign::Undefined, "valid");
  return s;
}

// The sides a solid was found on; each side keeps the first id it gets.
struct Sides {
  std::optional<std::uint32_t> front, back;
  bool done() const { return front && back; }
  void set(bool on_front, bool on_back, std::uint32_t id) {
    if (on_front && !front) front = id;
    if (on_back && !back) back = id;
  }
};

// Whether `hit` lies in the plane of `plane`, where R lies by construction: then R is in
// hit's plane without an exact test on R, which a zero result would make costly.
bool coplanar(const Tri& plane, const Tri& hit) { return classify::coplanar_with(plane, hit); }

bool outside_box(const Vec3& p, const classify::Box6& box) {
  for (int k = 0; k < 3; ++k)
    if (p[k] < box[k] || p[k] > box[3 + k]) return true;
  return false;
}

// Winding counts on the two sides of R for R's own solid j: the signed crossings of a
// ray from R to a target beyond the scene give one side (the one the ray leaves into),
// the surface sheets through R facing as `plane` does give the difference to the other.
// None when no ray of kRayAttempts is generic.
std::optional<std::pair<int, int>> own_solid_counts(const PieceContext& ctx, std::size_t j, PreparedPoint& r,
                                                    const Vec3& rd, const Tri& plane) {
  const std::span<const Tri> tris = ctx.objects[j].triangles;
  const classify::TriangleGrid& grid = ctx.grids[j];
  for (int attempt = 0; attempt < classify::kRayAttempts; ++attempt) {
    // Beyond the solid's padded box, where its winding number is 0.
    const Vec3 target = classify::ray_target(rd, ctx.padded_boxes[j], static_cast<std::uint64_t>(attempt));
    const Sign side = sign_of(adaptive::orient3d(plane.v[0].data(), plane.v[1].data(), plane.v[2].data(), target.data()));
    if (side == Sign::Zero) continue;
    Vec3 lo, hi;
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(rd[k], target[k]);
      hi[k] = std::max(rd[k], target[k]);
    }
    int crossings = 0;
    bool clean = true;
    for (std::size_t t : grid.box_candidates(lo, hi)) {
      // R in the triangle's plane: no crossing.
      if (coplanar(plane, tris[t])) continue;
      const classify::RayCrossing x = classify::ray_crossing(r, target, tris[t]);
      if (!x.clean) {
        clean = false;
        break;
      }
      crossings += x.crossing;
    }
    if (!clean) continue;
    int sheets = 0;
    for (std::size_t t : grid.cell_candidates(rd)) {
      const Tri& hit = tris[t];
      if (!coplanar(plane, hit) && checked_sign(orient3d_tri(hit.v[0], hit.v[1], hit.v[2], r)) != Sign::Zero) continue;
      if (!hit.contains_projected(r.point(), hit.projection())) continue;
      sheets += classify::on_surface_orientation(plane, hit) ? 1 : -1;
    }
    // The target on the back side: the ray counts the back.
    if (side == Sign::Positive) return std::pair{crossings - sheets, crossings};
    return std::pair{crossings, crossings + sheets};
  }
  return std::nullopt;
}

}  // namespace

ExactPoint representative_point(const Tri& plane, const ExactPoint& a, const ExactPoint& b, const ExactPoint& c) {
  const std::optional<Vec3> da = a.to_f64(), db = b.to_f64(), dc = c.to_f64();
  if (da && db && dc) {
    Vec3 m;
    for (int k = 0; k < 3; ++k) m[k] = ((*da)[k] + (*db)[k] + (*dc)[k]) / 3;
    const int axis = static_cast<int>(plane.projection().axis);
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    const Vec3 &p0 = plane.v[0], &p1 = plane.v[1], &p2 = plane.v[2];
    const double e1u = p1[u] - p0[u], e1v = p1[v] - p0[v];
    const double e2u = p2[u] - p0[u], e2v = p2[v] - p0[v];
    const double wu = m[u] - p0[u], wv = m[v] - p0[v];
    const double det = e1u * e2v - e2u * e1v;
    if (det != 0) {
      const double s = (wu * e2v - wv * e2u) / det;
      const double t = (e1u * wv - e1v * wu) / det;
      ExactPoint p = ExactPoint::triangle_param(p0, p1, p2, s, t);
      const Sign turn = orient2d_projected(a, b, c, axis);
      if (turn != Sign::Zero && turn != Sign::Undefined && orient2d_projected(a, b, p, axis) == turn &&
          orient2d_projected(b, c, p, axis) == turn && orient2d_projected(c, a, p, axis) == turn)
        return p;
    }
  }
  return ExactPoint::centroid(a, b, c);
}

quellon::Result<RegionPair, std::string> classify_piece(const PieceContext& ctx, std::size_t facet,
                                                         std::size_t piece) {
  const Retriangulation& pieces = ctx.arranged[facet];
  const auto& corners = pieces.triangles[piece];
  const Tri& plane = ctx.facets[facet].triangles.front();
  const ExactPoint rep =
      representative_point(plane, pieces.points[corners[0]], pieces.points[corners[1]], pieces.points[corners[2]]);
  const std::optional<Vec3> rd = rep.to_f64();
  QUELLON_ASSERT(rd.has_value(), "facet representative must be a valid point");
  PreparedPoint r(rep);

  const SolidIndex* own = std::get_if<SolidIndex>(&ctx.sources[facet].object);
  Sides sides;
  for (std::size_t j = ctx.objects.size(); j-- > 0 && !sides.done();) {
    const std::uint32_t id = ctx.ids[j];
    if (own && own->index == j) {
      const auto counts = own_solid_counts(ctx, j, r, *rd, plane);
      if (!counts) return quellon::fail(classify::no_ray_target_message());
      sides.set(counts->first >= 1, counts->second >= 1, id);
      continue;
    }
    if (outside_box(*rd, ctx.padded_boxes[j])) continue;
    const std::optional<classify::Location> where =
        classify::try_classify_point(r, *rd, plane, ctx.objects[j].triangles, ctx.grids[j], ctx.padded_boxes[j]);
    if (!where) return quellon::fail(classify::no_ray_target_message());
    switch (*where) {
      case classify::Location::Inside: sides.set(true, true, id); break;
      case classify::Location::Outside: break;
      case classify::Location::OnOpposite: sides.set(true, false, id); break;
      case classify::Location::OnSame: sides.set(false, true, id); break;
    }
  }
  return RegionPair{sides.front.value_or(0), sides.back.value_or(0)};
}

}  // namespace tessark::scene
