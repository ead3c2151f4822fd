// The modelling methods of the Python class Geometry: primitive solids and sheets,
// profiles (extrude, loft, revolve, sweep, helix), copies and transforms, booleans,
// voids, edge cuts and surface imports. Each only records what is wanted in the
// geometry model; the kernel builds it when the model is next needed.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_reader.hpp"
#include "common/text_format.hpp"
#include "geom/step_import.hpp"
#include "python/args.hpp"
#include "python/geometry.hpp"
#include "python/geometry_conv.hpp"
#include "python/geometry_methods.hpp"
#include "python/gil.hpp"
#include "python/pyargs.hpp"
#include "python/warn.hpp"
#include "python/watched.hpp"

namespace quellon::py {
namespace {

using geometry_methods::Bound;
using geometry_methods::none;
using geometry_methods::prefixed;
using pyconv::to_py;
using tessark::PrimitiveSpec;
using tessark::Sheet;
using tessark::TransformOp;

constexpr Vec3 kOrigin{0.0, 0.0, 0.0};
constexpr Vec3 kUp{0.0, 0.0, 1.0};
// Segment counts of the primitives made here.
constexpr std::uint64_t kRoundSegments = 24;
// A torus has two counts of its own, passed to its record in this order; the other round shapes
// made here share the single count above.
constexpr std::uint64_t kTorusSegments = 32;
constexpr std::uint64_t kTorusTubeSegments = 16;

// A three-float argument, `fallback` when not given.
PyResult<Vec3> vec3_or(PyObject* v, const char* arg, const Vec3& fallback) {
  // Only a null slot, meaning an argument left out, gives the fallback. An explicit None goes on
  // to extract_triple, which wants a sequence of three floats.
  if (!v) return fallback;
  return pyargs::extract_triple(v, arg);
}

// Callers pass the bound slot untested, null included. An empty optional means that the object
// gets no size of its own.
PyResult<std::optional<double>> maxh_arg(PyObject* v) { return pyargs::extract_opt_f64_arg(v, "maxh"); }

// The braces allow only a widening conversion, so the build would stop if ObjectId ever became a
// type that std::uint64_t can't hold.
PyRef id_result(ObjectId id) { return to_py(std::uint64_t{id}); }

// Appends a solid or a sheet after the mesh-mode refusal; returns its id.
ObjectResult push(PyGeometry& g, ObjectShape shape, std::optional<double> maxh) {
  // The refusal comes before anything is appended, so a Geometry holding a loaded mesh is left
  // unchanged.
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  // Read before the shape is moved into the model, since a moved-from shape need not still tell
  // what it was.
  const bool sheet = shape.is_sheet();
  const ObjectId id = sheet ? g.geometry.push_sheet(std::move(shape), maxh)
                            : g.geometry.push_solid(std::move(shape), maxh);
  return id_result(id);
}

// The values are checked before the mode: they are wrong in any mode.
ObjectResult push_primitive(PyGeometry& g, PrimitiveSpec spec, std::optional<double> maxh) {
  // Bad values are reported here, at the call that passed them, and not when the model is built
  // later.
  QUELLON_TRY_STATUS(from_result(geometry::check_primitive(spec)));
  // The braces wrap the spec in an ObjectShape. That it holds a primitive and not a Sheet is what
  // sends it to push_solid.
  return push(g, {std::move(spec)}, maxh);
}

// The counterpart of push_primitive for plates and discs. add_polygon goes around it, because
// polygon_sheet has already reported what is wrong with its rings.
ObjectResult push_checked_sheet(PyGeometry& g, Sheet sheet, std::optional<double> maxh) {
  QUELLON_TRY_STATUS(from_result(geometry::check_sheet(sheet)));
  return push(g, {std::move(sheet)}, maxh);
}

// --- primitive solids and sheets ----------------------------------------------------

ObjectResult add_box(PyObject* self, FastArgs call) {
  // The order of this table is the order of the slots in `bound`, so bound[1] is `position`.
  // Adding a parameter means changing the table, the size of Bound, the indices below and the
  // docstring together.
  static constexpr const char* positional[] = {"size", "position", "maxh"};
  // The 1 makes `size` the only required argument; add_box(size) leaves the slots of `position`
  // and `maxh` null.
  static const Signature sig{"add_box", "Geometry", positional, 1, {}};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // The borrow is exclusive because the object list grows. Arguments are then converted in the
  // order of the table, so with several bad ones the first is reported.
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(size, pyargs::extract_triple(bound[0], "size"));
  QUELLON_TRY(position, vec3_or(bound[1], "position", kOrigin));
  QUELLON_TRY(maxh, maxh_arg(bound[2]));
  // The inner braces make the box record and the outer ones the PrimitiveSpec around it.
  // push_primitive then checks the values, refuses mesh mode and appends, and its id is the return
  // value.
  return push_primitive(me.payload, {PrimitiveSpec::Box{size, position}}, maxh);
}

// Works as add_box does, with `radius` and `height` required. The axis is passed on as given, not
// scaled to unit length here; the docstring promises that only its direction counts, so the length
// of the solid comes from `height`.
ObjectResult add_cylinder(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"radius", "height", "position", "axis", "maxh"};
  static const Signature sig{"add_cylinder", "Geometry", positional, 2, {}};
  Bound<5> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(radius, pyargs::extract_f64(bound[0], "radius"));
  QUELLON_TRY(height, pyargs::extract_f64(bound[1], "height"));
  QUELLON_TRY(position, vec3_or(bound[2], "position", kOrigin));
  QUELLON_TRY(axis, vec3_or(bound[3], "axis", kUp));
  QUELLON_TRY(maxh, maxh_arg(bound[4]));
  return push_primitive(
      me.payload, {PrimitiveSpec::Cylinder{std::nullopt, radius, height, position, axis, kRoundSegments, false}},
      maxh);
}

// Callers can't choose how finely the sphere is divided: kRoundSegments is fixed, and cylinder,
// cone and disc take the same count.
ObjectResult add_sphere(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"radius", "position", "maxh"};
  static const Signature sig{"add_sphere", "Geometry", positional, 1, {}};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(radius, pyargs::extract_f64(bound[0], "radius"));
  QUELLON_TRY(position, vec3_or(bound[1], "position", kOrigin));
  QUELLON_TRY(maxh, maxh_arg(bound[2]));
  return push_primitive(me.payload, {PrimitiveSpec::Sphere{radius, position, kRoundSegments}}, maxh);
}

// Three numbers are required, and the two radii keep the order base, then top. An `r2` of 0 is the
// documented way to ask for a pointed cone, so it isn't singled out here but goes to
// check_primitive with the rest.
ObjectResult add_cone(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"r1", "r2", "height", "position", "axis", "maxh"};
  static const Signature sig{"add_cone", "Geometry", positional, 3, {}};
  Bound<6> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(r1, pyargs::extract_f64(bound[0], "r1"));
  QUELLON_TRY(r2, pyargs::extract_f64(bound[1], "r2"));
  QUELLON_TRY(height, pyargs::extract_f64(bound[2], "height"));
  QUELLON_TRY(position, vec3_or(bound[3], "position", kOrigin));
  QUELLON_TRY(axis, vec3_or(bound[4], "axis", kUp));
  QUELLON_TRY(maxh, maxh_arg(bound[5]));
  return push_primitive(
      me.payload, {PrimitiveSpec::Cone{std::nullopt, r1, r2, height, position, axis, kRoundSegments, false}},
      maxh);
}

// With `size` (2, 1, 3) and `top_x` 1, the documented outline in the xz plane is (0, 0), (2, 0),
// (1, 3), (0, 3), carried 1 along y.
ObjectResult add_wedge(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"size", "top_x", "position", "maxh"};
  static const Signature sig{"add_wedge", "Geometry", positional, 2, {}};
  Bound<4> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(size, pyargs::extract_triple(bound[0], "size"));
  QUELLON_TRY(top_x, pyargs::extract_f64(bound[1], "top_x"));
  QUELLON_TRY(position, vec3_or(bound[2], "position", kOrigin));
  QUELLON_TRY(maxh, maxh_arg(bound[3]));
  // The record takes the position before `top_x`, the reverse of the Python argument order.
  return push_primitive(me.payload, {PrimitiveSpec::Wedge{size, position, top_x}}, maxh);
}

// Both radii are required, the larger circle's first. Position and axis fall back to the origin
// and +z, and the two segment counts are fixed.
ObjectResult add_torus(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"major_radius", "minor_radius", "position", "axis", "maxh"};
  static const Signature sig{"add_torus", "Geometry", positional, 2, {}};
  Bound<5> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(major, pyargs::extract_f64(bound[0], "major_radius"));
  QUELLON_TRY(minor, pyargs::extract_f64(bound[1], "minor_radius"));
  QUELLON_TRY(position, vec3_or(bound[2], "position", kOrigin));
  QUELLON_TRY(axis, vec3_or(bound[3], "axis", kUp));
  QUELLON_TRY(maxh, maxh_arg(bound[4]));
  return push_primitive(
      me.payload, {PrimitiveSpec::Torus{major, minor, position, axis, kTorusSegments, kTorusTubeSegments}}, maxh);
}

// All three vectors are required, as no edge of the parallelogram has a natural default. From
// corner (0, 0, 0) with `u` (2, 0, 0) and `v` (0, 1, 0) the far corner is (2, 1, 0).
ObjectResult add_plate(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"corner", "u", "v", "maxh"};
  static const Signature sig{"add_plate", "Geometry", positional, 3, {}};
  Bound<4> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(corner, pyargs::extract_triple(bound[0], "corner"));
  QUELLON_TRY(u, pyargs::extract_triple(bound[1], "u"));
  QUELLON_TRY(v, pyargs::extract_triple(bound[2], "v"));
  QUELLON_TRY(maxh, maxh_arg(bound[3]));
  // Goes through push_checked_sheet, so check_sheet sees the vectors before the mesh-mode refusal
  // and a bad plate is reported in either mode.
  return push_checked_sheet(me.payload, Sheet{Sheet::Plate{corner, u, v}}, maxh);
}

// Unlike the position of add_sphere, `center` has no default, so two arguments are required. The
// axis is the disc's normal and falls back to +z.
ObjectResult add_disc(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"radius", "center", "axis", "maxh"};
  static const Signature sig{"add_disc", "Geometry", positional, 2, {}};
  Bound<4> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(radius, pyargs::extract_f64(bound[0], "radius"));
  QUELLON_TRY(center, pyargs::extract_triple(bound[1], "center"));
  QUELLON_TRY(axis, vec3_or(bound[2], "axis", kUp));
  QUELLON_TRY(maxh, maxh_arg(bound[3]));
  return push_checked_sheet(me.payload, Sheet{Sheet::Disc{radius, center, axis, kRoundSegments}}, maxh);
}

// A polygon ring's vertices in space: (x, y) at z = 0 or (x, y, z), offset by `position`.
PyResult<tessark::Ring3> ring_in_space(const std::vector<std::vector<double>>& rows, const Vec3& position) {
  tessark::Ring3 ring;
  ring.reserve(rows.size());
  for (const std::vector<double>& r : rows) {
    // The conversion from Python accepts rows of whatever length, so the length is tested here.
    // The indexing below relies on at least two numbers being there.
    if (r.size() != 2 && r.size() != 3) return fail(PyError::value_error("a polygon vertex is (x, y) or (x, y, z)"));
    // With position (10, 0, 5) the row (1, 2) becomes (11, 2, 5) and the row (1, 2, 3) becomes
    // (11, 2, 8): a missing z counts as 0 and the offset is still added.
    ring.push_back({r[0] + position[0], r[1] + position[1], (r.size() == 3 ? r[2] : 0.0) + position[2]});
  }
  return ring;
}

// Converts the outline and the holes to plain rows first, then to rings in space, then to one
// sheet. The model is touched only by the last step, so an error in one of the rings leaves it as
// it was.
ObjectResult add_polygon(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"points", "position", "holes", "maxh"};
  static const Signature sig{"add_polygon", "Geometry", positional, 1, {}};
  Bound<4> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(points, pyargs::extract_point_rows(bound[0], "points"));
  QUELLON_TRY(position, vec3_or(bound[1], "position", kOrigin));
  // Three levels deep: holes, the vertices of a hole, the coordinates of a vertex. It stays empty
  // when `holes` is left out, and the polygon then has none.
  std::vector<std::vector<std::vector<double>>> hole_rows;
  if (bound[2]) {
    // The conversion knows nothing of the argument it works for; `noted` adds the name \"holes\"
    // to its error.
    QUELLON_TRY(rows, noted(pyargs::to_list(bound[2], &pyargs::to_point_rows), "holes"));
    hole_rows = std::move(rows);
  }
  QUELLON_TRY(maxh, maxh_arg(bound[3]));
  // The count comes before the vertices are looked at.
  if (points.size() < 3) return fail(PyError::value_error(geometry::kPolygonTooFew));
  QUELLON_TRY(outer, ring_in_space(points, position));
  std::vector<tessark::Ring3> holes;
  for (const auto& h : hole_rows) {
    // Holes get the same offset as the outline, so they keep their place in it. Without it they
    // would stay behind when `position` moves the polygon.
    QUELLON_TRY(ring, ring_in_space(h, position));
    holes.push_back(std::move(ring));
  }
  QUELLON_TRY(sheet, from_result(geometry::polygon_sheet(outer, holes)));
  // The sheet goes straight to push, since polygon_sheet has already returned an error for rings
  // it can't use.
  return push(me.payload, {std::move(sheet)}, maxh);
}

// --- profiles -------------------------------------------------------------------

ObjectResult extrude(PyObject* self, FastArgs call) {
  // Turns the sheet into a solid under the same id, which is why the method returns None and not
  // an id as loft, revolve and sweep do.
  static constexpr const char* positional[] = {"id", "height", "axis", "maxh"};
  static const Signature sig{"extrude", "Geometry", positional, 3, {}};
  Bound<4> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(id, pyargs::extract_usize(bound[0], "id"));
  QUELLON_TRY(height, pyargs::extract_f64(bound[1], "height"));
  QUELLON_TRY(axis, pyargs::extract_triple(bound[2], "axis"));
  QUELLON_TRY(maxh, maxh_arg(bound[3]));
  // The axis is refused before the mode: it is wrong in any mode.
  const std::optional<Vec3> unit = geometry::unit_vector(axis);
  if (!unit) return fail(PyError::value_error(std::string("extrude: ") + geometry::kZeroAxis));
  PyGeometry& g = me.payload;
  // The mode is tested before the id, so with a loaded mesh the caller hears about the mode
  // whatever id was passed.
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, id, "id"));
  // Only the axis's direction counts, and the length comes from `height`: axis (0, 0, 2) with
  // height 0.5 gives (0, 0, 0.5). A negative height turns the vector round.
  const Vec3 vector{(*unit)[0] * height, (*unit)[1] * height, (*unit)[2] * height};
  QUELLON_TRY_STATUS(prefixed(g.geometry.extrude(id, vector), "extrude: "));
  // Set only when a size was given, because passing the empty optional on would overwrite the size
  // the sheet already had. It follows the extrusion, so a refused one leaves that size alone.
  if (maxh) g.geometry.set_object_maxh(id, maxh);
  return none();
}

// Makes a new object from two sheet profiles and returns its id. The size goes in with the call,
// as the solid is new and has no earlier size to keep.
ObjectResult loft(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"a", "b", "maxh"};
  static const Signature sig{"loft", "Geometry", positional, 2, {}};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(a, pyargs::extract_usize(bound[0], "a"));
  QUELLON_TRY(b, pyargs::extract_usize(bound[1], "b"));
  QUELLON_TRY(maxh, maxh_arg(bound[2]));
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, a, "a"));
  // The two ids are checked one by one, so that the error names the argument, `a` or `b`, that is
  // out of range.
  QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, b, "b"));
  // The model's own message is kept and put after the method's name, so Python sees which
  // operation refused the profiles.
  QUELLON_TRY(id, prefixed(g.geometry.loft(a, b, maxh), "loft: "));
  return id_result(id);
}

// Point, axis and angle are required; only `maxh` can be left out. The axis goes to the model as
// given, so unlike extrude there is no axis test here, and what the model refuses comes back under
// the prefix \"revolve: \".
ObjectResult revolve(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"id", "point", "axis", "angle", "maxh"};
  static const Signature sig{"revolve", "Geometry", positional, 4, {}};
  Bound<5> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(id, pyargs::extract_usize(bound[0], "id"));
  QUELLON_TRY(point, pyargs::extract_triple(bound[1], "point"));
  QUELLON_TRY(axis, pyargs::extract_triple(bound[2], "axis"));
  QUELLON_TRY(angle, pyargs::extract_f64(bound[3], "angle"));
  QUELLON_TRY(maxh, maxh_arg(bound[4]));
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, id, "id"));
  QUELLON_TRY(out, prefixed(g.geometry.revolve(id, point, axis, angle, maxh), "revolve: "));
  // The new solid's id, not that of the profile, which the operation uses up.
  return id_result(out);
}

// Takes the radius of the tube from the profile object and not from an argument. The path is
// converted to plain rows before the mode and the id are tested.
ObjectResult sweep(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"profile", "points", "maxh"};
  static const Signature sig{"sweep", "Geometry", positional, 2, {}};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(profile, pyargs::extract_usize(bound[0], "profile"));
  // The leading plus turns the lambda into a plain function pointer, the form in which to_list is
  // given its element conversion. Each point must have exactly three numbers, and `noted` adds the
  // argument's name to the error.
  QUELLON_TRY(rows, noted(pyargs::to_list<std::vector<double>>(
                              bound[1], +[](PyObject* p) { return pyargs::to_f64_sequence_of_length(p, 3); }),
                          "points"));
  QUELLON_TRY(maxh, maxh_arg(bound[2]));
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, profile, "profile"));
  std::vector<Vec3> points;
  points.reserve(rows.size());
  // Reading three numbers is within range because the conversion above refused rows of another
  // length.
  for (const auto& p : rows) points.push_back({p[0], p[1], p[2]});
  // The prefix is not the method's own name, so the messages of this call begin with
  // \"sweep_along_path: \".
  QUELLON_TRY(id, prefixed(g.geometry.sweep(profile, points, maxh), "sweep_along_path: "));
  return id_result(id);
}

// Four numbers describe the coil and are required. The two counts are optional here, whereas for
// the other round shapes they are fixed.
ObjectResult add_helix(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"radius", "pitch",           "turns",    "wire_radius",
                                               "position", "points_per_turn", "segments", "maxh"};
  static const Signature sig{"add_helix", "Geometry", positional, 4, {}};
  Bound<8> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  PrimitiveSpec::Helix helix;
  QUELLON_TRY(radius, pyargs::extract_f64(bound[0], "radius"));
  QUELLON_TRY(pitch, pyargs::extract_f64(bound[1], "pitch"));
  QUELLON_TRY(turns, pyargs::extract_f64(bound[2], "turns"));
  QUELLON_TRY(wire_radius, pyargs::extract_f64(bound[3], "wire_radius"));
  QUELLON_TRY(position, vec3_or(bound[4], "position", kOrigin));
  // The last two values are the defaults of points_per_turn and segments, and the docstring
  // repeats them. They must be in place before the two tests below, which overwrite them only when
  // the argument was given: turns 3 with points_per_turn 10 keeps 12 segments.
  helix = {radius, pitch, turns, wire_radius, position, 24, 12};
  if (bound[5]) {
    QUELLON_TRY(n, pyargs::extract_usize(bound[5], "points_per_turn"));
    helix.points_per_turn = n;
  }
  if (bound[6]) {
    QUELLON_TRY(n, pyargs::extract_usize(bound[6], "segments"));
    helix.segments = n;
  }
  QUELLON_TRY(maxh, maxh_arg(bound[7]));
  // A helix is a primitive as the others are, so its values, the counts included, are checked
  // ahead of the mesh-mode refusal.
  return push_primitive(me.payload, {std::move(helix)}, maxh);
}

// --- copies and transforms ------------------------------------------------------

ObjectResult copy(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"id"};
  static const Signature sig{"copy", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(id, pyargs::extract_usize(bound[0], "id"));
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, id, "id"));
  // The store goes along with the model because the copy also gets the original's material.
  return id_result(geometry::copy_object(g.geometry, g.store, id));
}

// A direction as the transform records keep it: scaled to unit length; a zero or
// non-finite one stays as given, for the build to refuse.
Vec3 direction(const Vec3& v) { return geometry::unit_vector(v).value_or(v); }

// translate(id, d), rotate(id, angle, axis, center), mirror(id, normal, point),
// stretch(id, factors, center): one transform appended to the object.
enum class Move { Translate, Rotate, Mirror, Stretch };

// One body for four methods. `if constexpr` keeps only the branch of M in each instance, which
// reads its own arguments into `op`; the mode test, the id check and the append are shared.
// Arguments are converted before the mode is tested, so a malformed vector is reported in either
// mode.
template <Move M>
ObjectResult transform(PyObject* self, FastArgs call) {
  static constexpr const char* translate_params[] = {"id", "d"};
  static constexpr const char* rotate_params[] = {"id", "angle", "axis", "center"};
  static constexpr const char* mirror_params[] = {"id", "normal", "point"};
  static constexpr const char* stretch_params[] = {"id", "factors", "center"};
  // Each instance of the template has its own static signature, set up once by the lambda on the
  // first call.
  static const Signature sig = [] {
    switch (M) {
      case Move::Translate: return Signature{"translate", "Geometry", translate_params, 2, {}};
      case Move::Rotate: return Signature{"rotate", "Geometry", rotate_params, 4, {}};
      case Move::Mirror: return Signature{"mirror", "Geometry", mirror_params, 3, {}};
      // Leaves the switch for the return below it, so that the lambda ends in a return whichever
      // way it goes.
      case Move::Stretch: break;
    }
    return Signature{"stretch", "Geometry", stretch_params, 3, {}};
  }();
  // Sized for the longest list, the four parameters of rotate.
  Bound<4> bound;
  // Binding gets only as many slots as the method has parameters, two for translate and three for
  // mirror. The slots beyond that are not filled and must not be read.
  QUELLON_TRY_STATUS(bind_arguments(sig, call, std::span<PyObject*>(bound, sig.size())));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(id, pyargs::extract_usize(bound[0], "id"));
  TransformOp op;
  if constexpr (M == Move::Translate) {
    QUELLON_TRY(d, pyargs::extract_triple(bound[1], "d"));
    op.value = TransformOp::Translate{d};
  } else if constexpr (M == Move::Rotate) {
    QUELLON_TRY(angle, pyargs::extract_f64(bound[1], "angle"));
    QUELLON_TRY(axis, pyargs::extract_triple(bound[2], "axis"));
    QUELLON_TRY(center, pyargs::extract_triple(bound[3], "center"));
    // The axis (0, 0, 5) is recorded as (0, 0, 1), so its length has no effect on the turn. The
    // angle stays as given, in radians.
    op.value = TransformOp::Rotate{angle, direction(axis), center};
  } else if constexpr (M == Move::Mirror) {
    QUELLON_TRY(normal, pyargs::extract_triple(bound[1], "normal"));
    QUELLON_TRY(point, pyargs::extract_triple(bound[2], "point"));
    // The plane is the same for a normal of whatever length, so the unit one is recorded, as for
    // the axis of a rotation.
    op.value = TransformOp::Mirror{direction(normal), point};
  } else {
    QUELLON_TRY(factors, pyargs::extract_triple(bound[1], "factors"));
    QUELLON_TRY(center, pyargs::extract_triple(bound[2], "center"));
    // Factors are no direction and must not be scaled: (2, 1, 1) doubles x and keeps y and z.
    op.value = TransformOp::Stretch{factors, center};
  }
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, id, "id"));
  // Earlier transforms stay in place: translating an object twice by (1, 0, 0) leaves two records,
  // not one that replaces the other.
  g.geometry.push_transform(id, std::move(op));
  return none();
}

// --- booleans, voids and edge cuts -------------------------------------------------

// fuse(ids), make_void(ids), bring_to_front(ids).
enum class IdsEdit { Fuse, MakeVoid, BringToFront };

// Shares the reading and checking of the id list among three methods. They part on how sheets are
// treated: bring_to_front drops them from the list, while fuse and make_void fail through
// check_solids.
template <IdsEdit E>
ObjectResult ids_edit(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"ids"};
  static const Signature sig{E == IdsEdit::Fuse       ? "fuse"
                             : E == IdsEdit::MakeVoid ? "make_void"
                                                      : "bring_to_front",
                             "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(ids, pyargs::extract_ids(bound[0], "ids"));
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  // The whole list is checked before the edit, so one id out of range leaves the model unchanged.
  // It also has to come first because the code below looks objects up by these ids.
  QUELLON_TRY_STATUS(pyargs::check_object_ids(g.geometry, ids, "ids"));
  if constexpr (E == IdsEdit::BringToFront) {
    // Sheets have no region to order: they are passed over without a word.
    std::vector<ObjectId> solids;
    // The order of the caller's list is kept, since the last solid ends on top. If 5 is a sheet,
    // [3, 5, 1] becomes [3, 1] and solid 1 wins.
    for (ObjectId id : ids)
      if (!g.geometry.object(id).shape.is_sheet()) solids.push_back(id);
    // An empty list, or one of sheets only, changes nothing and is no error.
    if (!solids.empty()) g.geometry.bring_to_front(solids);
  } else {
    QUELLON_TRY_STATUS(from_result(g.geometry.check_solids(ids)));
    if constexpr (E == IdsEdit::Fuse) {
      // The first id gives the group its material region, so the list is passed on in the caller's
      // order. It is moved, and `ids` must not be used after this.
      g.geometry.add_fuse_group(std::move(ids));
    } else {
      g.geometry.make_void(ids);
    }
  }
  return none();
}

// Keeps the id of the target and returns None. The ids of target and tools are checked under their
// own argument names, before either is changed.
ObjectResult intersect(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"target", "tools"};
  static const Signature sig{"intersect", "Geometry", positional, 2, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(target, pyargs::extract_usize(bound[0], "target"));
  QUELLON_TRY(tools, pyargs::extract_ids(bound[1], "tools"));
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, target, "target"));
  QUELLON_TRY_STATUS(pyargs::check_object_ids(g.geometry, tools, "tools"));
  // The store is passed beside the model because the tools, which are used up, also lose their
  // materials.
  QUELLON_TRY_STATUS(from_result(geometry::intersect(g.geometry, g.store, target, tools)));
  return none();
}

ObjectResult sheet_boolean(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"op", "target", "tools"};
  static const Signature sig{"sheet_boolean", "Geometry", positional, 3, {}};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(op_text, pyargs::extract_string(bound[0], "op"));
  QUELLON_TRY(target, pyargs::extract_usize(bound[1], "target"));
  QUELLON_TRY(tools, pyargs::extract_ids(bound[2], "tools"));
  // Has no value until the chain below gives it one; the last branch returns, so it is set
  // wherever the code goes on.
  SheetBooleanOp op;
  // The match is exact, so \"Union\" is refused. A wrong word is reported before the mode is
  // tested, as it is wrong with or without a loaded mesh.
  if (op_text == "union") {
    op = SheetBooleanOp::Union;
  } else if (op_text == "difference") {
    op = SheetBooleanOp::Difference;
  } else if (op_text == "intersection") {
    op = SheetBooleanOp::Intersection;
  } else {
    return fail(PyError::value_error("unknown sheet boolean " + text::quoted(op_text)));
  }
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, target, "target"));
  QUELLON_TRY_STATUS(pyargs::check_object_ids(g.geometry, tools, "tools"));
  // The model decides whether the objects fit together, for instance as sheets in a common plane;
  // here only their ids were checked to exist.
  QUELLON_TRY_STATUS(from_result(g.geometry.sheet_boolean(op, target, tools)));
  return none();
}

// Accepts one id or a list of them and brings both to a list, so that the rest has a single path.
ObjectResult remove(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"id"};
  static const Signature sig{"remove", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  std::vector<std::uint64_t> ids;
  // The integer test decides how the argument is read. Everything else goes through extract_ids,
  // which refuses a str; its errors say \"id\" too, because that is the parameter's name for both
  // forms.
  if (PyLong_Check(bound[0])) {
    QUELLON_TRY(id, pyargs::extract_usize(bound[0], "id"));
    ids.push_back(id);
  } else {
    QUELLON_TRY(listed, pyargs::extract_ids(bound[0], "id"));
    ids = std::move(listed);
  }
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  // Checked to the end before the first removal: [0, 99] in a model of three objects raises an
  // IndexError and object 0 stays.
  for (const std::uint64_t id : ids) QUELLON_TRY_STATUS(pyargs::check_object_id(g.geometry, id, "id"));
  // The ids are handed over together and not one at a time, because the solids of one STEP file
  // can only be removed as a whole set, which a single call has to show.
  QUELLON_TRY_STATUS(from_result(geometry::remove_objects(g.geometry, ids)));
  return none();
}

// Records the cut for the build and returns None. One record serves both kinds: with `fillet` true
// the size is a radius, otherwise the distance of a chamfer.
ObjectResult cut_edges(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"id", "size", "fillet", "edges", "void"};
  static const Signature sig{"cut_edges", "Geometry", positional, 3, {}};
  Bound<5> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  EdgeCut cut;
  QUELLON_TRY(id, pyargs::extract_usize(bound[0], "id"));
  QUELLON_TRY(size, pyargs::extract_f64(bound[1], "size"));
  QUELLON_TRY(fillet, pyargs::extract_bool(bound[2], "fillet"));
  // A slot left null is read as None, which extract_edge_picks takes as every edge. An empty list
  // is different: it is a sequence that picks no edge by role.
  QUELLON_TRY(picks, pyargs::extract_edge_picks(bound[3] ? bound[3] : Py_None, "edges"));
  // When `void` is left out, the record keeps the value it was created with.
  if (bound[4]) {
    QUELLON_TRY(is_void, pyargs::extract_bool(bound[4], "void"));
    cut.is_void = is_void;
  }
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  cut.fillet = fillet;
  cut.size = size;
  cut.picks = std::move(picks);
  cut.object = id;  // any id: the build reports one that names no solid
  g.geometry.add_edge_cut(std::move(cut));
  return none();
}

// --- imports ----------------------------------------------------------------------

ObjectResult add_step(PyObject* self, FastArgs call) {
  // The file is read once here, for its solids and its unit. The steps run from cheap to lasting:
  // convert the arguments, refuse mesh mode, read, warn, and only then add objects.
  static constexpr const char* positional[] = {"path", "maxh"};
  static const Signature sig{"add_step", "Geometry", positional, 1, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(path, pyargs::extract_path(bound[0], "path"));
  QUELLON_TRY(maxh, maxh_arg(bound[1]));
  // Refused before the file is opened.
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(me.payload));
  // Reading is long work, watched for an interrupt.
  QUELLON_TRY(file, watched([&] { return geometry::read_step_file(path); }));
  if (!file) return fail(PyError::from(std::move(file).error()));
  // Said before anything is added, so that a filter turning it into an error adds nothing.
  if (file->unit_assumed)
    QUELLON_TRY_STATUS(warn(PyExc_UserWarning,
                            fmt::format("add_step: {} names no length unit (no LENGTH_UNIT in its contexts); its "
                                        "lengths are taken as millimetres",
                                        path)));
  // The model gets the path and the number of solids, not their shapes, and the one size applies
  // to each of them. This is why the file must stay where it is: the shapes are read from it at a
  // build.
  const auto ids = geometry::push_step_solids(me.payload.geometry, path, file->solids.size(), maxh);
  PyRef id_list = pyconv::list_of<std::uint64_t>(ids);
  // The unit is returned and not applied. For a file in millimetres it is 0.001, and the caller
  // brings the solids to metres by passing that factor to stretch.
  PyRef unit = to_py(file->unit_m);
  return geometry_methods::tuple_of({&id_list, &unit});
}

// Only records the path and the crease angle; the surface isn't read here. The work below is there
// to report early what can be known without reading it.
ObjectResult add_import(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"path", "crease_deg", "maxh"};
  static const Signature sig{"add_import", "Geometry", positional, 1, {}};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(path, pyargs::extract_path(bound[0], "path"));
  // Used when `crease_deg` is left out; the docstring gives the same 40 degrees.
  double crease_deg = 40.0;
  if (bound[1]) {
    QUELLON_TRY(c, pyargs::extract_f64(bound[1], "crease_deg"));
    crease_deg = c;
  }
  QUELLON_TRY(maxh, maxh_arg(bound[2]));
  PrimitiveSpec spec{PrimitiveSpec::Import{path, crease_deg, true}};
  // Done here and not by push_primitive, because the test of the file has to come between this
  // check and the append.
  QUELLON_TRY_STATUS(from_result(geometry::check_primitive(spec)));
  // Tested before the file is opened, so with a loaded mesh the caller hears about the mode and
  // not about a missing file. push tests it again, with the same outcome.
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(me.payload));
  // The file is read when the model is built, and again at every rebuild; one that cannot
  // be opened (missing, a folder, a device) is refused now, as add_step refuses it.
  if (auto opened = InputFile::open(path); !opened)
    return fail(PyError::from(std::move(opened).error().with_context(path + ": ")));
  return push(me.payload, {std::move(spec)}, maxh);
}

}  // namespace

// Pairs each function, or each instance of transform and ids_edit, with its Python name. That name
// is given a second time in the method's Signature, so the two have to be changed together; the
// same goes for the defaults in the docstring heads, such as points_per_turn=24.
std::span<const PyMethodDef> geometry_methods::modelling() {
  static const PyMethodDef methods[] = {
      method<add_box>("add_box", "add_box($self, size, position=(0.0, 0.0, 0.0), maxh=None)\n--\n\n"
                                 "A box from its lower corner `position` (default the origin) spanning\n"
                                 "`size` = (dx, dy, dz), metres; `maxh` its own mesh size (m) or None.\n"
                                 "Returns the object id."),
      method<add_cylinder>("add_cylinder",
                           "add_cylinder($self, radius, height, position=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), maxh=None)\n--\n\n"
                           "A cylinder of `radius` whose base circle is centred at `position`\n"
                           "(default the origin) and whose top lies `height` along `axis` (default\n"
                           "+z; only its direction counts), metres; `maxh` its own mesh size (m) or\n"
                           "None. Returns the object id."),
      method<add_sphere>("add_sphere", "add_sphere($self, radius, position=(0.0, 0.0, 0.0), maxh=None)\n--\n\n"
                                       "A sphere of `radius` centred at `position` (default the origin),\n"
                                       "metres; `maxh` its own mesh size (m) or None. Returns the object id."),
      method<add_cone>("add_cone", "add_cone($self, r1, r2, height, position=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), maxh=None)\n--\n\n"
                                   "A cone (frustum) of base radius `r1` at `position` (default the\n"
                                   "origin) and top radius `r2` (0 for a point) `height` along `axis`\n"
                                   "(default +z), metres; `maxh` its own mesh size (m) or None. Returns the\n"
                                   "object id."),
      method<add_wedge>("add_wedge", "add_wedge($self, size, top_x, position=(0.0, 0.0, 0.0), maxh=None)\n--\n\n"
                                     "A prism of depth dy along +y over the quadrilateral (0, 0), (dx, 0),\n"
                                     "(`top_x`, dz), (0, dz) of the xz plane, `size` = (dx, dy, dz), its\n"
                                     "corner at `position` (default the origin), metres; a triangle when\n"
                                     "`top_x` is 0. `maxh` its own mesh size (m) or None. Returns the object id."),
      method<add_torus>("add_torus",
                        "add_torus($self, major_radius, minor_radius, position=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), maxh=None)\n--\n\n"
                        "A torus centred at `position` (default the origin) around `axis`\n"
                        "(default +z), the tube of `minor_radius` on a circle of `major_radius`,\n"
                        "metres; `maxh` its own mesh size (m) or None. Returns the object id."),
      method<add_plate>("add_plate",
                        "add_plate($self, corner, u, v, maxh=None)\n--\n\n"
                        "The parallelogram from `corner` spanned by `u` and `v`.\n"
                        "`corner`, `u` and `v` are (x, y, z) in metres; `maxh` its own mesh\n"
                        "size (m) or None. Returns the object id."),
      method<add_disc>("add_disc", "add_disc($self, radius, center, axis=(0.0, 0.0, 1.0), maxh=None)\n--\n\n"
                                   "A disc sheet of `radius` centred at `center` with normal `axis`\n"
                                   "(default +z), metres; `maxh` its own mesh size (m) or None. Returns the\n"
                                   "object id."),
      method<add_polygon>("add_polygon",
                          "add_polygon($self, points, position=(0.0, 0.0, 0.0), holes=(), maxh=None)\n--\n\n"
                          "A planar polygon with holes, its vertices `(x, y)` (at z = 0) or\n"
                          "`(x, y, z)`, offset by `position`: an xy polygon, a plate for a\n"
                          "parallelogram in another plane.\n"
                          "Coordinates in metres; `position` defaults to the origin and `holes`\n"
                          "(rings of vertices as `points`) to none; `maxh` its own mesh size (m)\n"
                          "or None. Returns the object id."),
      method<extrude>("extrude",
                      "extrude($self, id, height, axis, maxh=None)\n--\n\n"
                      "Extrudes a sheet by `height` along `axis` into a solid, in place;\n"
                      "`maxh`, if given, becomes the solid's size. `height` and `maxh` in\n"
                      "metres."),
      method<loft>("loft",
                   "loft($self, a, b, maxh=None)\n--\n\n"
                   "The ruled solid between two sheet profiles; they are used up.\n"
                   "`maxh` its own mesh size (m) or None. Returns the object id."),
      method<revolve>("revolve",
                      "revolve($self, id, point, axis, angle, maxh=None)\n--\n\n"
                      "The solid a sheet profile sweeps turning by `angle` radians about the\n"
                      "axis along `axis` through `point`; the profile is used up.\n"
                      "`point` in metres; `maxh` its own mesh size (m) or None. Returns the\n"
                      "object id."),
      method<sweep>("sweep",
                    "sweep($self, profile, points, maxh=None)\n--\n\n"
                    "A round tube along the spline through `points`, its radius that of\n"
                    "the unmoved disc `profile`, which is used up.\n"
                    "`points` are (x, y, z) in metres; `maxh` its own mesh size (m) or\n"
                    "None. Returns the object id."),
      method<add_helix>("add_helix",
                        "add_helix($self, radius, pitch, turns, wire_radius, position=(0.0, 0.0, 0.0), "
                        "points_per_turn=24, segments=12, maxh=None)\n--\n\n"
                        "A helical coil of round wire about +z through `position`.\n"
                        "`radius` (of the coil), `pitch` (its rise per turn), `wire_radius`\n"
                        "and `position` (the centre of its first turn, default the origin) in\n"
                        "metres; `turns` the number of turns; `points_per_turn` points of the\n"
                        "wire's path per turn and `segments` sides of its cross-section;\n"
                        "`maxh` its own mesh size (m) or None. Returns the object id."),
      method<copy>("copy",
                   "copy($self, id)\n--\n\n"
                   "A copy of an object in the same place (its own region), with its\n"
                   "size and material; returns its id."),
      method<transform<Move::Translate>>("translate", "translate($self, id, d)\n--\n\n"
                                                      "Moves an object by the vector `d` (m)."),
      method<transform<Move::Rotate>>("rotate",
                                      "rotate($self, id, angle, axis, center)\n--\n\n"
                                      "Turns an object by `angle` radians about the axis along `axis`\n"
                                      "through `center` (right-handed). `center` in metres."),
      method<transform<Move::Mirror>>("mirror",
                                      "mirror($self, id, normal, point)\n--\n\n"
                                      "Mirrors an object across the plane through `point` with `normal`.\n"
                                      "`point` in metres."),
      method<transform<Move::Stretch>>("stretch",
                                       "stretch($self, id, factors, center)\n--\n\n"
                                       "Stretches an object by `factors` along x, y and z about `center`.\n"
                                       "`center` in metres."),
      method<ids_edit<IdsEdit::Fuse>>("fuse",
                                      "fuse($self, ids)\n--\n\n"
                                      "Fuses solid objects into the first one's material region."),
      method<intersect>("intersect",
                        "intersect($self, target, tools)\n--\n\n"
                        "`target` becomes what it shares with every tool; the tools are used\n"
                        "up and lose their material."),
      method<sheet_boolean>("sheet_boolean",
                            "sheet_boolean($self, op, target, tools)\n--\n\n"
                            "Combines the sheet `target` with the sheets `tools` in their common\n"
                            "plane: `op` is \"union\", \"difference\" or \"intersection\"; the tools\n"
                            "are used up."),
      method<ids_edit<IdsEdit::BringToFront>>(
          "bring_to_front",
          "bring_to_front($self, ids)\n--\n\n"
          "Puts the solids of `ids` above every other one, in order (the last\n"
          "wins); sheets have no region to order and are left as they are."),
      method<ids_edit<IdsEdit::MakeVoid>>("make_void",
                                          "make_void($self, ids)\n--\n\n"
                                          "Turns solids into holes, their walls boundary faces."),
      method<remove>("remove", "remove($self, id)\n--\n\n"
                               "Removes an object from the model (a list of ids: those objects);\n"
                               "its id is not used again. The solids of one STEP file go together:\n"
                               "remove all of them at once, as a list, or none."),
      method<cut_edges>("cut_edges",
                        "cut_edges($self, id, size, fillet, edges=None, void=False)\n--\n\n"
                        "Chamfers (`fillet=false`, `size` = distance) or fillets (`size` =\n"
                        "radius) edges of a solid, picked by the roles of the two faces\n"
                        "meeting there; `None` cuts every edge. `size` in metres."),
      method<add_step>("add_step",
                       "add_step($self, path, maxh=None)\n--\n\n"
                       "The solids of a STEP file (one object each, in the file's unit) and\n"
                       "the length of that unit in metres.\n\n"
                       "Returns `(ids, unit_m)`: the new object ids and the length of the file's unit\n"
                       "in metres (0.001 for a file in millimetres). The solids keep the file's numbers,\n"
                       "which the solvers read as metres: `stretch(id, (unit_m, unit_m, unit_m), (0, 0, 0))`\n"
                       "brings each to metres. `maxh` is the solids' own mesh size in the model's unit,\n"
                       "metres (it is not scaled by `stretch`), or None.\n\n"
                       "The file's solids go together: the file is read whole at every build of the model\n"
                       "(it must stay where it is), and `remove` takes all of them at once or none.\n\n"
                       "The file's unit is the length unit of its first context that names one. A part\n"
                       "whose own context names another (a part in metres inside a millimetre assembly)\n"
                       "is scaled into the file's unit, as are its placements."),
      method<add_import>("add_import",
                         "add_import($self, path, crease_deg=40.0, maxh=None)\n--\n\n"
                         "A closed STL or OBJ surface as a solid, split into smooth surfaces\n"
                         "at creases sharper than `crease_deg`.\n"
                         "Coordinates as in the file, taken as metres; `crease_deg` in degrees;\n"
                         "`maxh` its own mesh size (m) or None. Returns the object id."),
  };
  // The span points into the static array and stays valid after the return; a local array would be
  // gone by then.
  return methods;
}

}  // namespace quellon::py
