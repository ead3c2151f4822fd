#pragma once
// The carrier surface of a model face: the exact surface the face was cut from. A
// carrier is a plain value; its large parts (discrete meshes, profile curves, tube paths,
// NURBS surfaces) are immutable once built and shared by atomic reference counts, so a
// copy of a carrier adds a reference and its release drops one: solids, their copies,
// surfaces and B-reps share one block, and worker threads read it concurrently.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// The shared parts, defined where they are built.
struct DiscreteSurface;
struct TubePath;
struct NurbsCurve2;
struct NurbsSurface;
struct Surface;

// The kind tag of a carrier: the index of its alternative in Carrier::value.
enum class CarrierKind : std::size_t {
  Plane = 0,
  Facets = 1,
  Discrete = 2,
  Cylinder = 3,
  Sphere = 4,
  Cone = 5,
  Torus = 6,
  Extrusion = 7,
  Tube = 8,
  Revolution = 9,
  Nurbs = 10,
};

// Axis carriers (cylinder, sphere, cone, torus, revolution) put the point at angle θ
// and height h at origin + h â + r (cos θ r̂ + sin θ (â × r̂)), with â and r̂ the axis
// and the reference made unit and orthogonal where the surface is evaluated.
struct Carrier {
  // `normal` need not be unit length; on builder faces it points out of the solid.
  struct Plane {
    Vec3 origin{};
    Vec3 normal{};
    bool operator==(const Plane&) const = default;
  };
  // No surface of its own: the face is carried by its facets.
  struct Facets {
    bool operator==(const Facets&) const = default;
  };
  struct Discrete {
    std::shared_ptr<const DiscreteSurface> surface;
    bool operator==(const Discrete&) const = default;
  };
  // `origin` is a point of the axis; `reference` is unit and perpendicular to the axis.
  struct Cylinder {
    Vec3 origin{};
    Vec3 axis{};
    Vec3 reference{};
    double radius = 0.0;
    bool operator==(const Cylinder&) const = default;
  };
  struct Sphere {
    Vec3 centre{};
    Vec3 axis{};
    Vec3 reference{};
    double radius = 0.0;
    bool operator==(const Sphere&) const = default;
  };
  // `axis` points from the apex into the cone; `slope` is the radius gained per unit
  // length along it (the tangent of the half-angle).
  struct Cone {
    Vec3 apex{};
    Vec3 axis{};
    Vec3 reference{};
    double slope = 0.0;
    bool operator==(const Cone&) const = default;
  };
  struct Torus {
    Vec3 centre{};
    Vec3 axis{};
    Vec3 reference{};
    double major_radius = 0.0;
    double minor_radius = 0.0;
    bool operator==(const Torus&) const = default;
  };
  // origin + c(s)₀ u + c(s)₁ v + t direction, c the profile curve in (u, v).
  struct Extrusion {
    Vec3 origin{};
    Vec3 u{};
    Vec3 v{};
    Vec3 direction{};
    std::shared_ptr<const NurbsCurve2> profile;
    bool operator==(const Extrusion&) const = default;
  };
  struct Tube {
    double radius = 0.0;
    std::shared_ptr<const TubePath> path;
    bool operator==(const Tube&) const = default;
  };
  // The profile curve gives (radius, height) in the axis frame.
  struct Revolution {
    Vec3 origin{};
    Vec3 axis{};
    Vec3 reference{};
    std::shared_ptr<const NurbsCurve2> profile;
    bool operator==(const Revolution&) const = default;
  };
  struct Nurbs {
    std::shared_ptr<const NurbsSurface> surface;
    bool operator==(const Nurbs&) const = default;
  };

  // The alternatives in tag order (CarrierKind).
  std::variant<Plane, Facets, Discrete, Cylinder, Sphere, Cone, Torus, Extrusion, Tube, Revolution, Nurbs> value{
      Facets{}};
  bool operator==(const Carrier&) const = default;

  CarrierKind kind() const { return static_cast<CarrierKind>(value.index()); }

  // The fitted plane of `points` (fit_plane) when every point lies within 1e-9 of the
  // points' largest coordinate offset from their centroid of it, else Facets (also for
  // a zero normal or a distance that is not a number).
  static Carrier plane_of_points(std::span<const Vec3> points);
  // A cylinder with the axis stored as given and a unit reference perpendicular to it:
  // â × x̂ when |âx| < 0.9, else â × ŷ (zero for a zero axis).
  static Carrier cylinder(const Vec3& origin, const Vec3& axis, double radius);
  // A Plane's origin and unit normal; none for other kinds and for a normal whose length
  // is zero, infinite or not a number.
  std::optional<Plane> as_plane() const;
  // The evaluable surface (surface.hpp): axis and reference made unit and orthogonal,
  // the cone's slope turned into its half-angle, shared parts shared. Plane and Facets
  // carriers take a frame from `face_points` (unused by the other kinds): the Plane's
  // own normal, else the points' fitted plane, else z = 0; the origin at the points'
  // projected centroid and U toward the first point more than 1e-10 off it.
  Surface to_surface(std::span<const Vec3> face_points) const;
};

// The reference direction of an axis carrier: unit(â × x̂) when |âx| < 0.9, else
// unit(â × ŷ), with â the unit axis (the axis itself when its squared length is not
// positive, and a zero reference then).
Vec3 axis_reference(const Vec3& axis);

// A Plane through the centroid of `points` (their sum over max(count, 1); (−0, −0, −0)
// for none) with their Newell normal (vec3::newell_normal).
Carrier fit_plane(std::span<const Vec3> points);

}  // namespace tessark
