#pragma once
// Unrolled charts: a curved face on a cylinder, cone, torus, extrusion or tube laid flat
// by a closed-form map of its surface parameters, isometric for the developable kinds,
// conformal for a torus face with a boundary and a plain rectangle for a closed torus.
// The face mesher creates the chart, unroll::build completes it (unroll_build.hpp), and
// meshing and refinement map points both ways through it. Every map only reads the
// chart and never fails.
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct NurbsCurve2;
struct TubePath;

namespace unroll {

inline constexpr double TWO_PI = 6.283185307179586;
inline constexpr double PI = 3.141592653589793;

// a reduced by fmod into (−π, π]; with `full_turn`, into [0, 2π).
double wrap(double a, bool full_turn = false);

}  // namespace unroll

// The map from (w, v) to the chart point: w the angle relative to the chart's offset, v
// the second chart parameter that unroll::project gives.
struct ChartMap {
  // (s w, v): cylinders (s the radius), extrusions and tubes.
  struct Linear {
    double scale = 1.0;
  };
  // ρ = v / c, θ = s w, (ρ cos θ, ρ sin θ): a cone with s = sin α and c = cos α of its
  // half-angle, v the height above the apex, so ρ is the slant distance.
  struct Polar {
    double scale = 1.0;
    double radial = 1.0;
  };
  // (s w, t v), v in [0, 2π): a closed torus, s = R and t = r.
  struct TorusRect {
    double scale = 1.0;
    double v_scale = 1.0;
  };
  // (s w, s ∫ r dφ / (R + r cos φ) from vc to vc + v): a torus face with a boundary,
  // conformal, and isometric along the circle v = vc where s = R + r cos vc. The
  // integral is e atan(k tan(φ/2)) with k = sqrt((R − r)/(R + r)) and
  // e = 2r / sqrt(R² − r²), kept with the map; `offset` is its value at vc (over e).
  struct TorusConformal {
    double scale, major, minor, centre;
    double k, e, offset;
    // The map centred on the minor angle vc of a torus with radii R > r.
    TorusConformal(double major, double minor, double centre);
  };

  std::variant<Linear, Polar, TorusRect, TorusConformal> kind{Linear{}};

  // The s of every kind.
  double scale() const;
};

// One path point of a tube chart: the cumulative arc length to it, the unit tangent and
// two unit frame axes perpendicular to the tangent.
struct TubeFrame {
  double length = 0.0;
  Vec3 tangent{};
  Vec3 axis1{};
  Vec3 axis2{};
};

// The frames of a tube chart, one per point of its path (at least two).
struct TubeFrames {
  std::vector<TubeFrame> frames;
  std::shared_ptr<const TubePath> path;
};

// Arc length along an extrusion's profile: 1025 parameters evenly over its domain and
// the cumulative chord lengths there (first 0); closed when the ends meet within
// 1e-9 of the length.
struct ArcTable {
  static constexpr std::size_t SIZE = 1025;
  std::vector<double> params;
  std::vector<double> lengths;
  bool closed = false;

  double total() const { return lengths.back(); }
};

// The chart of one face. `angle_offset` is subtracted from the first surface parameter
// before the map; `full_turn` puts relative angles in [0, 2π) instead of (−π, π];
// `apex_ring` is the chart radius of the two ring points near a cone's apex, or for a
// sector with a corner at the apex half the chart radius of its nearest loop point (0
// otherwise); sizes bound by the turn at a chart point take at least that radius.
struct UnrollChart {
  ChartMap map;
  std::optional<TubeFrames> tube;
  std::optional<ArcTable> arc;
  std::shared_ptr<const Surface> surface;
  double angle_offset = 0.0;
  double apex_ring = 0.0;
  bool full_turn = false;
};

namespace unroll {

// The chart the face mesher starts from: a cylinder (Linear, s = radius), a cone (Polar,
// only when sin α and cos α exceed 1e-6), a torus (TorusRect, s = R, t = r), an
// extrusion (Linear with its ArcTable, only for a non-empty domain and a positive
// length) or a tube (Linear, s = radius, with `tube`, which must then be given). None
// for every other surface, a tube without frames and a non-positive radius. Frames that
// do not match the tube's path are an internal error.
std::optional<UnrollChart> create(std::shared_ptr<const Surface> surface, std::optional<TubeFrames> tube = {});

// The arc-length table of a profile; none for an empty domain or a zero length.
std::optional<ArcTable> arc_table(const NurbsCurve2& profile);

// Piecewise-linear y(x) over ascending xs (at least two entries): the end values outside,
// the lower entry's y between equal xs.
double table_lookup(std::span<const double> xs, std::span<const double> ys, double x);

// The point at angle a, arc length ℓ and distance ρ from the path: the frames' directions
// at a blended along the segment of ℓ, the position extrapolated past the path's ends.
Vec3 tube_point(const TubeFrames& tube, double a, double length, double radius);

// The point of the chart map at relative angle w and second parameter v.
Point2 map_point(const ChartMap& map, double w, double v);

// The chart parameters (u', v') of a surface point: the input of the ChartMap.
std::array<double, 2> project(const UnrollChart& chart, const Vec3& q);

// The relative angle of a first chart parameter: wrap(u − angle_offset, full_turn).
double relative_angle(const UnrollChart& chart, double u);

Point2 surface_to_chart(const UnrollChart& chart, const Vec3& q);
Vec3 chart_to_surface(const UnrollChart& chart, const Point2& p);

}  // namespace unroll
}  // namespace tessark
