/*
 * Sorts facets, pinned samples, extra points and cut chains into pieces, then turns each piece
 * into a flat chart and a meshing input in that chart's coordinates. assign_to_pieces comes first;
 * its lists are indexed by piece number, like the outlines that build_pieces also takes. Vertices
 * are keyed by tag and index, so a sample has the same key in a boundary run and in the pinned
 * list. A single piece that fails ends build_pieces without a result.
 */
#include "geometry-kernel/tet/surface/atlas/piece_charts.hpp"

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/surface/chart_queries.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark::atlas {

std::vector<Triangle3> facet_corners(std::span<const std::uint32_t> locals, std::span<const Triangle3> corners) {
  std::vector<Triangle3> out;
  out.reserve(locals.size());
  for (std::uint32_t f : locals) out.push_back(corners[f]);
  return out;
}

std::vector<Vec3> facet_centroids(std::span<const Triangle3> corners) {
  std::vector<Vec3> out;
  out.reserve(corners.size());
  for (const Triangle3& t : corners) out.push_back(vec3::div(vec3::add(vec3::add(t[0], t[1]), t[2]), 3.0));
  return out;
}

PieceAssignment assign_to_pieces(const FaceFacets& facets, const Pieces& pieces, const AtlasInput& input,
                                 std::span<const CutChain> chains) {
  const std::size_t n = pieces.directions.size();
  PieceAssignment out;
  out.members.resize(n);
  out.pinned.resize(n);
  out.extra_points.resize(n);
  out.chains.resize(n);
  // Facets are visited in ascending order, so each member list is ascending, and facet_corners
  // passes that order on to the chart.
  for (std::uint32_t f = 0; f < pieces.piece_of.size(); ++f) out.members.at(pieces.piece_of[f]).push_back(f);

  const std::vector<Vec3> centroids = facet_centroids(facets.corners);
  const PointGrid3<> grid = PointGrid3<>::from_points(centroids);
  // Centroid i belongs to local facet i, so the facet found indexes piece_of directly.
  auto piece_near = [&](const Vec3& p) -> std::size_t {
    const std::optional<std::uint64_t> f = nearest_facet(grid, p, facets.corners, p);
    return f ? pieces.piece_of.at(*f) : 0;
  };
  for (std::uint32_t s : input.pinned) out.pinned.at(piece_near(input.samples[s])).push_back(s);
  for (const Vec3& p : input.extra_points) out.extra_points.at(piece_near(p)).push_back(p);
  for (std::size_t k = 0; k < chains.size(); ++k) {
    out.chains.at(chains[k].piece_a).push_back(k);
    // A chain with the same piece on both sides is listed once; otherwise build_pieces would add
    // its path twice.
    if (chains[k].piece_b != chains[k].piece_a) out.chains.at(chains[k].piece_b).push_back(k);
  }
  return out;
}

namespace {

// A two-sample boundary path per pair, at the samples' chart coordinates.
void add_sample_pairs(FaceInput& input, const AtlasChart& chart, std::span<const Vec3> samples,
                      std::span<const SamplePair> pairs) {
  for (const SamplePair& pair : pairs) {
    // Each pair is a path of its own; neighbouring pairs carry the same key for their common
    // sample, and that key is what ties them together.
    const BoundarySample ends[2] = {{{0, pair[0]}, chart.chart_point(samples[pair[0]])},
                                    {{0, pair[1]}, chart.chart_point(samples[pair[1]])}};
    surface::add_boundary_path(input, ends);
  }
}

}  // namespace

quellon::Result<std::vector<AtlasPiece>, AtlasError> build_pieces(const FaceFacets& facets, const Pieces& pieces,
                                                                  const AtlasInput& input,
                                                                  const PieceAssignment& assignment,
                                                                  const PieceOutlines& outlines,
                                                                  std::span<const CutChain> chains,
                                                                  std::span<const Vec3> atlas_points) {
  const Surface& surface = input.model.face_surface(input.face);
  std::vector<AtlasPiece> out;
  out.reserve(pieces.directions.size());
  std::vector<BoundarySample> path;
  for (std::size_t i = 0; i < pieces.directions.size(); ++i) {
    std::optional<AtlasChart> chart =
        chart::project_piece(&surface, facet_corners(assignment.members[i], facets.corners), pieces.directions[i]);
    if (!chart) return quellon::fail(AtlasError{std::string("a piece without a chart")});
    FaceInput face_input;
    // Each piece gets the full list, so an index into it means the same point in all pieces.
    face_input.points3.assign(atlas_points.begin(), atlas_points.end());
    // What may form the outline goes in before group_linked: boundary runs, runs shared with a
    // neighbour, and chains. Runs inside the piece follow after the loop check, so they cannot
    // make an open outline pass.
    add_sample_pairs(face_input, *chart, input.samples, outlines.boundary_edges[i]);
    add_sample_pairs(face_input, *chart, input.samples, outlines.shared_inner_edges[i]);
    for (std::size_t k : assignment.chains[i]) {
      path.clear();
      for (const SnapPoint& p : chains[k].points) path.push_back({{p.tag, p.index}, chart->chart_point(p.point)});
      surface::add_boundary_path(face_input, path);
    }
    for (std::uint32_t s : assignment.pinned[i])
      surface::vertex_for_key(face_input, {0, s}, chart->chart_point(input.samples[s]));
    surface::group_linked(face_input);
    if (face_input.loops.empty()) return quellon::fail(AtlasError{std::string("a piece whose outline closes no loop")});
    // Constraints off the loops; the shared runs a second time reuse their vertices.
    add_sample_pairs(face_input, *chart, input.samples, outlines.inner_edges[i]);
    add_sample_pairs(face_input, *chart, input.samples, outlines.shared_inner_edges[i]);
    // The chart is moved only here because the chart_point calls above need it; the extra points
    // are copied, since the assignment is const.
    out.push_back({std::move(face_input), assignment.extra_points[i], std::move(*chart)});
  }
  return out;
}

}  // namespace tessark::atlas
