#pragma once
// The records the STEP reader decodes a file into (curves, surfaces, edges, faces and
// solids of a boundary representation, in the file's units), the decoder state the
// entity readers share, and the readers of placement frames. The evaluation of curves
// and surfaces is in geometry.cpp.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/step/exchange_file.hpp"

namespace tessark {

// A placement: origin and axes. The axes are unit and right-handed (y = z × x) unless
// the file gave a zero axis or a reference along it.
struct StepFrame {
  Vec3 origin{};
  Vec3 x{1, 0, 0};
  Vec3 y{0, 1, 0};
  Vec3 z{0, 0, 1};
  bool operator==(const StepFrame&) const = default;
};

// A 3-D curve of an edge or a sweep profile. Parameters: the line runs in the file's
// length unit, conics in radians, a B-spline over its domain [U_p, U_n].
struct StepCurve {
  struct Line {
    Vec3 point{};
    Vec3 vector{};  // the unit direction times the magnitude
  };
  struct Circle {
    double radius = 0.0;
    StepFrame frame;
  };
  struct Ellipse {
    double semi_axis_1 = 0.0, semi_axis_2 = 0.0;
    StepFrame frame;
  };
  struct Hyperbola {
    double semi_axis = 0.0, semi_imag_axis = 0.0;
    StepFrame frame;
  };
  struct Parabola {
    double focal_dist = 0.0;
    StepFrame frame;
  };
  // Expanded knots, weights always present, degree 1..=25.
  struct BSpline {
    NurbsCurve curve;
  };
  enum class Kind : std::size_t { Line, Circle, Ellipse, Hyperbola, Parabola, BSpline };

  std::variant<Line, Circle, Ellipse, Hyperbola, Parabola, BSpline> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  Vec3 point_at(double t) const;
  // The parameter of the nearest curve point (a circle's and an ellipse's in (−π, π]).
  double param_of(const Vec3& p) const;
  // 2π for circles and ellipses, the domain length of a B-spline that closes, else none.
  std::optional<double> period() const;
};

// A surface in its exact form: the analytic kinds on a frame, B-splines shared.
struct StepSurface {
  struct Plane {
    StepFrame frame;
  };
  struct Cylinder {
    double radius = 0.0;
    StepFrame frame;
  };
  // radius at the frame origin; the radius grows by tan(semi_angle) per unit along z.
  struct Cone {
    double radius = 0.0, semi_angle = 0.0;
    StepFrame frame;
  };
  struct Sphere {
    double radius = 0.0;
    StepFrame frame;
  };
  struct Torus {
    double major_radius = 0.0, minor_radius = 0.0;
    StepFrame frame;
  };
  struct Nurbs {
    std::shared_ptr<const NurbsSurface> surface;
  };
  enum class Kind : std::size_t { Plane, Cylinder, Cone, Sphere, Torus, Nurbs };

  std::variant<Plane, Cylinder, Cone, Sphere, Torus, Nurbs> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  Vec3 point_at(double u, double v) const;
  // (u, v) of the nearest surface point; u in (−π, π] on the revolved kinds.
  std::array<double, 2> params_of(const Vec3& p) const;
  // The unit normal S_u × S_v by central differences (zero where they vanish).
  Vec3 normal_at(double u, double v) const;
  // |S_u|, |S_v| and the normal parts of S_uu, S_vv, S_uv, by central differences
  // with steps hu, hv.
  std::array<double, 5> derivative_sizes(double u, double v, double hu, double hv) const;
  Carrier to_carrier() const;
};

// A curve in a surface's parameter plane (a PCURVE).
struct StepCurve2 {
  struct Line {
    Point2 point{};
    Point2 vector{};
  };
  struct Circle {
    Point2 origin{};
    Point2 x{1, 0};  // unit
    double radius = 0.0;
  };
  struct Ellipse {
    Point2 origin{};
    Point2 x{1, 0};
    double semi_axis_1 = 0.0, semi_axis_2 = 0.0;
  };
  // Build it through step::bspline_curve2, which refuses what evaluation cannot take.
  struct BSpline {
    NurbsCurve2 curve;
  };
  enum class Kind : std::size_t { Line, Circle, Ellipse, BSpline };

  std::variant<Line, Circle, Ellipse, BSpline> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  Point2 point_at(double t) const;
};

struct StepPcurve {
  std::size_t surface = 0;
  StepCurve2 curve;
};

// One EDGE_CURVE.
struct StepEdge {
  std::vector<StepPcurve> pcurves;
  std::size_t start = 0, end = 0;  // vertex indices
  std::size_t curve = 0;           // into StepBrep::curves
  bool same_sense = true;
  std::uint32_t id = 0;  // the EDGE_CURVE's instance id
};

struct StepOrientedEdge {
  std::size_t edge = 0;
  bool forward = true;  // the loop runs the edge from start to end
};

// A face bound with its orientation applied: an edge loop, or a single vertex.
struct StepBound {
  struct EdgeLoop {
    std::vector<StepOrientedEdge> edges;
  };
  struct VertexLoop {
    std::size_t vertex = 0;
  };
  std::variant<EdgeLoop, VertexLoop> value;
};

// One ADVANCED_FACE or FACE_SURFACE; bounds in file order, outer not told apart.
struct StepFace {
  std::vector<StepBound> bounds;
  std::size_t surface = 0;
  std::uint32_t id = 0;
  bool sense = true;  // the face's outward normal agrees with the surface normal
};

// One placement of a solid: its faces in its own context's unit, which `scale` takes
// into the file's, then `transform` (rigid) into the assembly, in the file's unit.
struct StepBrepSolid {
  std::string name;
  std::vector<std::size_t> faces;  // shell order
  Transform transform;
  double scale = 1.0;
  std::uint32_t id = 0;  // the solid's instance id
};

// A decoded file. Coordinates stay in the unit of the solids' context (the file's unit
// unless their StepBrepSolid::scale says otherwise); unit_m converts the file's unit to
// metres.
struct StepBrep {
  std::vector<Vec3> points;
  std::vector<StepCurve> curves;
  std::vector<StepSurface> surfaces;
  std::vector<StepEdge> edges;
  std::vector<StepFace> faces;
  std::vector<StepBrepSolid> solids;  // ascending solid instance id
  double unit_m = 1.0;
  bool unit_assumed = false;  // the file names no length unit: unit_m is the default millimetre
};

// The state the entity readers share during one decode: the model being built, the
// file, and per kind a memo from instance id to list index so each instance is
// decoded once. Lists only grow, so handed-out indices stay valid.
struct StepDecoder {
  explicit StepDecoder(const Part21File& file) : file(file) {}

  StepBrep brep;
  const Part21File& file;
  absl::flat_hash_map<std::uint32_t, std::size_t> vertex_memo, curve_memo, surface_memo, edge_memo, face_memo;
  // Surfaces whose built normal is opposite to the file's (swept surfaces).
  absl::flat_hash_set<std::size_t> reversed_surfaces;
  double angle_unit = 1.0;  // radians per file angle unit
  // The diagonal of the box of the file's CARTESIAN_POINTs, found on first need.
  std::optional<double> point_extent;
};

namespace step {

// The frame of an origin, an axis and an optional reference direction: z the unit
// axis, x the reference made orthogonal to z and unit ((1, 0, 0) when |z.x| < 0.9,
// else (0, 1, 0), when there is none), y = z × x. Zero vectors stay zero.
StepFrame frame_from_axes(const Vec3& origin, const Vec3& axis, const std::optional<Vec3>& reference);

// The frame of an AXIS2_PLACEMENT_3D; a missing ($) axis is (0, 0, 1).
StepResult<StepFrame> axis2_placement_3d(const Part21File& file, std::uint32_t id);

// An AXIS2_PLACEMENT_2D: the origin and the unit x direction ((1, 0) for $; a zero
// direction stays zero).
struct Placement2 {
  Point2 origin{};
  Point2 x{1, 0};
};
StepResult<Placement2> axis2_placement_2d(const Part21File& file, std::uint32_t id);

// A parameter-space B-spline, refused (with the instance id) unless it has degree
// 1..=25, more points than the degree, count + degree + 1 finite non-decreasing knots
// with a non-empty domain and one finite positive weight per point.
StepResult<StepCurve2> bspline_curve2(std::vector<double> knots, std::vector<Point2> points,
                                      std::vector<double> weights, std::size_t degree, std::uint32_t id);

}  // namespace step
}  // namespace tessark
