/*
 * Meshes one B-rep face by choosing a flat parametrization for it, or by remeshing on its facets.
 * mesh_face drives the work: it gathers the boundary samples, the consistently wound facets and
 * the face's side, then asks choose_route for a route. That tries a stereographic chart, an
 * unrolled chart, a single flat chart, the facet remesh and finally an atlas of several pieces. A
 * single chart is refined directly, while atlas pieces are refined one by one and joined.
 * Geometric failures return as SurfaceError; indices out of range hit assertions.
 */
#include "geometry-kernel/tet/surface/face_charting.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/surface/atlas/build.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"
#include "geometry-kernel/tet/surface/remesh/remesh.hpp"
#include "geometry-kernel/tet/surface/unroll.hpp"
#include "geometry-kernel/tet/surface/unroll_build.hpp"

namespace tessark {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Just above cos 60°, so that a pair at exactly 60° counts as apart.
constexpr double COS_60_ABOVE = 0.5000000000000001;
// Used on cosines, so larger means closer: sphere_chart refuses a pole with a facet direction less
// than 15° away.
constexpr double COS_15 = 0.9659258262890683;

// Left unnormalised on purpose: its length is twice the facet's area, so sums of it weight facets
// by area and a degenerate facet adds nothing.
Vec3 facet_cross(const Triangle3& t) { return vec3::cross(vec3::sub(t[1], t[0]), vec3::sub(t[2], t[0])); }

// The atlas's failure texts, kept as the static texts a SurfaceError holds.
constexpr std::string_view ATLAS_TEXTS[] = {"no facets", "an outline without facets",
                                            "a piece whose outline closes no loop", "a piece without a chart"};

// Returns the matching table entry and not a view of the message, whose storage ends with the
// atlas error. A new failure text in the atlas builder needs an entry in the table, or it ends in
// the internal error below.
std::string_view atlas_text(const std::string& message) {
  for (std::string_view text : ATLAS_TEXTS)
    if (message == text) return text;
  quellon::internal_error(fmt::format("unknown atlas failure: {}", message));
}

// A surface the unrolled chart refers to without owning it: the model outlives the call.
std::shared_ptr<const Surface> borrowed(const Surface& surface) {
  // The aliasing constructor with an empty owner gives a pointer that counts no references and
  // deletes nothing, so a chart holding it must be gone before the model is.
  return std::shared_ptr<const Surface>(std::shared_ptr<const Surface>(), &surface);
}

// The unrolled chart of the face and its meshing input, when its kind unrolls.
std::optional<ChartedFace> unrolled(const FaceMeshing& job, const FaceBoundary& boundary, const Surface& surface,
                                    double h) {
  // Only a tube needs frames along its path; the other kinds pass an empty optional. Failure at
  // any of the three steps, frames, chart or input, gives none, and choose_route goes on to the
  // flat chart.
  std::optional<TubeFrames> frames;
  if (const auto* tube = std::get_if<Surface::Tube>(&surface.value)) {
    frames = unroll::tube_frames(tube->path);
    if (!frames) return std::nullopt;
  }
  std::optional<UnrollChart> chart = unroll::create(borrowed(surface), std::move(frames));
  if (!chart) return std::nullopt;
  std::optional<FaceInput> input =
      unroll::build(*chart, job.samples, boundary.loops, boundary.paths, job.vertices, job.field, h);
  if (!input) return std::nullopt;
  return ChartedFace{std::move(*chart), std::move(*input)};
}

// Writes the boundary into a chart's meshing input: loops, then paths, then the B-rep
// vertices, every sample keyed (0, sample id) at its chart point.
FaceInput boundary_input(const FaceMeshing& job, const FaceBoundary& boundary, const FaceChart& chart) {
  FaceInput input;
  std::vector<BoundarySample> run;
  // The returned span views the shared buffer run, which the next call clears, so each result has
  // to be consumed before collect is called again.
  auto collect = [&](std::span<const std::uint32_t> ids) {
    run.clear();
    for (std::uint32_t id : ids) {
      QUELLON_ASSERT(id < job.samples.size(), "boundary sample beyond the sample points");
      run.push_back({{0, id}, refine::chart_point(chart, job.samples[id])});
    }
    return std::span<const BoundarySample>(run);
  };
  for (const auto& loop : boundary.loops) surface::add_boundary_loop(input, collect(loop));
  for (const auto& path : boundary.paths) surface::add_boundary_path(input, collect(path));
  for (std::uint32_t v : job.vertices) {
    QUELLON_ASSERT(v < job.samples.size(), "face vertex beyond the sample points");
    surface::vertex_for_key(input, {0, v}, refine::chart_point(chart, job.samples[v]));
  }
  return input;
}

std::optional<StereoChart> sphere_chart_of(const FaceMeshing& job, const FaceBoundary& boundary,
                                           const Surface::Sphere& sphere) {
  const BrepFace& face = job.model.faces[job.face];
  std::vector<Vec3> directions;
  directions.reserve(face.facets.size());
  for (std::uint32_t t : face.facets) {
    QUELLON_ASSERT(t < job.plc.triangles.size(), "facet beyond the complex");
    // A facet whose centroid has no direction from the centre is left out, so directions can be
    // shorter than the facet list and its positions do not match facet indices.
    if (auto d = stereo::centroid_direction(job.plc.vertices, job.plc.triangles, sphere.centre, t)) directions.push_back(*d);
  }
  return stereo::sphere_chart(sphere, directions, boundary.loop_points);
}

// The pieces' meshes as one: the atlas's m shared points once, then each piece's own
// points; keys of a piece's own points (index m and up) and triangle corners shifted.
LocalFaceMesh join_pieces(std::vector<LocalFaceMesh> pieces, std::size_t m) {
  LocalFaceMesh out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    LocalFaceMesh& piece = pieces[i];
    QUELLON_ASSERT(piece.points.size() >= m, "an atlas piece without the shared points");
    // Converts a piece's own point index to its place in the joined list. With m = 10, a first
    // piece of 25 points and a second of 18, the second's shift is 25 - 10 = 15, and its point 10
    // lands at index 25. It has to be taken before the points are appended.
    const std::size_t shift = i == 0 ? 0 : out.points.size() - m;
    // Triangle corners index the keys, not the points, so they move by the number of keys already
    // joined. Like the shift, this is read before the lists grow.
    const std::uint64_t key_base = out.keys.size();
    out.points.insert(out.points.end(), piece.points.begin() + static_cast<std::ptrdiff_t>(i == 0 ? 0 : m),
                      piece.points.end());
    for (LocalKey k : piece.keys) {
      // Keys whose first part is not 1, such as the (0, sample id) keys of the boundary, stay as
      // they are, and so do indices below m. The same shared point therefore has an identical key
      // in each piece that uses it.
      if (k[0] == 1 && k[1] >= m) k[1] = static_cast<std::uint32_t>(k[1] + shift);
      out.keys.push_back(k);
    }
    for (auto t : piece.triangles) {
      for (std::uint64_t& c : t) c += key_base;
      out.triangles.push_back(t);
    }
  }
  return out;
}

}  // namespace

namespace surface {

// Splits the face's co-edge uses into closed loops and loose paths, both as sample ids.
// loop_points runs parallel to loops, and path_edges to paths; code that adds to one must add to
// the other.
FaceBoundary face_boundary(const FaceMeshing& job) {
  QUELLON_ASSERT(job.face < job.model.faces.size(), "face index beyond the B-rep's faces");
  const BrepFace& face = job.model.faces[job.face];
  auto samples_of = [&](std::uint32_t use) -> const std::vector<std::uint32_t>& {
    QUELLON_ASSERT(use < job.model.coedges.size(), "edge use beyond the B-rep's co-edges");
    const std::uint32_t edge = job.model.coedges[use].edge;
    // The check for an empty list also protects the end() - 1 and rend() - 1 below.
    QUELLON_ASSERT(edge < job.edge_samples.size() && !job.edge_samples[edge].empty(), "edge without samples");
    return job.edge_samples[edge];
  };
  FaceBoundary out;
  std::vector<std::uint32_t> loop_uses;
  for (const auto& loop : face.loops) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t use : loop) {
      const std::vector<std::uint32_t>& s = samples_of(use);
      // The low bit of forward gives the direction. Each use leaves out its last sample, because
      // the next use starts with it: samples 1, 5, 2 forward followed by 3, 7, 2 backward give 1,
      // 5, 2, 7, and the use after that begins with 3. The loop's closing point is thus not
      // repeated.
      if (job.model.coedges[use].forward & 1u)
        ids.insert(ids.end(), s.begin(), s.end() - 1);
      else
        ids.insert(ids.end(), s.rbegin(), s.rend() - 1);
      loop_uses.push_back(use);
    }
    std::vector<Vec3> points;
    for (std::uint32_t id : ids) {
      QUELLON_ASSERT(id < job.samples.size(), "boundary sample beyond the sample points");
      points.push_back(job.samples[id]);
    }
    out.loops.push_back(std::move(ids));
    out.loop_points.push_back(std::move(points));
  }
  // Sorted for the binary search below. Uses are compared, not edges, so a second use of a loop's
  // edge that is on no loop itself still becomes a path.
  std::sort(loop_uses.begin(), loop_uses.end());
  for (std::uint32_t use : job.uses) {
    if (std::binary_search(loop_uses.begin(), loop_uses.end(), use)) continue;
    out.paths.push_back(samples_of(use));
    out.path_edges.push_back(job.model.coedges[use].edge);
  }
  return out;
}

// Tries the cheaper single charts before the facet remesh and the atlas; the order decides the
// result, since the first route that works is returned. The oriented facets must be wound to the
// face's side, as face_facets delivers them.
FaceRoute choose_route(const FaceMeshing& job, const FaceBoundary& boundary, std::span<const Triangle3> oriented,
                       double h) {
  const Surface& surface = job.model.face_surface(job.face);
  const BrepFace& face = job.model.faces[job.face];
  const auto* sphere = std::get_if<Surface::Sphere>(&surface.value);
  // A sphere face without loops has no boundary to chart, and one without facets gives no
  // directions to place the pole. Such a face, or one for which no pole is found, goes on to the
  // projected chart below.
  if (sphere && !face.loops.empty() && !face.facets.empty())
    if (std::optional<StereoChart> chart = sphere_chart_of(job, boundary, *sphere)) {
      FaceInput input = boundary_input(job, boundary, *chart);
      return ChartedFace{std::move(*chart), std::move(input)};
    }
  switch (surface.kind()) {
    case SurfaceKind::Cylinder:
    case SurfaceKind::Cone:
    case SurfaceKind::Torus:
    case SurfaceKind::Extrusion:
    case SurfaceKind::Tube:
      // A kind that can unroll but does not for this face leaves the switch and is treated like
      // any other curved surface.
      if (std::optional<ChartedFace> charted = unrolled(job, boundary, surface, h)) return std::move(*charted);
      break;
    default:
      break;
  }
  std::optional<AtlasChart> flat;
  if (const auto* plane = std::get_if<Surface::Plane>(&surface.value)) {
    flat = chart::plane_chart(*plane);
  } else {
    std::vector<Triangle3> stored;
    stored.reserve(face.facets.size());
    for (std::uint32_t t : face.facets) {
      QUELLON_ASSERT(t < job.plc.triangles.size(), "facet beyond the complex");
      stored.push_back(surface::triangle_points(job.plc.triangles[t], job.plc.vertices));
    }
    flat = chart::projected_chart(&surface, stored);
    // The projection runs along the stored facets; the chart faces the face's side, which
    // refinement reads from its direction.
    Vec3 area{0, 0, 0};
    for (const Triangle3& t : oriented) area = vec3::add(area, facet_cross(t));
    // A negative product means the stored winding faces away from the oriented facets. Both
    // direction fields are written together so that they stay equal.
    if (flat && vec3::dot(flat->direction, area) < 0)
      flat->direction = flat->direction_copy = vec3::scale(flat->direction, -1.0);
  }
  if (flat) {
    FaceChart chart = std::move(*flat);
    FaceInput input = boundary_input(job, boundary, chart);
    return ChartedFace{std::move(chart), std::move(input)};
  }
  const SurfaceKind kind = surface.kind();
  // The remesh is open to these two kinds, and only while the sharp edges stay short against the
  // size of the face. The comparison is strict, so a face without facets, with 0 on both sides,
  // goes to the atlas.
  if ((kind == SurfaceKind::Nurbs || kind == SurfaceKind::Discrete) &&
      crease_length(oriented) < crease_allowance(oriented))
    return RemeshOnFacets{};
  return AtlasOfFace{};
}

// Every route returns one mesh in the same form. The boundary is collected first because the
// context and all the routes read it.
quellon::Result<LocalFaceMesh, SurfaceError> mesh_face(const FaceMeshing& job) {
  const FaceBoundary boundary = face_boundary(job);
  const Surface& surface = job.model.face_surface(job.face);
  const std::string_view kind = kind_name(surface.kind());
  const auto face32 = static_cast<std::uint32_t>(job.face);
  const double h = face_size_cap(job.sizing, job.face);
  const std::uint64_t face_list[] = {job.face};
  const std::vector<Triangle3> oriented = face_facets(face_list, job.plc, job.model);
  const FaceSide side = face_side(oriented, surface);
  // One context serves a single chart, the remesh size and each atlas piece, so the sign and area
  // in it describe the whole face and not the piece being refined.
  FaceContext context{job.samples, &job.segments, &surface, atlas::FaceSize{&job.field, h}, &job.sizing,
                      job.face,    side.sign,     side.area, boundary.loop_points};

  FaceRoute route = choose_route(job, boundary, oriented, h);
  if (auto* charted = std::get_if<ChartedFace>(&route))
    return refine_face(context, charted->chart, std::move(charted->input), job.extra_points);

  if (std::holds_alternative<RemeshOnFacets>(route)) {
    std::vector<std::vector<Vec3>> curves;
    // Full B-rep curves, one for each entry of boundary.paths and in the same order.
    for (std::uint32_t e : boundary.path_edges) curves.push_back(job.model.edges[e].points);
    const remesh::RemeshInput input{oriented,      boundary.loops, boundary.paths, curves,
                                    job.vertices, job.extra_points, job.samples};
    std::optional<Surface> carrier;
    // A discrete surface passes no carrier; a NURBS surface is copied into the optional.
    if (surface.kind() == SurfaceKind::Nurbs) carrier = surface;
    auto remeshed = remesh::remesh_face(input, context.size, carrier);
    if (!remeshed) {
      const remesh::RemeshFailure& f = remeshed.error();
      return quellon::fail(SurfaceError{SurfaceError::CurvedBeyondChart{face32, kind, f.detail, f.at, f.size}});
    }
    return std::move(*remeshed);
  }

  const atlas::AtlasInput input{job.plc,           job.model,         job.face,     job.samples,  boundary.loops,
                                boundary.paths,    boundary.path_edges, job.edge_samples, job.vertices,
                                job.extra_points, context.size};
  auto atlas = atlas::build(input);
  if (!atlas) {
    const atlas::AtlasError& error = atlas.error();
    // Two kinds of failure part here. A refinement request is turned into EdgeSamplesNeeded, which
    // names the edges and places where more samples are wanted; anything else is reported as a
    // face that cannot be charted.
    if (!error.is_refine())
      return quellon::fail(SurfaceError{SurfaceError::CurvedBeyondChart{face32, kind, atlas_text(error.message()), std::nullopt, 0.0}});
    std::vector<SampleRequest> requests;
    for (const atlas::BoundaryRefinement& r : error.refine()) requests.push_back({r.edge, r.at});
    return quellon::fail(SurfaceError{SurfaceError::EdgeSamplesNeeded{std::move(requests)}});
  }
  log::record(log::Level::Debug, "surface.atlas", fmt::format("face {} ({}): {} pieces", job.face, kind, atlas->pieces.size()));
  std::vector<LocalFaceMesh> meshes;
  for (atlas::AtlasPiece& piece : atlas->pieces) {
    const FaceChart chart = std::move(piece.chart);
    // The extra points come from the piece and not from the job, whose own went into atlas::build
    // with the input.
    auto refined = refine_face(context, chart, std::move(piece.input), piece.points);
    // The first piece that fails ends the face, and the meshes finished before it are dropped.
    if (!refined) return refined;
    meshes.push_back(std::move(*refined));
  }
  // Relies on each refined piece keeping the atlas's shared points at the front of its list, which
  // join_pieces can check by size alone.
  return join_pieces(std::move(meshes), atlas->points.size());
}

Triangle3 triangle_points(const PlcTriangle& t, std::span<const Vec3> points) {
  Triangle3 out;
  for (int k = 0; k < 3; ++k) {
    QUELLON_ASSERT(t[k] < points.size(), "triangle corner beyond the point list");
    out[k] = points[t[k]];
  }
  return out;
}

std::vector<Triangle3> face_facets(std::span<const std::uint64_t> faces, const Plc& plc, const BrepModel& model) {
  std::vector<Triangle3> out;
  for (std::uint64_t f : faces) {
    QUELLON_ASSERT(f < model.faces.size(), "face index beyond the B-rep's faces");
    const BrepFace& face = model.faces[f];
    for (std::uint32_t t : face.facets) {
      QUELLON_ASSERT(t < plc.triangles.size() && t < plc.triangle_regions.size(), "facet beyond the complex");
      Triangle3 corners = triangle_points(plc.triangles[t], plc.vertices);
      // Regions that differ from the face's mark a facet stored with the opposite winding. Turning
      // (a, b, c) into (a, c, b) reverses its cross product, so the list that results has one
      // consistent side.
      if (plc.triangle_regions[t] != face.regions) std::swap(corners[1], corners[2]);
      out.push_back(corners);
    }
  }
  return out;
}

// Compares the surface's own normal with the facets: sign is 1 where they agree on the whole and
// -1 where they oppose. The products are area-weighted, so a few badly turned slivers do not
// decide it.
FaceSide face_side(std::span<const Triangle3> oriented, const Surface& surface) {
  FaceSide side;
  double sum = -0.0;
  for (const Triangle3& t : oriented) {
    const Vec3 n = facet_cross(t);
    side.area = vec3::add(side.area, n);
    const Vec3 centroid = vec3::div(vec3::add(vec3::add(t[0], t[1]), t[2]), 3.0);
    sum += vec3::dot(surface.closest_point(centroid).normal, n);
  }
  // The sign bit is read instead of comparing with zero, which separates two cases: no facets
  // leave the start value -0.0 and give -1, while products that cancel to +0.0 give 1. NaN is
  // passed on and not turned into a side.
  side.sign = std::isnan(sum) ? std::numeric_limits<double>::quiet_NaN() : (std::signbit(sum) ? -1.0 : 1.0);
  return side;
}

double face_size_cap(const MeshSizing& sizing, std::uint64_t face) {
  // Infinity is neutral in the minimum, so a face without its own entry gets the general limits.
  // With maxh 2, limit_2 5 and an entry of 0.5 the cap is 0.5. If a face is listed twice, the
  // first entry counts.
  double own = INF;
  const auto it = std::find_if(sizing.face_sizes.begin(), sizing.face_sizes.end(),
                               [&](const auto& entry) { return entry.first == face; });
  if (it != sizing.face_sizes.end()) own = it->second;
  return std::fmin(std::fmin(sizing.maxh, sizing.limit_2), own);
}

// Adds up the edges where neighbouring facets turn by 60° or more, in one pass over the facets.
// For the surface of a unit cube the 12 edges count, as their normals have product 0, and the face
// diagonals do not, as theirs have product 1: the length is 12, against an allowance of about
// 3.46.
double crease_length(std::span<const Triangle3> oriented) {
  absl::flat_hash_map<std::array<double, 6>, Vec3> seen;
  double length = 0.0;
  for (const Triangle3& t : oriented) {
    // A degenerate facet has no normal and is given the z axis, so its edges are still compared
    // and can count as creases.
    const Vec3 n = unroll::unit_direction(facet_cross(t)).value_or(Vec3{0, 0, 1});
    for (int i = 0; i < 3; ++i) {
      const Vec3 &p = t[i], &q = t[(i + 1) % 3];
      // Ordering the ends by coordinates gives both neighbours the same key, although they run
      // along the edge in opposite directions. Facets are matched by exact position, not by vertex
      // index.
      const bool p_first = std::lexicographical_compare(p.begin(), p.end(), q.begin(), q.end());
      const Vec3 &lo = p_first ? p : q, &hi = p_first ? q : p;
      const auto [it, fresh] = seen.try_emplace({lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]}, n);
      // The first facet on an edge just records its normal, so an edge with a single facet adds
      // nothing.
      if (fresh) continue;
      if (vec3::dot(it->second, n) < COS_60_ABOVE) length += vec3::norm(vec3::sub(q, p));
      // A third facet on the same edge is compared with the one before it, not with the first, so
      // there the sum depends on the facet order.
      it->second = n;
    }
  }
  return length;
}

double crease_allowance(std::span<const Triangle3> oriented) {
  Vec3 lo{INF, INF, INF}, hi{-INF, -INF, -INF};
  for (const Triangle3& t : oriented)
    for (const Vec3& p : t)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::fmin(lo[k], p[k]);
        hi[k] = std::fmax(hi[k], p[k]);
      }
  // Without this return the untouched box would give an infinite allowance, and a face without
  // facets would pass the remesh test in choose_route.
  if (oriented.empty()) return 0.0;
  return 2.0 * vec3::norm(vec3::sub(hi, lo));
}

}  // namespace surface

namespace stereo {

// Looks for a projection pole well away from the facets, because the chart stretches without bound
// towards it. Candidates are the point opposite the mean facet direction, then each loop's mean
// direction and its reverse, which suit a pole placed in a hole.
std::optional<StereoChart> sphere_chart(const Surface::Sphere& sphere, std::span<const Vec3> facet_directions,
                                        std::span<const std::vector<Vec3>> loops) {
  std::vector<Vec3> candidates;
  Vec3 sum{0, 0, 0};
  for (const Vec3& d : facet_directions) sum = vec3::add(sum, d);
  // Directions that cancel out, as on a sphere with holes placed evenly, give no such candidate,
  // and the loops have to supply the pole.
  if (const std::optional<Vec3> away = unroll::unit_direction(sum)) candidates.push_back(vec3::scale(*away, -1.0));
  for (const std::vector<Vec3>& loop : loops) {
    Vec3 mean{0, 0, 0};
    for (const Vec3& p : loop) mean = vec3::add(mean, p);
    if (!loop.empty()) mean = vec3::div(mean, static_cast<double>(loop.size()));
    if (const std::optional<Vec3> d = unroll::unit_direction(vec3::sub(mean, sphere.centre))) {
      candidates.push_back(*d);
      candidates.push_back(vec3::scale(*d, -1.0));
    }
  }
  const Vec3* pole = nullptr;
  double pole_nearest = INF;
  for (const Vec3& c : candidates) {
    double nearest = -INF;
    // The largest cosine belongs to the closest facet direction. For facets covering the upper
    // hemisphere the pole is straight down and no cosine exceeds 0, far below the 15° limit.
    for (const Vec3& d : facet_directions) nearest = std::max(nearest, vec3::dot(c, d));
    // The lowest value wins, and a tie keeps the earlier candidate. The pointer refers into
    // candidates, so that vector must not grow from here on.
    if (pole == nullptr || std::strong_order(nearest, pole_nearest) < 0) {
      pole = &c;
      pole_nearest = nearest;
    }
  }
  if (pole == nullptr || pole_nearest > COS_15) return std::nullopt;
  const std::optional<Vec3> u = atlas::frame_axis(*pole);
  if (!u) return std::nullopt;
  // Crossing the pole with u completes a right-handed frame whose third axis is the pole itself.
  return StereoChart{sphere.centre, sphere.radius, *u, vec3::cross(*pole, *u), *pole};
}

}  // namespace stereo

namespace chart {

AtlasChart plane_chart(const Surface::Plane& plane) {
  AtlasChart chart;
  chart.origin = plane.origin;
  chart.u_axis = plane.u;
  chart.v_axis = plane.v;
  chart.direction = chart.direction_copy = plane.normal;
  return chart;
}

// Accepts the facets as one flat chart if they all face roughly the direction of their summed area
// and the projection takes each of them. The direction follows the winding passed in, which
// choose_route corrects afterwards.
std::optional<AtlasChart> projected_chart(const Surface* surface, std::span<const Triangle3> facets) {
  Vec3 sum{0, 0, 0};
  double first_edges = 0.0;
  for (const Triangle3& t : facets) {
    sum = vec3::add(sum, facet_cross(t));
    first_edges += vec3::norm(vec3::sub(t[1], t[0]));
  }
  const std::optional<Vec3> normal = unroll::unit_direction(sum);
  // Also covers an empty list, whose sum is zero, so the division by the facet count below is not
  // reached with 0.
  if (!normal) return std::nullopt;
  for (const Triangle3& t : facets) {
    const std::optional<Vec3> n = unroll::unit_direction(facet_cross(t));
    // A degenerate facet counts as aligned and does not spoil the chart. A facet tilted by 50° has
    // product 0.64 and passes, one at 65° has 0.42 and fails; a NaN product fails too because the
    // comparison is negated.
    if (!((n ? vec3::dot(*n, *normal) : 1.0) >= COS_60_ABOVE)) return std::nullopt;
  }
  atlas::PieceProjection projection(*normal, std::fmax(first_edges / static_cast<double>(facets.size()), 1e-300));
  // One refused facet gives up the whole chart. The angle test judges facets singly and cannot
  // tell when two of them land on the same spot, as the turns of a spiral ramp would.
  for (const Triangle3& t : facets)
    if (!projection.insert_triangle(t)) return std::nullopt;
  return project_piece(surface, std::vector<Triangle3>(facets.begin(), facets.end()), *normal);
}

}  // namespace chart
}  // namespace tessark
