#include "geometry-kernel/geom/scene/assemble.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/csg/parallel_items.hpp"
#include "geometry-kernel/csg/pool.hpp"
#include "geometry-kernel/csg/selfcheck.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/scene/classify_piece.hpp"
#include "geometry-kernel/geom/scene/features.hpp"
#include "geometry-kernel/geom/scene/t_junctions.hpp"
#include "geometry-kernel/geom/scene/tangent_seams.hpp"
#include "geometry-kernel/geom/scene/vertex_hash.hpp"
#include "geometry-kernel/geom/turned_frame.hpp"

namespace tessark::scene {

namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint32_t to_u32(std::size_t i) {
  QUELLON_ASSERT(i <= std::numeric_limits<std::uint32_t>::max(), "complex indices fit in 32 bits");
  return static_cast<std::uint32_t>(i);
}

// `factor` (the weld's 1e-12 when not given) of a box's diagonal, floored at the smallest
// normal double.
double relative_tolerance(const Vec3& lo, const Vec3& hi, double factor = 1e-12) {
  double d2 = 0;
  for (int k = 0; k < 3; ++k) {
    const double e = std::max(0.0, hi[k] - lo[k]);
    d2 += e * e;
  }
  return factor * std::max(std::sqrt(d2), kSmallestNormal);
}

// Axis-aligned faces closer than this share of the model's diagonal are one face: a gap
// or an overlap that thin is a drawing's rounding, and meshed it would give elements as
// thin as it is.
constexpr double kMergeTolerance = 1e-9;

constexpr double kMax = std::numeric_limits<double>::max();

void grow(Vec3& lo, Vec3& hi, const Vec3& p) {
  for (int k = 0; k < 3; ++k) {
    lo[k] = std::min(lo[k], p[k]);
    hi[k] = std::max(hi[k], p[k]);
  }
}

// Whether every point of the face-loops record and every corner of its triangles lies
// exactly in the plane of its first triangle.
bool is_flat(const FacetedSolid& object, const FaceLoops& loops) {
  const Tri& first = object.triangles[loops.first];
  auto in_plane = [&](const Vec3& q) {
    return adaptive::orient3d(first.v[0].data(), first.v[1].data(), first.v[2].data(), q.data()) == 0;
  };
  if (!std::all_of(loops.outer.begin(), loops.outer.end(), in_plane)) return false;
  for (const auto& hole : loops.holes)
    if (!std::all_of(hole.begin(), hole.end(), in_plane)) return false;
  for (std::size_t t = loops.first; t < loops.end; ++t)
    if (!std::all_of(object.triangles[t].v.begin(), object.triangles[t].v.end(), in_plane)) return false;
  return true;
}

PlcTriangle sorted(PlcTriangle t) {
  std::sort(t.begin(), t.end());
  return t;
}

// Triangles added under their sorted vertex triple: a repeat raises the sheet number of
// the triangle first added with it, and gives it its face when the repeat comes from a
// solid on one of its sides and the first did not. Where a front solid covers a coplanar
// face of one behind it, the covered face's pieces so keep no face (and no edge) of their
// own inside the front solid's face.
class TriangleSet {
 public:
  explicit TriangleSet(Plc& plc) : plc_(plc) {}
  void add(const PlcTriangle& t, std::uint32_t sheet, std::uint32_t face, RegionPair regions, bool bounds) {
    auto [it, added] = first_.try_emplace(sorted(t), to_u32(plc_.triangles.size()));
    if (!added) {
      const std::uint32_t k = it->second;
      plc_.triangle_sheets[k] = std::max(plc_.triangle_sheets[k], sheet);
      if (bounds && !bounding_[k]) {
        plc_.triangle_faces[k] = face;
        bounding_[k] = 1;
      }
      return;
    }
    plc_.triangles.push_back(t);
    plc_.triangle_sheets.push_back(sheet);
    plc_.triangle_faces.push_back(face);
    plc_.triangle_regions.push_back(regions);
    bounding_.push_back(bounds ? 1 : 0);
  }
  // Per triangle, whether its face's solid lies on one of its sides.
  std::vector<std::uint8_t> take_bounding() { return std::move(bounding_); }

 private:
  Plc& plc_;
  absl::flat_hash_map<PlcTriangle, std::uint32_t> first_;
  std::vector<std::uint8_t> bounding_;
};

// The rounded pool points welded within eps (1e-12 of their box's diagonal): the input
// corners first, in pool order, then the constructed points; each joins the first
// kept vertex within eps met in the hash's walk, or is kept. The kept positions go to
// plc.vertices; the result maps pool index to vertex index.
std::vector<std::uint32_t> weld(const PointPool& pool, Plc& plc, double& eps) {
  const std::vector<Vec3>& rounded = pool.rounded();
  Vec3 lo{kMax, kMax, kMax}, hi{-kMax, -kMax, -kMax};
  for (const Vec3& p : rounded) grow(lo, hi, p);
  eps = relative_tolerance(lo, hi);
  VertexHash hash(2 * eps);
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> to_vertex(rounded.size(), kUnset);
  const double eps2 = eps * eps;
  auto place = [&](std::size_t i) {
    const Vec3& p = rounded[i];
    const std::optional<std::uint32_t> near = hash.find_first(p, [&](std::uint32_t v) {
      const Vec3 d = vec3::sub(plc.vertices[v], p);
      return vec3::dot(d, d) <= eps2;
    });
    if (near) {
      to_vertex[i] = *near;
      return;
    }
    to_vertex[i] = to_u32(plc.vertices.size());
    hash.insert(to_vertex[i], p);
    plc.vertices.push_back(p);
  };
  for (std::size_t i = 0; i < rounded.size(); ++i)
    if (pool.points()[i].is_explicit()) place(i);
  for (std::size_t i = 0; i < rounded.size(); ++i)
    if (to_vertex[i] == kUnset) place(i);
  return to_vertex;
}

}  // namespace

CoordinateSnap snap_coordinates(const Scene& scene) {
  absl::flat_hash_set<std::array<std::uint64_t, 3>> seen;
  std::array<std::vector<double>, 3> values;
  // Per position, whether a solid or a sheet of the model drew it (not a cutting plane).
  std::vector<std::uint8_t> drawn;
  bool drawing = true;
  Vec3 lo{kMax, kMax, kMax}, hi{-kMax, -kMax, -kMax};
  auto add = [&](const Vec3& p) {
    // A position that is not finite would make the tolerance infinite and snap every
    // value together; it is left to the arrangement, which refuses its facet.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return;
    if (!seen.insert({std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]),
                      std::bit_cast<std::uint64_t>(p[2])})
             .second)
      return;
    for (int k = 0; k < 3; ++k) values[k].push_back(p[k]);
    drawn.push_back(drawing ? 1 : 0);
    grow(lo, hi, p);
  };
  for_each_object(scene, [&](const FacetedSolid& object, const ObjectRef& source) {
    const auto* sheet = std::get_if<SheetNumber>(&source);
    drawing = !sheet || sheet->number != kCuttingPlaneSheet;
    for_each_position(object, add);
  });
  CoordinateSnap snap;
  if (seen.empty()) return snap;
  const double tol = relative_tolerance(lo, hi, kMergeTolerance);
  for (int k = 0; k < 3; ++k) snap_axis(values[k], tol, 3, snap.axes[k], drawn);
  return snap;
}

void push_input_facets(InputFacets& input, Plc& plc, const FacetedSolid& object, ObjectRef source) {
  const bool is_sheet = std::holds_alternative<SheetNumber>(source);
  if (!is_sheet) plc.placements.push_back(object.placement);
  const std::uint32_t offset = to_u32(plc.carriers.size());
  const std::uint32_t solid = is_sheet ? kSheetFace : to_u32(std::get<SolidIndex>(source).index);
  for (std::size_t f = 0; f < object.carriers.size(); ++f) {
    plc.carriers.push_back(object.carriers[f]);
    plc.face_solids.push_back(solid);
    plc.face_roles.push_back(to_u32(f));
  }
  QUELLON_ASSERT(object.triangle_faces.size() >= object.triangles.size(), "index out of bounds");
  std::vector<bool> taken(object.triangles.size(), false);
  for (const FaceLoops& loops : object.face_loops) {
    QUELLON_ASSERT(loops.first <= loops.end && loops.end <= object.triangles.size(), "index out of bounds");
    // A record without triangles has no plane to test; its face gets no facet from it.
    if (loops.first == loops.end) continue;
    if (!is_flat(object, loops)) {
      log::metric("assemble.nonplanar_flats", 1.0);
      continue;
    }
    std::fill(taken.begin() + static_cast<std::ptrdiff_t>(loops.first),
              taken.begin() + static_cast<std::ptrdiff_t>(loops.end), true);
    input.facets.push_back({PlanarFacet{loops.outer, loops.holes},
                            std::vector<Tri>(object.triangles.begin() + static_cast<std::ptrdiff_t>(loops.first),
                                             object.triangles.begin() + static_cast<std::ptrdiff_t>(loops.end))});
    input.sources.push_back({source, loops.face + offset});
  }
  for (std::size_t t = 0; t < object.triangles.size(); ++t) {
    if (taken[t]) continue;
    const Tri& tri = object.triangles[t];
    input.facets.push_back({PlanarFacet{{tri.v[0], tri.v[1], tri.v[2]}, {}}, {tri}});
    input.sources.push_back({source, object.triangle_faces[t] + offset});
  }
}

quellon::Result<Plc, AssembleError> assemble_plc(const Scene& scene, double* eps_out) {
  QUELLON_ASSERT(scene.ids.size() == scene.objects.size(), "one id per solid");
  Plc plc;
  InputFacets input;
  for_each_object(scene, [&](const FacetedSolid& object, const ObjectRef& source) {
    push_input_facets(input, plc, object, source);
  });

  const auto arrange_start = Clock::now();
  auto arranged = planar::arrange_planar_facets(input.facets);
  if (!arranged.ok()) {
    const FacetError& e = arranged.error();
    QUELLON_ASSERT(e.facet < input.sources.size(), "index out of bounds");
    if (e.out_of_memory) return quellon::fail(AssembleError{input.sources[e.facet].object, e.message, true});
    return quellon::fail(AssembleError{input.sources[e.facet].object, to_text(e)});
  }
  log::timing("assemble.arrange", seconds_since(arrange_start));
  log::metric("assemble.input_facets", static_cast<double>(input.facets.size()));
  const std::vector<Retriangulation>& pieces = arranged->triangulations;

  const auto classify_start = Clock::now();
  PieceContext ctx;
  ctx.objects = scene.objects;
  ctx.ids = scene.ids;
  ctx.facets = input.facets;
  ctx.sources = input.sources;
  ctx.arranged = pieces;
  Vec3 glo{kMax, kMax, kMax}, ghi{-kMax, -kMax, -kMax};
  for (const planar::InputFacet& f : input.facets)
    for (const Tri& t : f.triangles)
      for (const Vec3& p : t.v) grow(glo, ghi, p);
  // Boxes widened by 1e-6 of the scene (in any unit), and well past the rounding of a
  // point's coordinates far from the origin.
  double magnitude = 0;
  for (int k = 0; k < 3; ++k) magnitude = std::max({magnitude, std::abs(glo[k]), std::abs(ghi[k])});
  const double margin =
      std::max(1e-6 * classify::ray_scale({glo[0], glo[1], glo[2], ghi[0], ghi[1], ghi[2]}), 1e-12 * magnitude);
  std::vector<classify::Box6> padded(scene.objects.size());
  const std::vector<classify::TriangleGrid> grids =
      detail::parallel_map<classify::TriangleGrid>(scene.objects.size(), [&](std::size_t j) {
        const FacetedSolid& solid = scene.objects[j];
        Vec3 lo{kMax, kMax, kMax}, hi{-kMax, -kMax, -kMax};
        for (const Tri& t : solid.triangles)
          for (const Vec3& p : t.v) grow(lo, hi, p);
        padded[j] = {lo[0] - margin, lo[1] - margin, lo[2] - margin, hi[0] + margin, hi[1] + margin, hi[2] + margin};
        return classify::TriangleGrid::build(solid.triangles, margin);
      });
  ctx.grids = grids;
  ctx.padded_boxes = padded;

  // Every (facet, piece) pair in facet order, pieces in the arrangement's order.
  std::vector<std::size_t> first_piece(pieces.size() + 1, 0);
  for (std::size_t f = 0; f < pieces.size(); ++f) first_piece[f + 1] = first_piece[f] + pieces[f].triangles.size();
  auto facet_of = [&](std::size_t item) {
    return static_cast<std::size_t>(std::upper_bound(first_piece.begin(), first_piece.end(), item) -
                                    first_piece.begin()) -
           1;
  };
  auto regions = detail::parallel_items<RegionPair>(first_piece.back(), [&](std::size_t item) {
    const std::size_t f = facet_of(item);
    return classify_piece(ctx, f, item - first_piece[f]);
  });
  if (!regions.ok()) {
    const FacetError& e = regions.error();
    return quellon::fail(AssembleError{input.sources[facet_of(e.facet)].object, e.message});
  }

  // Emission in list order: pieces with one region on both sides go unless a sheet's.
  PointPool pool;
  std::vector<PlcTriangle> emitted;
  std::vector<std::uint32_t> emitted_sheets, emitted_faces;
  std::vector<RegionPair> emitted_regions;
  std::vector<std::uint8_t> emitted_bounding;
  {
    Plc staged;
    TriangleSet set(staged);
    for (std::size_t f = 0; f < pieces.size(); ++f) {
      const FacetSource& source = input.sources[f];
      const SheetNumber* sheet = std::get_if<SheetNumber>(&source.object);
      const SolidIndex* solid = std::get_if<SolidIndex>(&source.object);
      for (std::size_t p = 0; p < pieces[f].triangles.size(); ++p) {
        const RegionPair r = (*regions)[first_piece[f] + p];
        if (r.front == r.back && !sheet) continue;
        PlcTriangle t;
        for (int k = 0; k < 3; ++k) t[k] = to_u32(pool.insert(pieces[f].points[pieces[f].triangles[p][k]]));
        const bool bounds = solid && (scene.ids[solid->index] == r.front || scene.ids[solid->index] == r.back);
        set.add(t, sheet ? sheet->number : 0, source.face, r, bounds);
      }
    }
    emitted = std::move(staged.triangles);
    emitted_sheets = std::move(staged.triangle_sheets);
    emitted_faces = std::move(staged.triangle_faces);
    emitted_regions = std::move(staged.triangle_regions);
    emitted_bounding = set.take_bounding();
  }
  log::timing("assemble.classify_emit", seconds_since(classify_start));

  double eps = 0;
  const std::vector<std::uint32_t> to_vertex = weld(pool, plc, eps);
  {
    TriangleSet set(plc);
    for (std::size_t i = 0; i < emitted.size(); ++i) {
      PlcTriangle t;
      for (int k = 0; k < 3; ++k) t[k] = to_vertex[emitted[i][k]];
      if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
      const Vec3 n = vec3::cross(vec3::sub(plc.vertices[t[1]], plc.vertices[t[0]]),
                                 vec3::sub(plc.vertices[t[2]], plc.vertices[t[0]]));
      if (n[0] == 0 && n[1] == 0 && n[2] == 0) continue;
      set.add(t, emitted_sheets[i], emitted_faces[i], emitted_regions[i], emitted_bounding[i] != 0);
    }
  }

  auto repaired =
      repair_t_junctions(plc.vertices, eps, plc.triangles, plc.triangle_sheets, plc.triangle_faces, plc.triangle_regions);
  // Junctions that keep coming back are the user's geometry, not a broken invariant.
  if (!repaired.ok())
    return quellon::fail(AssembleError{object_of_face(scene, repaired.error().face), repaired.error().message});
  attach_features(plc, eps, scene);
  log::metric("plc.vertices", static_cast<double>(plc.vertices.size()));
  log::metric("plc.triangles", static_cast<double>(plc.triangles.size()));
  log::metric("plc.features", static_cast<double>(plc.feature_edges.size()));
  if (eps_out) *eps_out = eps;
  return plc;
}

namespace {

// A working copy of a scene's solids and sheets with every point moved; it lives for
// one assembly only.
struct WorkingScene {
  std::vector<FacetedSolid> objects;
  std::vector<SheetEntry> sheets;

  WorkingScene(const Scene& scene, absl::FunctionRef<Vec3(const Vec3&)> move) {
    objects.reserve(scene.objects.size());
    for (const FacetedSolid& s : scene.objects) objects.push_back(s.moved_points(move));
    sheets.reserve(scene.sheets.size());
    for (const SheetEntry& s : scene.sheets) sheets.push_back({s.sheet.moved_points(move), s.number});
  }
  Scene view(const Scene& scene) const { return {objects, scene.ids, sheets}; }
};

// The scene assembled in `frame` (snapped there as in the scene's own axes) and its
// complex brought back (FrameOrigins). Edge curves stay in the scene's coordinates
// throughout, as the complex copies them.
quellon::Result<Plc, AssembleError> assemble_in_frame(const Scene& scene, const TurnedFrame& frame) {
  const CoordinateSnap snap =
      snap_coordinates(WorkingScene(scene, [&](const Vec3& p) { return frame.into(p); }).view(scene));
  const auto image = [&](const Vec3& p) { return snap.apply(frame.into(p)); };
  WorkingScene framed(scene, image);
  for (std::size_t i = 0; i < framed.objects.size(); ++i) framed.objects[i].edge_curves = scene.objects[i].edge_curves;
  for (std::size_t i = 0; i < framed.sheets.size(); ++i)
    framed.sheets[i].sheet.edge_curves = scene.sheets[i].sheet.edge_curves;
  auto plc = assemble_plc(framed.view(scene));
  if (!plc.ok()) return plc;
  FrameOrigins origins;
  for_each_object(scene, [&](const FacetedSolid& object, const ObjectRef&) { origins.add(object, image); });
  for (Vec3& v : plc->vertices) v = origins.back(v, frame);
  return plc;
}

}  // namespace

std::optional<TurnedFrame> scene_frame(const Scene& scene) {
  std::vector<const FacetedSolid*> members;
  members.reserve(scene.objects.size() + scene.sheets.size());
  for (const FacetedSolid& s : scene.objects) members.push_back(&s);
  for (const SheetEntry& s : scene.sheets)
    if (s.number != kCuttingPlaneSheet) members.push_back(&s.sheet);
  return turned_frame(members);
}

quellon::Result<Plc, AssembleError> assemble(const Scene& scene) {
  QUELLON_ASSERT(scene.ids.size() == scene.objects.size(), "one id per solid");
  quellon::Result<Plc, AssembleError> plc = [&] {
    if (const std::optional<TurnedFrame> frame = scene_frame(scene)) return assemble_in_frame(scene, *frame);
    const CoordinateSnap snap = snap_coordinates(scene);
    if (snap.empty()) return assemble_plc(scene);
    return assemble_plc(WorkingScene(scene, [&](const Vec3& p) { return snap.apply(p); }).view(scene));
  }();
  if (!plc.ok()) return plc;
  settle_tangent_seams(*plc, scene);

  const auto check_start = Clock::now();
  auto pairs = selfcheck::improper_pairs(plc->vertices, plc->triangles);
  QUELLON_ASSERT(pairs.ok(), "the complex's indices are in range");
  log::timing("assemble.check", seconds_since(check_start));
  if (!pairs->empty()) {
    const auto [a, b] = pairs->front();
    log::record(log::Level::Warn, "assemble",
                std::to_string(pairs->size()) + " pairs of PLC triangles meet improperly, first " +
                    describe_triangle(*plc, a) + " and " + describe_triangle(*plc, b));
  }
  return plc;
}

ObjectRef object_of_face(const Scene& scene, std::uint32_t face) {
  std::size_t first = 0;
  std::optional<ObjectRef> found;
  for_each_object(scene, [&](const FacetedSolid& object, const ObjectRef& source) {
    if (!found && face < first + object.carriers.size()) found = source;
    first += object.carriers.size();
  });
  QUELLON_ASSERT(found.has_value(), "index out of bounds");
  return *found;
}

std::string describe_triangle(const Plc& plc, std::size_t i) {
  QUELLON_ASSERT(i < plc.triangles.size() && i < plc.triangle_faces.size() && i < plc.triangle_regions.size(),
                 "index out of bounds");
  const std::uint32_t f = plc.triangle_faces[i];
  const std::uint32_t solid = f < plc.face_solids.size() ? plc.face_solids[f] : kSheetFace;
  const std::uint32_t role = f < plc.face_roles.size() ? plc.face_roles[f] : kSheetFace;
  Vec3 centre{0, 0, 0};
  for (std::uint32_t v : plc.triangles[i]) {
    QUELLON_ASSERT(v < plc.vertices.size(), "index out of bounds");
    centre = vec3::add(centre, plc.vertices[v]);
  }
  const RegionPair r = plc.triangle_regions[i];
  return "triangle " + std::to_string(i) + " (solid " + std::to_string(solid) + ", role " + std::to_string(role) +
         ", regions [" + std::to_string(r.front) + ", " + std::to_string(r.back) + "], at [" +
         quellon::text::record(centre[0] / 3) + ", " + quellon::text::record(centre[1] / 3) + ", " +
         quellon::text::record(centre[2] / 3) + "])";
}

}  // namespace tessark::scene
