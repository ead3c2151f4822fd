#include "geometry-kernel/mesh_call.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/memory_budget.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/geom/scene/lost_solids.hpp"
#include "geometry-kernel/model/sizing.hpp"
#include "geometry-kernel/tet/chord_volume.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/mesher/block_driver.hpp"
#include "geometry-kernel/tet/mesher/errors.hpp"
#include "geometry-kernel/tet/mesher/mesh_estimate.hpp"
#include "geometry-kernel/tet/mesher/resolution.hpp"
#include "geometry-kernel/tet/sizing/layers.hpp"
#include "geometry-kernel/tet/sizing/rule.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark {

namespace {

using quellon::Error;
using quellon::text::fixed;

double call_seconds_since(log::Instant start) {
  const double s = std::chrono::duration<double>(log::Clock::now() - start).count();
  return s > 0.0 ? s : 0.0;
}

// The model as MeshError::message reads it; `faces` keeps the face views alive.
struct MeshedModelView {
  std::vector<MeshedFace> faces;
  std::vector<SurfaceKind> kinds;
  MeshedModel view(const AssembledModel& model, std::span<const std::string> region_labels) const {
    return {model.plc.vertices, model.plc.triangles, faces, kinds, region_labels};
  }
};

MeshedModelView meshed_model_view(const AssembledModel& model) {
  MeshedModelView out;
  out.faces.reserve(model.brep.faces.size());
  for (const BrepFace& f : model.brep.faces) out.faces.push_back({f.facets, f.surface});
  out.kinds.reserve(model.brep.surfaces.size());
  for (const Surface& s : model.brep.surfaces) out.kinds.push_back(s.kind());
  return out;
}

Error mesh_error_text(const MeshError& error, const AssembledModel& model, std::span<const std::string> region_labels) {
  return Error::runtime(mesh_call::error_message(error, model, region_labels));
}

// Occupied cells above which a size point's box is searched by a plain scan instead.
constexpr std::int64_t ROUND_GRID_CELL_CAP = 4096;

// The cells of the box [p - r, p + r], or none when it is not finite, saturated or
// spans more than the cap.
std::optional<std::pair<PointGrid3<std::uint32_t>::Cell, PointGrid3<std::uint32_t>::Cell>> round_box_cells(
    const PointGrid3<std::uint32_t>& grid, const Vec3& p, double r) {
  using Grid = PointGrid3<std::uint32_t>;
  if (!std::isfinite(r)) return std::nullopt;
  const Grid::Cell lo = grid.cell_of({p[0] - r, p[1] - r, p[2] - r});
  const Grid::Cell hi = grid.cell_of({p[0] + r, p[1] + r, p[2] + r});
  std::int64_t count = 1;
  for (std::size_t k = 0; k < 3; ++k) {
    if (lo[k] <= std::numeric_limits<std::int64_t>::min() + 1 || hi[k] >= std::numeric_limits<std::int64_t>::max() - 1)
      return std::nullopt;
    count *= hi[k] - lo[k] + 1;
    if (count > ROUND_GRID_CELL_CAP) return std::nullopt;
  }
  return std::pair{lo, hi};
}

bool round_neighbour(const SizePoint& p, const SizePoint& q) {
  return vec3::norm(vec3::sub(p.at, q.at)) <= 2.0 * std::max(q.h, p.h);
}

// Parts drawn closer than this share of the model's diagonal leave tetrahedra that thin
// between them: flat slabs, not elements a solver can use.
constexpr double THIN_TOLERANCE = kResolutionShare;
// Tetrahedra flatter than this (degrees) are measured for it.
constexpr double THIN_ANGLE_DEG = 1.0;

Error too_thin(std::span<const std::string> region_labels, std::uint32_t region, const Vec3& at, double thickness,
               double size) {
  return too_thin_error(region_labels, region, at, thickness, size);
}

// The refusal of a solid that assembly merged away for its thinness (see
// scene::lost_thin_solid), the model's size taken over every object as drawn.
std::optional<Error> lost_solid(const Scene& scene, const Plc& plc, std::span<const std::string> region_labels) {
  constexpr double big = std::numeric_limits<double>::max();
  Vec3 lo{big, big, big}, hi{-big, -big, -big};
  for_each_object(scene, [&](const FacetedSolid& object, const ObjectRef&) {
    for_each_position(object, [&](const Vec3& p) {
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
    });
  });
  if (!(lo[0] <= hi[0])) return std::nullopt;
  const double size = vec3::norm(vec3::sub(hi, lo));
  const std::optional<scene::LostSolid> lost = scene::lost_thin_solid(scene, plc, THIN_TOLERANCE * size);
  if (!lost) return std::nullopt;
  return too_thin(region_labels, scene.ids[lost->index], lost->at, lost->thickness, size);
}

// The refusal of a mesh with a tetrahedron flatter than THIN_ANGLE_DEG whose height is
// below THIN_TOLERANCE of the model's size: the thinnest such, with where it is. In a
// region thinner itself than that share (twice its volume over its area), the region is
// too thin to resolve; elsewhere parts lie too close together.
std::optional<Error> thin_parts_error(const VolumeMesh& mesh, const MeshQuality& quality, const Plc& plc,
                                std::span<const std::string> region_labels) {
  constexpr double big = std::numeric_limits<double>::max();
  Vec3 lo{big, big, big}, hi{-big, -big, -big};
  for (const Vec3& p : plc.vertices)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const double size = vec3::norm(vec3::sub(hi, lo));
  const double resolution = THIN_TOLERANCE * size;
  double thinnest = std::numeric_limits<double>::infinity();
  std::optional<Vec3> at;
  std::uint64_t worst = 0;
  for (std::uint64_t t : quality.slivers) {
    const auto& c = mesh.tets[t];
    const Vec3 &p0 = mesh.points[c[0]], &p1 = mesh.points[c[1]], &p2 = mesh.points[c[2]], &p3 = mesh.points[c[3]];
    if (quality::tet_min_dihedral_deg(p0, p1, p2, p3) >= THIN_ANGLE_DEG) continue;
    // Its height: three times the volume over the largest face.
    const double six_volume = std::fabs(vec3::dot(vec3::sub(p1, p0), vec3::cross(vec3::sub(p2, p0), vec3::sub(p3, p0))));
    double largest = 0.0;
    for (const auto& [a, b, d] : {std::array{&p1, &p2, &p3}, std::array{&p0, &p2, &p3}, std::array{&p0, &p1, &p3},
                                  std::array{&p0, &p1, &p2}})
      largest = std::max(largest, vec3::norm(vec3::cross(vec3::sub(*b, *a), vec3::sub(*d, *a))));
    const double height = largest > 0.0 ? six_volume / largest : 0.0;
    if (!(height < resolution) || !(height < thinnest)) continue;
    thinnest = height;
    worst = t;
    at = vec3::scale(vec3::add(vec3::add(p0, p1), vec3::add(p2, p3)), 0.25);
  }
  if (!at) return std::nullopt;
  const std::uint32_t region = worst < mesh.tet_regions.size() ? mesh.tet_regions[worst] : 0;
  for (const auto& [r, thickness] : plc.region_thickness())
    if (r == region && thickness < resolution)
      return too_thin(region_labels, region, *at, thickness, size);
  return Error::runtime(
      too_close_text(size, *at, "the mesh there would be " + length_text(thinnest) + " thick"));
}

// The thinnest part of each region, by region.
std::vector<sizing::ThinPart> thinnest_per_region(std::span<const sizing::ThinPart> parts) {
  std::map<std::uint32_t, sizing::ThinPart> least;
  for (const sizing::ThinPart& p : parts)
    if (const auto [at, added] = least.try_emplace(p.region, p); !added && p.thickness < at->second.thickness)
      at->second = p;
  std::vector<sizing::ThinPart> out;
  for (const auto& [region, p] : least) out.push_back(p);
  return out;
}

// "(x, y, z)" with six decimals each.
std::string point_text(const Vec3& p) {
  return "(" + fixed(p[0], 6) + ", " + fixed(p[1], 6) + ", " + fixed(p[2], 6) + ")";
}

// The centroid of triangle t of the complex.
Vec3 triangle_centroid(const Plc& plc, std::uint32_t t) {
  Vec3 c{0.0, 0.0, 0.0};
  if (t < plc.triangles.size())
    for (const std::uint32_t v : plc.triangles[t])
      if (v < plc.vertices.size()) c = vec3::add(c, vec3::scale(plc.vertices[v], 1.0 / 3.0));
  return c;
}

// What the thin rule's elements are like, one across a layer 30 thicknesses wide.
constexpr std::string_view THIN_SHAPE =
    "flat (about 2 degrees, so counted as slivers) but no flatter, one element across it";

// Elements no wider than this many thicknesses of the part they cross keep a usable shape
// (some 10 degrees and more): a round wire or a small sphere, whose faces the curvature
// rule sizes below its thickness, is no flat part.
constexpr double SHAPED_THICKNESSES = 5.0;

// The size triangle t's face takes where it bends (the curvature rule's step, or its
// curved layer's size), when below `upper`; else `upper`.
double bent_size(const Plc& plc, const MeshSizing& sizing, std::span<const sizing::LayerSpot> layers, std::size_t t,
                 double upper) {
  double size = upper;
  if (t < layers.size()) size = std::fmin(size, layers[t].size());
  const double radius = sizing::triangle_bend(plc, t);
  if (std::isfinite(radius))
    size = std::fmin(size, CurvatureRule{CurvatureRule::RELATIVE, 1, sizing.face_curvature_default}.surface_step(radius));
  return size;
}

// The size the faces of thin region `region` take: per boundary triangle its bent size
// under `upper` (the thin rule's), the median by area.
double thin_faces_size(const Plc& plc, const MeshSizing& sizing, std::span<const sizing::LayerSpot> layers,
                       std::uint32_t region, double upper) {
  std::vector<std::pair<double, double>> sized;  // (size, area)
  double total = 0.0;
  for (std::size_t t = 0; t < plc.triangles.size() && t < plc.triangle_regions.size(); ++t) {
    const RegionPair r = plc.triangle_regions[t];
    if ((r.front != region && r.back != region) || r.front == r.back) continue;
    const PlcTriangle& c = plc.triangles[t];
    if (c[0] >= plc.vertices.size() || c[1] >= plc.vertices.size() || c[2] >= plc.vertices.size()) continue;
    const Vec3& a = plc.vertices[c[0]];
    const double area =
        vec3::norm(vec3::cross(vec3::sub(plc.vertices[c[1]], a), vec3::sub(plc.vertices[c[2]], a))) / 2;
    sized.emplace_back(bent_size(plc, sizing, layers, t, upper), area);
    total += area;
  }
  std::sort(sized.begin(), sized.end());
  double below = 0.0;
  for (const auto& [size, area] : sized)
    if ((below += area) >= total / 2) return size;
  return upper;
}

// Elements `times` thicknesses wide across a layer one element thick, in words: "flat
// (about 6 degrees, so counted as slivers)"; some 50 / times degrees (2.4 measured at 30,
// 5.7 at 9, 8.1 at 6.3).
std::string flat_text(double times) {
  const double degrees = std::max(1.0, std::round(50.0 / times));
  return "flat (about " + quellon::text::plain(degrees) + " degrees" + (degrees < 10.0 ? ", so counted as slivers" : "") +
         ")";
}

// The warning about a thin region, or none where its curved faces keep its elements
// shaped: meshed at the thin rule's size, or where its faces bend at the smaller size
// that follows them.
std::optional<std::string> thin_region_text(const sizing::ThinRegion& r, double faces,
                                            std::span<const std::string> labels) {
  const double rule = sizing::THIN_SIZE_PER_THICKNESS * r.thickness;
  const std::string head = region_text(labels, r.region) + " is " + length_text(r.thickness) +
                           " thick against a mesh size of " + length_text(r.size) + ": ";
  const std::string tail = ". Give it a size, or give cells_across, to choose another.";
  if (!(faces < rule * (1 - 1e-9)))
    return head + "it is meshed at " + length_text(rule) + " (" +
           quellon::text::plain(sizing::THIN_SIZE_PER_THICKNESS) + " times its thickness), so that its elements are " +
           std::string(THIN_SHAPE) + tail;
  const double times = faces / r.thickness;
  if (times <= SHAPED_THICKNESSES) return std::nullopt;
  return head + "its curved faces are meshed at " + length_text(faces) + " (" + quellon::text::significant(times, 2) +
         " times its thickness) to follow them, so that its elements are " + flat_text(times) +
         ", one element across it" + tail;
}

// The warning about a thin part: sized by the thin rule, or left at its region's size
// because that would not fit in memory or would take too many flat elements; none
// where its faces bend so that the mesh that follows them (`faces` its size there) keeps
// its elements shaped.
std::optional<std::string> thin_part_text(const sizing::ThinPart& p, double faces, mesher::PartsLeft left,
                                          const Plc& plc, std::span<const std::string> labels) {
  if (faces <= SHAPED_THICKNESSES * p.thickness) return std::nullopt;
  const std::string head = region_text(labels, p.region) + " is " + length_text(p.thickness) + " thick near " +
                           point_text(triangle_centroid(plc, p.triangle)) + " against a mesh size of " +
                           length_text(p.size) + ": ";
  if (left == mesher::PartsLeft::Kept && faces < p.capped() * (1 - 1e-9)) {
    const double times = faces / p.thickness;
    return head + "its curved faces are meshed there at " + length_text(faces) + " (" +
           quellon::text::significant(times, 2) + " times its thickness) to follow them, so that its elements there "
           "are " + flat_text(times) + ", one element across it. Give cells_across to choose another.";
  }
  const std::string rule = length_text(p.capped()) + " (" + quellon::text::plain(sizing::THIN_SIZE_PER_THICKNESS) +
                           " times its thickness)";
  if (left == mesher::PartsLeft::Kept)
    return head + "it is meshed there at " + rule + ", so that its elements there are " + std::string(THIN_SHAPE) +
           ". Give cells_across to choose another.";
  const std::string why = left == mesher::PartsLeft::ForMemory
                              ? "the mesh would not fit in memory"
                              : "the thin parts would take more than " +
                                    quellon::text::plain(mesher::THIN_LAYER_TETS) + " flat tetrahedra";
  return head + "meshed there at " + rule + " " + why +
         ", so it keeps its size and its elements there are flat. Give the part a size that fits "
         "(add_size_points), or draw it thicker.";
}

// The refusal of a thin region whose surface, at the thin rule's size, the volume stage
// cannot recover or fill: it names the region as thin, not as geometry to repair. None
// when the failure lies in no thin region.
std::optional<Error> thin_region_failure(const MeshError& error, const AssembledModel& model,
                                         std::span<const sizing::ThinRegion> thin,
                                         std::span<const std::string> labels) {
  const auto thin_region = [&](std::uint32_t region) -> const sizing::ThinRegion* {
    for (const sizing::ThinRegion& r : thin)
      if (r.region == region) return &r;
    return nullptr;
  };
  const sizing::ThinRegion* found = nullptr;
  Vec3 at{};
  if (const auto* stuck = std::get_if<MeshError::RegionNotFilled>(&error.value)) {
    found = thin_region(stuck->region);
    at = stuck->failure.at;
  } else if (const auto* surface = std::get_if<MeshError::Surface>(&error.value)) {
    if (const auto* missing = std::get_if<SurfaceError::RegionsMissEdges>(&surface->error.value))
      for (const Near& spot : missing->spots) {
        // A face with an edge below the mesh size is a sliver of the drawing, not thinness.
        if (spot.face >= model.brep.faces.size() || spot.shortest < spot.size || std::isnan(spot.shortest)) continue;
        const RegionPair pair = model.brep.faces[spot.face].regions;
        for (const std::uint32_t region : {pair.front, pair.back})
          if (const sizing::ThinRegion* r = region != 0 ? thin_region(region) : nullptr; r && !found) {
            found = r;
            at = spot.at;
          }
      }
  }
  if (!found) return std::nullopt;
  return Error::runtime("cannot mesh: " + region_text(labels, found->region) + " is " + length_text(found->thickness) +
                        " thick against a mesh size of " + length_text(found->size) + ", and meshed at " +
                        length_text(sizing::THIN_SIZE_PER_THICKNESS * found->thickness) + " (" +
                        quellon::text::plain(sizing::THIN_SIZE_PER_THICKNESS) +
                        " times its thickness) its elements cannot fill it " + near_text(at) +
                        ": the region is too thin there for elements of its own. Draw it as a sheet, or draw it "
                        "thicker.");
}

// Tetrahedra flatter than this (degrees) are named in the sliver warning even in a
// region whose thinness warning already said its elements are flat.
constexpr double FLAT_WARN_DEG = 1.0;
// Places named in that warning.
constexpr std::size_t FLAT_PLACES = 3;
// Slivers no flatter than FLAT_WARN_DEG are said only when they are at least this share
// of the kept tetrahedra: a few among thousands are what any Delaunay mesh keeps, and
// a warning for them would stop every call run with warnings as errors.
constexpr double SLIVER_WARN_SHARE = 0.01;

// The warning about slivers (tetrahedra flatter than SLIVER_DEG) outside the regions
// left out (the solver mesh has none of theirs) and, but for those flatter than
// FLAT_WARN_DEG, outside the regions `explained` (whose thinness warning said their
// elements are flat), when one is flatter than FLAT_WARN_DEG or they are at least
// SLIVER_WARN_SHARE of the kept tetrahedra: how many of them, the flattest, up to FLAT_PLACES
// places apart from each other (each farther than four longest edges of its
// tetrahedron from those named before) and the box of all their centroids; none when
// there are none.
std::optional<std::string> flat_tets_text(const VolumeMesh& mesh, const MeshQuality& quality,
                                          std::span<const std::string> labels, std::span<const std::uint32_t> left_out,
                                          std::span<const std::uint32_t> explained) {
  struct Flat {
    double angle;
    std::uint64_t tet;
  };
  const auto among = [&](std::span<const std::uint32_t> regions, std::uint64_t t) {
    return t < mesh.tet_regions.size() && std::find(regions.begin(), regions.end(), mesh.tet_regions[t]) != regions.end();
  };
  std::uint64_t kept = mesh.tets.size();
  if (!left_out.empty())
    for (std::uint64_t t = 0; t < mesh.tets.size(); ++t) kept -= among(left_out, t) ? 1 : 0;
  std::vector<Flat> flat;
  for (const std::uint64_t t : quality.slivers) {
    if (among(left_out, t)) continue;
    const auto& c = mesh.tets[t];
    const double angle =
        quality::tet_min_dihedral_deg(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]);
    if (angle < FLAT_WARN_DEG || !among(explained, t)) flat.push_back({angle, t});
  }
  if (flat.empty()) return std::nullopt;
  const bool any_flattest = std::any_of(flat.begin(), flat.end(), [](const Flat& f) { return f.angle < FLAT_WARN_DEG; });
  if (!any_flattest && static_cast<double>(flat.size()) < SLIVER_WARN_SHARE * static_cast<double>(kept))
    return std::nullopt;
  std::sort(flat.begin(), flat.end(),
            [](const Flat& a, const Flat& b) { return a.angle < b.angle || (a.angle == b.angle && a.tet < b.tet); });
  struct Place {
    Vec3 at;
    double reach;
    std::uint32_t region;
  };
  std::vector<Place> places;
  constexpr double big = std::numeric_limits<double>::max();
  Vec3 lo{big, big, big}, hi{-big, -big, -big};
  for (const Flat& f : flat) {
    const auto& c = mesh.tets[f.tet];
    Vec3 at{0.0, 0.0, 0.0};
    double longest = 0.0;
    for (int i = 0; i < 4; ++i) {
      at = vec3::add(at, vec3::scale(mesh.points[c[i]], 0.25));
      for (int j = i + 1; j < 4; ++j)
        longest = std::max(longest, vec3::norm(vec3::sub(mesh.points[c[i]], mesh.points[c[j]])));
    }
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], at[k]);
      hi[k] = std::max(hi[k], at[k]);
    }
    const bool apart = std::all_of(places.begin(), places.end(), [&](const Place& p) {
      return vec3::norm(vec3::sub(p.at, at)) > std::max(p.reach, 4.0 * longest);
    });
    if (apart && places.size() < FLAT_PLACES)
      places.push_back({at, 4.0 * longest, f.tet < mesh.tet_regions.size() ? mesh.tet_regions[f.tet] : 0});
  }
  std::string out = std::to_string(flat.size()) + " of the " + std::to_string(kept) + " tetrahedra " +
                    (flat.size() == 1 ? "is a sliver" : "are slivers") + " (flatter than " +
                    quellon::text::plain(mesh_call::SLIVER_DEG) + " degrees), the flattest " +
                    fixed(flat.front().angle, 2) + " deg in " + region_text(labels, places.front().region) +
                    " near " + point_text(places.front().at);
  for (std::size_t i = 1; i < places.size(); ++i)
    out += (i == 1 ? "; others near " : " and ") + point_text(places[i].at) + " in " +
           region_text(labels, places[i].region);
  if (flat.size() > 1) out += "; all within " + point_text(lo) + " to " + point_text(hi);
  return out +
         ": the model there is thinner than its mesh size, or its faces meet at a grazing angle. Give the part there "
         "a smaller size (add_size_points), or draw it thicker.";
}

// For a face whose triangles kept splitting across a part much thinner than its size:
// the part's thickness there (the thinner side of the complex triangle whose centroid
// lies nearest the place) and the maxh that follows it, twice that, in the caller's
// units; none for other errors or where the part is no thinner than the size.
std::optional<std::string> thin_spot_text(const MeshError& error, const AssembledModel& model, double size_scale) {
  const auto* surface = std::get_if<MeshError::Surface>(&error.value);
  if (!surface) return std::nullopt;
  const auto* curved = std::get_if<SurfaceError::CurvedBeyondChart>(&surface->error.value);
  if (!curved || !curved->at) return std::nullopt;
  const Plc& plc = model.plc;
  const std::vector<brep::SideThickness>& sides = model.side_thickness();
  double nearest = std::numeric_limits<double>::infinity();
  double thickness = std::numeric_limits<double>::infinity();
  for (std::size_t t = 0; t < plc.triangles.size() && t < sides.size(); ++t) {
    Vec3 centroid{0.0, 0.0, 0.0};
    for (const std::uint32_t v : plc.triangles[t]) centroid = vec3::add(centroid, vec3::scale(plc.vertices[v], 1.0 / 3.0));
    const Vec3 off = vec3::sub(centroid, *curved->at);
    const double d = vec3::dot(off, off);
    if (d < nearest) {
      nearest = d;
      thickness = std::min(sides[t].front, sides[t].back);
    }
  }
  if (!(thickness > 0.0) || !(thickness < curved->size)) return std::nullopt;
  return " The part there is " + length_text(thickness / size_scale) + " thick: mesh with maxh=" +
         quellon::text::significant(2.0 * thickness / size_scale, 2) + " (twice that), or give the part that size.";
}

// The share of its drawn volume a region's mesh may miss through the chords of its
// curved faces before it is said.
constexpr double CHORD_VOLUME_SHARE = 0.01;
// The suggested maxh is this share of the chord length the sag's h² law asks for: the
// faces' edges run up to some 1.5 times the size they are given.
constexpr double CHORD_SIZE_MARGIN = 0.6;

// The warnings about regions (but those left out) whose mesh misses more than
// CHORD_VOLUME_SHARE of their drawn volume through the chords of their curved faces:
// the share and the maxh that brings it within (the chords' sag scales with the square
// of their length), lengths in the caller's units (over `size_scale`).
std::vector<std::string> chord_volume_texts(std::span<const ChordVolume> chords, std::span<const std::string> labels,
                                            std::span<const std::uint32_t> left_out, double size_scale) {
  std::vector<std::string> out;
  for (const ChordVolume& c : chords) {
    if (std::find(left_out.begin(), left_out.end(), c.region) != left_out.end()) continue;
    const double drawn = c.meshed + c.lost;
    if (!(drawn > 0.0) || !(c.chord > 0.0)) continue;
    const double share = c.lost / drawn;
    if (!(std::fabs(share) > CHORD_VOLUME_SHARE)) continue;
    const double size = CHORD_SIZE_MARGIN * c.chord * std::sqrt(CHORD_VOLUME_SHARE / std::fabs(share)) / size_scale;
    out.push_back("the mesh of " + region_text(labels, c.region) + " holds " + fixed(100.0 * std::fabs(share), 2) +
                  " % " + (share > 0.0 ? "less" : "more") + " volume than drawn: the chords of its curved faces " +
                  (share > 0.0 ? "cut inside them" : "bulge out of them") + ", some " + length_text(c.chord / size_scale) +
                  " long. Mesh with maxh=" + quellon::text::significant(size, 2) +
                  " (or give its curved faces that size) to keep it within 1 %.");
  }
  return out;
}

// The warning about a count target the mesh misses by TARGET_TOLERANCE or more (its
// tetrahedra outside the regions left out): how many it has, how many were asked for
// and by what share it missed; none without a target or within it.
std::optional<std::string> target_missed_text(const VolumeMesh& mesh, std::optional<std::uint64_t> target,
                                              std::span<const std::uint32_t> left_out) {
  if (!target || *target == 0) return std::nullopt;
  std::uint64_t kept = 0;
  for (std::size_t t = 0; t < mesh.tets.size(); ++t)
    if (t >= mesh.tet_regions.size() ||
        std::find(left_out.begin(), left_out.end(), mesh.tet_regions[t]) == left_out.end())
      ++kept;
  const double ratio = static_cast<double>(kept) / static_cast<double>(*target);
  // Within the share itself (188 of 200 is 6 %, not a rounding above it) is no miss.
  if (std::abs(ratio - 1.0) <= TARGET_TOLERANCE * (1.0 + 1e-9)) return std::nullopt;
  const double share = std::round(100.0 * std::abs(ratio - 1.0));
  return "the mesh has " + std::to_string(kept) + " tetrahedra against target_elements=" + std::to_string(*target) +
         " (" + quellon::text::plain(share) + " % " + (ratio < 1.0 ? "fewer" : "more") +
         "): scaling every size did not bring the count closer, as the sizes that thin layers, curved faces and "
         "small features need fix much of it. Give maxh or cells_across instead.";
}

}  // namespace

namespace mesh_call {

std::string error_message(const MeshError& error, const AssembledModel& model,
                          std::span<const std::string> region_labels) {
  const MeshedModelView view = meshed_model_view(model);
  return error.message(view.view(model, region_labels));
}

quellon::Result<std::vector<PeriodicPair>> match_faces(std::span<const TopoFace> faces,
                                                       std::span<const std::uint32_t> side_a,
                                                       std::span<const std::uint32_t> side_b, const Vec3& offset) {
  // The tolerances follow the model's own extent: a floor of 1 would accept faces a
  // micrometre apart in a model of 100 micrometres.
  Vec3 lo;
  Vec3 hi;
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  for (const TopoFace& f : faces)
    for (std::size_t k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], f.centroid[k]);
      hi[k] = std::max(hi[k], f.centroid[k]);
    }
  double extent = 1e-300;
  if (!faces.empty()) extent = std::max({extent, hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  const double tol = 1e-6 * extent;

  std::vector<PeriodicPair> pairs;
  pairs.reserve(side_a.size());
  for (const std::uint32_t a : side_a) {
    std::uint32_t best = side_b.front();
    double best_measure = std::numeric_limits<double>::infinity();
    for (const std::uint32_t b : side_b) {
      const double measure = KernelModel::periodic_distance(faces, offset, extent, a, b);
      if (measure < best_measure) {
        best_measure = measure;
        best = b;
      }
    }
    const TopoFace& fa = faces[a];
    const TopoFace& fb = faces[best];
    const double gap = vec3::norm(vec3::sub(vec3::add(fa.centroid, offset), fb.centroid));
    if (!(gap <= tol) || !(std::abs(fa.area - fb.area) <= tol * extent))
      return quellon::fail(Error::runtime("face " + std::to_string(a) + " has no image among the slave faces"));
    pairs.push_back({offset, a, best});
  }
  std::vector<std::uint32_t> slaves;
  slaves.reserve(pairs.size());
  for (const PeriodicPair& p : pairs) slaves.push_back(p.slave);
  std::sort(slaves.begin(), slaves.end());
  slaves.erase(std::unique(slaves.begin(), slaves.end()), slaves.end());
  if (slaves.size() != side_b.size())
    return quellon::fail(Error::runtime("the slave selection has faces that are no image of a master face"));
  return pairs;
}

quellon::Result<std::vector<PeriodicPair>> periodic_face_pairs(const KernelModel& model,
                                                               std::span<const PeriodicFaces> resolved) {
  constexpr std::uint8_t FACE_FILTER_KIND = 1;
  std::vector<PeriodicPair> out;
  const auto add_pairs = [&](std::span<const std::uint32_t> side_a, std::span<const std::uint32_t> side_b,
                             const Vec3& offset) -> quellon::Status {
    if (side_a.empty() || side_b.empty())
      return quellon::fail(Error::runtime("a periodic selection matches no face"));
    auto topology = Topology::build(model);
    if (!topology) return quellon::fail(std::move(topology).error());
    const std::size_t face_count = (*topology)->faces.size();
    for (const auto side : {side_a, side_b})
      for (const std::uint32_t f : side) QUELLON_ASSERT(f < face_count, "a periodic side names a face past the list");
    auto pairs = match_faces((*topology)->faces, side_a, side_b, offset);
    if (!pairs) return quellon::fail(std::move(pairs).error());
    out.insert(out.end(), pairs->begin(), pairs->end());
    return {};
  };
  for (const PeriodicRequest& request : model.periodic_pairs) {
    if (request.side_a.kind != FACE_FILTER_KIND || request.side_b.kind != FACE_FILTER_KIND)
      return quellon::fail(Error::runtime("periodic takes two face selections (surf scopes)"));
    auto side_a = Topology::select(model, request.side_a);
    if (!side_a) return quellon::fail(std::move(side_a).error());
    auto side_b = Topology::select(model, request.side_b);
    if (!side_b) return quellon::fail(std::move(side_b).error());
    QUELLON_TRY_STATUS(add_pairs(*side_a, *side_b, request.offset));
  }
  for (const PeriodicFaces& pair : resolved) QUELLON_TRY_STATUS(add_pairs(pair.side_a, pair.side_b, pair.offset));
  // The mesher copies a slave's mesh from its master (the last pair naming the slave
  // wins); a chain of copies that returns to its start leaves nothing to copy from.
  std::map<std::uint32_t, std::uint32_t> master_of;
  for (const PeriodicPair& p : out) master_of[p.slave] = p.master;
  for (const auto& [slave, first_master] : master_of) {
    std::uint32_t at = first_master;
    for (std::size_t hops = 0; hops <= master_of.size(); ++hops) {
      if (at == slave)
        return quellon::fail(Error::runtime("face " + std::to_string(slave) + " is its own periodic image"));
      const auto next = master_of.find(at);
      if (next == master_of.end()) break;
      at = next->second;
    }
  }
  return out;
}

std::vector<SizePoint> round_size_points(std::span<const SizePoint> existing, std::span<const SizePoint> slivers) {
  std::vector<SizePoint> out(slivers.begin(), slivers.end());
  if (existing.empty() || slivers.empty()) return out;

  // Each existing point q sits in every cell its reach (radius 2 h_q) overlaps; a sliver
  // point p then meets in the cells of its own reach every q it reaches or that reaches
  // it. Reaches too wide for the grid are scanned plainly.
  std::vector<double> hs;
  hs.reserve(slivers.size());
  for (const SizePoint& p : slivers)
    if (std::isfinite(p.h) && p.h > 0.0) hs.push_back(p.h);
  double cell = 1.0;
  if (!hs.empty()) {
    std::nth_element(hs.begin(), hs.begin() + static_cast<std::ptrdiff_t>(hs.size() / 2), hs.end());
    cell = 4.0 * hs[hs.size() / 2];
  }
  PointGrid3<std::uint32_t> grid(existing.front().at, cell);
  std::vector<std::uint32_t> wide;
  for (std::uint32_t i = 0; i < existing.size(); ++i) {
    const SizePoint& q = existing[i];
    if (round_box_cells(grid, q.at, 2.0 * q.h)) {
      const double r = 2.0 * q.h;
      grid.insert_box(i, {q.at[0] - r, q.at[1] - r, q.at[2] - r}, {q.at[0] + r, q.at[1] + r, q.at[2] + r});
    } else {
      wide.push_back(i);
    }
  }

  for (SizePoint& p : out) {
    double m = std::numeric_limits<double>::infinity();
    bool found = false;
    const auto consider = [&](std::uint32_t i) {
      if (round_neighbour(p, existing[i])) {
        found = true;
        m = std::min(m, existing[i].h);
      }
    };
    if (const auto cells = round_box_cells(grid, p.at, 2.0 * p.h)) {
      const auto& [lo, hi] = *cells;
      for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
        for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
          for (std::int64_t z = lo[2]; z <= hi[2]; ++z)
            for (const std::uint32_t i : grid.values_in({x, y, z})) consider(i);
      for (const std::uint32_t i : wide) consider(i);
    } else {
      for (std::uint32_t i = 0; i < existing.size(); ++i) consider(i);
    }
    if (found) p.h = std::min(p.h, 0.5 * m);
  }
  return out;
}

quellon::Result<MeshOutput> run(const KernelModel& model, double size_scale, const MeshOptions& options,
                                const VolumeMesher& mesher, std::span<const PeriodicFaces> periodic) {
  const log::Instant session_start = log::Clock::now();
  log::begin();
  const log::Instant assemble_start = log::Clock::now();
  auto built = model.brep();
  if (!built) return quellon::fail(std::move(built).error());
  std::shared_ptr<const AssembledModel> assembled = *built;
  log::timing("assemble.total", call_seconds_since(assemble_start));
  if (std::optional<Error> lost = lost_solid({model.objects, model.ids, model.sheets}, assembled->plc,
                                             options.region_labels))
    return quellon::fail(std::move(*lost));
  if (std::optional<Error> below = mesher::below_resolution(assembled->plc, options.region_labels))
    return quellon::fail(std::move(*below));

  auto pairs = periodic_face_pairs(model, periodic);
  if (!pairs) return quellon::fail(std::move(pairs).error());

  const auto scaled = [size_scale](const std::optional<double>& v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return *v * size_scale;
  };
  SizingOverrides overrides{scaled(options.maxh),   options.grading,         options.edge_curvature_default,
                            options.face_curvature_default, scaled(options.limit_1), scaled(options.limit_2),
                            scaled(options.limit_3)};
  auto built_sizing = MeshSizing::from_model(model, overrides);
  if (!built_sizing) return quellon::fail(std::move(built_sizing).error());
  MeshSizing sizing = std::move(built_sizing).value();
  sizing.periodic_pairs = std::move(pairs).value();
  sizing.volume_limit = options.volume_limit;
  sizing.thickness_coefficient = options.thickness_coefficient.value_or(0.0);
  sizing.setting_1 = options.fixed_length * size_scale;
  sizing.cells_across = options.cells_across.value_or(0.0);
  sizing.sizing_mode = options.sizing_mode.value_or(1);
  const log::Instant thickness_start = log::Clock::now();
  const std::vector<brep::SideThickness>& sides = assembled->side_thickness();
  log::timing("mesher.thickness", call_seconds_since(thickness_start));
  const std::vector<sizing::ThinRegion> thin = sizing::thin_regions(sizing, assembled->plc, sides);
  const std::vector<sizing::LayerSpot> layers = sizing::layer_spots(assembled->plc, sides);
  // The regions a thinness warning said are meshed in flat elements.
  std::vector<std::uint32_t> flat_said;
  for (const sizing::ThinRegion& r : thin) {
    const double faces = thin_faces_size(assembled->plc, sizing, layers, r.region,
                                         sizing::THIN_SIZE_PER_THICKNESS * r.thickness);
    if (std::optional<std::string> text = thin_region_text(r, faces, options.region_labels)) {
      log::record(log::Level::Warn, THIN_STAGE, std::move(*text));
      flat_said.push_back(r.region);
    }
  }
  // Thin parts, and a refusal that names the thin regions when the mesh cannot fit in
  // memory or their flat layers would take too long, before anything is meshed (the
  // block driver keeps the same parts).
  {
    const MeshSizing completed = sizing::apply_cells_across(sizing, assembled->plc, sides);
    const std::vector<sizing::ThinPart> found = sizing::thin_parts(completed, assembled->plc, sides);
    auto fitted = mesher::fit_mesh(assembled->plc, completed, thin, found, options.region_labels, layers);
    if (!fitted) return quellon::fail(std::move(fitted).error());
    for (const sizing::ThinPart& p : thinnest_per_region(found)) {
      const double faces = bent_size(assembled->plc, completed, layers, p.triangle, p.capped());
      if (std::optional<std::string> text =
              thin_part_text(p, faces, fitted->left, assembled->plc, options.region_labels)) {
        log::record(log::Level::Warn, THIN_STAGE, std::move(*text));
        flat_said.push_back(p.region);
      }
    }
  }

  const log::Instant mesh_start = log::Clock::now();
  std::optional<VolumeMesh> result;
  std::optional<Error> failure;
  try {
    auto first = mesh_volume(*assembled, sizing, options.target_elements, mesher, options.left_out_regions);
    if (!first) {
      if (std::optional<Error> refused = thin_region_failure(first.error(), *assembled, thin, options.region_labels))
        return quellon::fail(std::move(*refused));
      Error text = mesh_error_text(first.error(), *assembled, options.region_labels);
      if (std::optional<std::string> spot = thin_spot_text(first.error(), *assembled, size_scale))
        text.message += *spot;
      return quellon::fail(std::move(text));
    }
    VolumeMesh best = std::move(first->mesh);

    if (options.min_angle_deg && *options.min_angle_deg > 0.0) {
      const double min_angle = *options.min_angle_deg;
      const std::string angle_text = quellon::text::plain(min_angle);
      WorstTet best_worst;
      std::vector<SizePoint> current = collect_sliver_size_points(best.tets, best.points, min_angle, best_worst);
      std::size_t best_count = current.size();
      MeshSizing working = sizing;
      int misses = 0;
      for (int round = 1; !current.empty() && round <= MAX_MIN_ANGLE_ROUNDS; ++round) {
        std::vector<SizePoint> added = round_size_points(working.size_points, current);
        working.size_points.insert(working.size_points.end(), added.begin(), added.end());
        auto next = mesh_volume(*assembled, working, options.target_elements, mesher, options.left_out_regions);
        if (!next) {
          log::record_min_angle(log::Level::Info, "round " + std::to_string(round) +
                                                      " failed: the sizes there are finer than the geometry allows");
          break;
        }
        WorstTet worst;
        current = collect_sliver_size_points(next->mesh.tets, next->mesh.points, min_angle, worst);
        log::record_min_angle(log::Level::Info, "round " + std::to_string(round) + ": " +
                                                    std::to_string(current.size()) + " tets below " + angle_text +
                                                    " deg, smallest " + fixed(worst.angle, 2));
        const bool better =
            current.size() < best_count || (current.size() == best_count && worst.angle > best_worst.angle);
        if (better) {
          best = std::move(next->mesh);
          best_count = current.size();
          best_worst = worst;
          misses = 0;
        } else {
          if (misses == 1) break;
          misses = 1;
        }
      }
      if (best_count > 0)
        log::record_min_angle(log::Level::Warn,
                              std::to_string(best_count) + " tets stay below " + angle_text + " deg, the smallest " +
                                  fixed(best_worst.angle, 2) + " deg at (" + fixed(best_worst.centroid[0], 6) + ", " +
                                  fixed(best_worst.centroid[1], 6) + ", " + fixed(best_worst.centroid[2], 6) + ")");
    }
    result = std::move(best);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const quellon::cancel::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    const std::string what = e.what();
    // The pool could not start a worker thread: under an address-space limit its stack
    // did not fit, which is memory run out, not a fault of the mesher.
    if (what.starts_with("pthread_create has failed"))
      throw quellon::memory::OutOfMemory(
          quellon::memory::run_exhausted_text("mesh (a worker thread could not start: " + what + ")", 0));
    failure = Error::runtime("cannot mesh: the mesher failed inside (" + (what.empty() ? std::string("panic") : what) +
                             "), an internal error; please report it with the input");
  } catch (...) {
    failure = Error::runtime(
        "cannot mesh: the mesher failed inside (panic), an internal error; please report it with the input");
  }
  if (failure) return quellon::fail(std::move(*failure));

  VolumeMesh mesh = std::move(*result);
  log::timing("mesh.total", call_seconds_since(mesh_start));
  MeshQuality quality = quality::report(mesh);
  if (std::optional<Error> thin = thin_parts_error(mesh, quality, assembled->plc, options.region_labels))
    return quellon::fail(std::move(*thin));
  if (std::optional<std::string> flat =
          flat_tets_text(mesh, quality, options.region_labels, options.left_out_regions, flat_said))
    log::record(log::Level::Warn, SLIVER_STAGE, std::move(*flat));
  for (std::string& text : chord_volume_texts(chord_volumes(mesh, assembled->brep, quality.regions),
                                               options.region_labels, options.left_out_regions, size_scale))
    log::record(log::Level::Warn, THIN_STAGE, std::move(text));
  if (std::optional<std::string> missed = target_missed_text(mesh, options.target_elements, options.left_out_regions))
    log::record(log::Level::Warn, COUNT_STAGE, std::move(*missed));
  const std::uint64_t sliver_count = quality.slivers.size();
  log::metric("mesh.tets", static_cast<double>(quality.tets));
  log::metric("mesh.points", static_cast<double>(mesh.points.size()));
  log::metric("mesh.min_dihedral_deg", quality.min_dihedral_deg);
  log::metric("mesh.max_radius_edge", quality.max_radius_edge);
  log::metric("mesh.longest_edge", quality.longest_edge);
  log::metric("mesh.slivers", static_cast<double>(sliver_count));

  log::record(log::Level::Info, "metrics",
              "tets " + std::to_string(quality.tets) + "  points " + std::to_string(mesh.points.size()));
  log::record(log::Level::Info, "metrics",
              "min-dihedral " + (quality.tets == 0 ? std::string("none") : fixed(quality.min_dihedral_deg, 1) + " deg") +
                  "   max-radius-edge " +
                  fixed(quality.max_radius_edge, 2) + "   longest-edge " + fixed(quality.longest_edge, 4));
  const double share =
      quality.tets == 0 ? 0.0 : 100.0 * static_cast<double>(sliver_count) / static_cast<double>(quality.tets);
  log::record(sliver_count > 0 ? log::Level::Warn : log::Level::Info, "metrics",
              "slivers " + std::to_string(sliver_count) + " / " + std::to_string(quality.tets) + " (" +
                  fixed(share, 2) + "%, below " + fixed(SLIVER_DEG, 0) + " deg)");
  if (sliver_count > 0)
    log::record(log::Level::Warn, "metrics",
                "worst " + fixed(quality.min_dihedral_deg, 1) + " deg in region " +
                    std::to_string(quality.worst_region) + " near (" + fixed(quality.worst_location[0], 4) + ", " +
                    fixed(quality.worst_location[1], 4) + ", " + fixed(quality.worst_location[2], 4) + ")");
  if (quality.regions.size() > 1) {
    std::string line = "regions";
    for (const RegionQuality& r : quality.regions)
      line += "  r" + std::to_string(r.region) + ":" + fixed(r.min_dihedral_deg, 1) + "deg/" + std::to_string(r.tets);
    log::record(log::Level::Info, "metrics", std::move(line));
  }

  auto groups = model.group_table();
  if (!groups) return quellon::fail(std::move(groups).error());
  mesh.quality = quality;
  MeshOutput out{std::move(mesh), std::move(quality), std::move(groups).value(), log::end(session_start),
                 std::move(assembled)};
  return out;
}

quellon::Result<MeshOutput> mesh_with(const KernelModel& model, double size_scale, const MeshOptions& options,
                                      const SceneMesher& mesher, std::span<const PeriodicFaces> periodic) {
  const Scene scene{model.objects, model.ids, model.sheets};
  return run(
      model, size_scale, options,
      [&scene, &mesher](const AssembledModel& assembled, const MeshSizing& sizing) {
        return mesher(scene, assembled, sizing);
      },
      periodic);
}

}  // namespace mesh_call

quellon::Result<MeshOutput> KernelModel::mesh(double size_scale, const MeshOptions& options,
                                              std::span<const PeriodicFaces> periodic) const {
  return mesh_call::mesh_with(
      *this, size_scale, options,
      [](const Scene& scene, const AssembledModel& model, const MeshSizing& sizing) {
        return mesher::mesh_blocks(scene, model, sizing);
      },
      periodic);
}

}  // namespace tessark
