#pragma once
// Scene assembly: the solids and sheets of a scene become one checked piecewise-linear
// complex. Solids turned together are assembled in their own frame (turned_frame.hpp)
// and the complex turned back; nearly equal axis-aligned coordinates are snapped together;
// every flat face (whole) and every other triangle enters the exact planar arrangement,
// where all of them cut each other; each piece is classified on both sides and kept
// when it separates two regions or carries a sheet; its corners are rounded once and
// welded; T-junctions are repaired, the features attached, and the result self-checked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/csg/planar.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/turned_frame.hpp"

namespace tessark::scene {

// The complex of `scene`, which is only read. Improper intersections left in it are
// logged (one WARN under "assemble"), not failed; a facet that the arrangement cannot
// cut, a piece no ray can classify, or T-junctions the repair does not remove within
// its rounds (named by the face of the first) fail naming their object.
quellon::Result<Plc, AssembleError> assemble(const Scene& scene);

// The frame the scene is assembled in (turned_frame of its solids and sheets), none
// where it is assembled in its own axes; the mesher's cutting planes, added to a scene
// already assembled once, take no part in choosing it.
std::optional<TurnedFrame> scene_frame(const Scene& scene);

// The coordinate snap of a scene: per axis, values that lie within 1e-12 of the scene's
// diagonal of each other (a chain of such values) and that are each shared by at least
// three distinct vertices move to the one shared by the most (the smallest on a tie).
CoordinateSnap snap_coordinates(const Scene& scene);

// Assembly of a scene already snapped: every step after the snap, the self-check aside.
// `eps` receives the weld tolerance.
quellon::Result<Plc, AssembleError> assemble_plc(const Scene& scene, double* eps = nullptr);

// The facets of the arrangement and, parallel, where each comes from.
struct InputFacets {
  std::vector<planar::InputFacet> facets;
  std::vector<FacetSource> sources;
};

// One object's faces: its carriers, face solids and roles (and, for a solid, its
// placement) appended to `plc`; each flat face-loops record as one facet, every other
// triangle as a facet of its own. A face not flat by the exact orientation test records
// the metric "assemble.nonplanar_flats".
void push_input_facets(InputFacets& input, Plc& plc, const FacetedSolid& object, ObjectRef source);

// The object whose faces hold global face index `face` of `scene`'s complex.
ObjectRef object_of_face(const Scene& scene, std::uint32_t face);

// "triangle 0 (solid 0, role 2, regions [0, 1], at [1.0, 0.25, 0.0])": the triangle's
// face's solid and role (4294967295 each beyond the face lists), its regions and the
// centroid of its corners.
std::string describe_triangle(const Plc& plc, std::size_t triangle);

}  // namespace tessark::scene
