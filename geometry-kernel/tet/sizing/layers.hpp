#pragma once
// Curved layers: where a region is thinner than the radius its curved face bends with
// (a tube's wall, a coating, a coax gap), the chords of its two surfaces sag into it
// independently, and a sag of a fair share of its thickness changes its volume by as
// much. Their faces are sized so that a chord sags at most LAYER_SAG of the thickness
// measured there, and the finish moves no point of them off that tolerance.
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/brep/thickness.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::sizing {

// The share of a layer's thickness a chord of its faces may sag (a chord of length h
// on a bend of radius R sags h² / 8R).
inline constexpr double LAYER_SAG = 0.05;
// Thicknesses below this share of the model's diagonal (the kernel's resolution) make
// no layer.
inline constexpr double LAYER_FLOOR = 1e-6;

// The thickness and bend of a curved layer at one triangle of the complex (thickness 0:
// no layer).
struct LayerSpot {
  double thickness = 0.0;
  double radius = std::numeric_limits<double>::infinity();
  // The region the thickness was measured in.
  std::uint32_t region = 0;
  // The side of a chord that sags LAYER_SAG of the thickness.
  double size() const;
};

// Per triangle of `plc` (`sides` one entry each, else none): the thinner of the
// thicknesses measured into its regions where that is at least LAYER_FLOOR of the
// model's diagonal and below the radius its carrier bends with at its centroid; no
// layer elsewhere.
std::vector<LayerSpot> layer_spots(const Plc& plc, std::span<const brep::SideThickness> sides);

// The radius triangle t's carrier bends with at its centroid (+inf on planes and facets,
// and where it cannot be evaluated).
double triangle_bend(const Plc& plc, std::size_t t);

// Per triangle: the size of its layer spot, +inf where it has none.
std::vector<double> layer_caps(std::span<const LayerSpot> spots);

// Per face of `brep`: the farthest a boundary triangle of it may lie from the face
// (LAYER_SAG of the thinnest layer among its triangles), +inf where no triangle of it
// is a layer spot.
std::vector<double> layer_tolerances(const BrepModel& brep, std::span<const LayerSpot> spots);

// The share of LAYER_SAG a chord of a circle that bounds a curved layer may sag: a flat
// face between two such circles (a tube's end ring), whose chords sag into it from both
// sides at their own counts, keeps its area within some 0.4 %.
inline constexpr double LAYER_EDGE_SAG_SHARE = 0.125;

// The radius an edge bends with: a circle's radius, an ellipse's smallest radius of
// curvature, else the smallest circumradius of three consecutive points of its chain
// that turn by at most 45 degrees; +inf for a straight edge.
double edge_bend(const BrepEdge& edge);

// Per edge of `brep` (`edge_faces` its faces, per edge) that bends (edge_bend): but for
// an ellipse, an extrusion's profile or a NURBS curve, the chord that sags LAYER_EDGE_SAG_SHARE of the tolerance (layer_tolerances)
// of a face it bounds; for any, the chord that sags LAYER_SAG of the thinnest region at
// the edge (the thicknesses `sides` of the complex's triangles along it, into their
// regions other than 0) where that is at least LAYER_FLOOR of the model's diagonal and
// below the bend: the rim of a thin plate's hole, of a slab cut by a sphere, whose two
// circles a face of the layer's thickness joins; +inf elsewhere.
std::vector<double> layer_edge_caps(const Plc& plc, const BrepModel& brep, std::span<const LayerSpot> spots,
                                    std::span<const brep::SideThickness> sides,
                                    std::span<const std::vector<std::uint32_t>> edge_faces);

}  // namespace tessark::sizing
