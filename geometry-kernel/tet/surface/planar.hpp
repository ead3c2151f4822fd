#pragma once
// Planar meshing of a face or chart piece: a constrained Delaunay triangulation of the
// chart points and boundary segments, with interior points seeded on a size-adapted
// lattice and relaxed, refined by circumcentres toward triangles with no angle below a
// minimum and a circumradius of at most 0.8 of the local size, then smoothed; only the
// triangles whose centroid lies in the face's region are kept. Boundary points never
// move and boundary segments are never split, so faces sharing an edge keep its
// samples.
#include <cstddef>
#include <vector>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"
#include "geometry-kernel/tet/surface/face_chart.hpp"

namespace tessark {

// The input points in their given order, then the interior points; triangles are
// counter-clockwise index triples into `points`.
struct PlanarMesh {
  std::vector<Point2> points;
  std::vector<Cdt2::Triple> triangles;
};

namespace planar {

// Meshes the chart points and segments (indices into `points`, each pair once) of one
// face. `h` is the seeding lattice's spacing (no seeding unless it is positive and
// finite); `min_angle` in degrees. The stages, in order:
//   seeding: a quadtree over the lattice cells, split while a cell is wider than half
//     the size at its centre; each leaf proposes its corner node (none on the lower or
//     left edge of the box), kept when inside the region and at least half its size
//     from the input points and the seeds before it (leaves by (i, j)); then up to 4
//     passes move each seed to the size-weighted centroid of its Delaunay triangles;
//   clearance: seeds closer than half their size to a segment are dropped;
//   refinement: up to 12 passes, each retriangulating from scratch and proposing the
//     circumcentre of every region triangle with an angle below min_angle or a
//     circumradius above 0.8 of the size there, unless it falls strictly inside a
//     segment's diametral circle (segments are never split) or outside the region;
//     candidates closer than half their size to a point (within 6 grid cells) are
//     dropped. A triangle that once passed is not evaluated again; a pass that keeps no
//     candidate ends the refinement (the next would propose the same ones);
//   smoothing: up to 12 sweeps move each interior point 0.9 of the way to the
//     size-weighted mean of the midpoints opposite it, when the point stays in the
//     region, no incident triangle gets an angle below min_angle and none of the
//     triangles around it inverts; flips restore the Delaunay property between sweeps,
//     which end once no move exceeds 1 % of the point's shortest incident edge;
//   result: the constrained triangulation of all points, its triangles whose centroid
//     lies in the region, in slot order.
// With at most two points: the points and no triangles. A segment end beyond the
// points is an internal error. Every loop whose order decides the output runs in a
// fixed order, so equal input gives equal output.
PlanarMesh mesh(std::vector<Point2> points, std::vector<Edge2> segments, const ChartSizing& sizing,
                const ChartRegion& region, double h, double min_angle);

}  // namespace planar
}  // namespace tessark
