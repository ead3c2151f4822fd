#pragma once
// The surface preview of a geometry's objects: a coarse triangulation of every face for
// display, its size steered towards a triangle count, with the corners and unit normals
// of each face's triangles. The geometry's own sizes, grading and size scale play no
// part: the preview sizes the model by its extent alone.
#include <cstdint>
#include <functional>
#include <vector>

#include "common/result.hpp"
#include "geom/geometry.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::geometry {

// One face of a preview: nine values per triangle each, the three corners' x, y, z and
// the triangle's unit normal once per corner ((0, 0, 0) for a triangle without area).
struct PreviewFace {
  std::uint32_t face = 0;
  std::vector<double> corners;
  std::vector<double> normals;
};

// Meshes the surfaces of a model at one sizing (tessark::mesher::preview in `preview`).
using PreviewMesher = std::function<Result<tessark::PreviewMesh, tessark::SurfaceError>(
    const tessark::AssembledModel&, const tessark::MeshSizing&)>;

// The preview of `g`'s objects (a loaded mesh plays no part), sized with the global
// size max(d / 10, 1e-9), d the diagonal of the box around the built model's faces (+inf without faces), the
// model's own grading, face meshing at 20 degrees. With a target other than 0 the sizes
// are rescaled at most five times, by the running factor times sqrt(n / target), until
// the triangle count n is at most 1.06 times the target (the preview only coarsens); a
// rescaled size that fails to mesh is not an error: the coarsest preview that meshed is
// kept, and the next try lies between its factor and the failed one. The faces are
// those the solver mesh has: faces that voids cut away (between a void and a void or
// the outside) are left out, so are their triangles from the counts and the log.
// Faces come in ascending face id; triangles without a face are left out. The log
// session (the metrics "surface.faces", "surface.points", "surface.min_angle_deg",
// "surface.thin" and two records under "metrics") goes to `session` when given. The
// build's, the mesher's and the group table's messages are RuntimeErrors.
Result<std::vector<PreviewFace>> preview(const Geometry& g, std::uint64_t target_triangles,
                                         const PreviewMesher* mesher = nullptr,
                                         tessark::log::Session* session = nullptr);

}  // namespace quellon::geometry
