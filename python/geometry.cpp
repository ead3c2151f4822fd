// The Python class Geometry: construction and size settings, the object queries,
// materials and physics on objects, faces and the groups of a loaded mesh, mesh mode,
// meshing, and the model with its tags.
#include "python/geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/text_format.hpp"
#include "geom/auto_refine.hpp"
#include "geom/mesh_objects.hpp"
#include "geom/model_queries.hpp"
#include "python/args.hpp"
#include "python/geometry_conv.hpp"
#include "python/geometry_methods.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/warn.hpp"

namespace quellon::py {
namespace {

using pyconv::to_py;

using geometry_methods::Bound;
using geometry_methods::none;
using geometry_methods::opt_f64;
using geometry_methods::tuple_of;

// Reads an optional count. A null pointer (argument not passed) and Python's None both give an
// empty optional; a value that is neither goes through extract_usize, whose error names `arg` and
// is passed on unchanged. An empty result is therefore not an error, and callers such as mesh()
// read it as "no target given".
PyResult<std::optional<std::uint64_t>> opt_usize(PyObject* v, const char* arg) {
  if (!v || v == Py_None) return std::optional<std::uint64_t>{};
  QUELLON_TRY(n, pyargs::extract_usize(v, arg));
  return std::optional<std::uint64_t>{n};
}

// Shorter name for the three-number reader, used for directions and field vectors that must be
// given. Where the argument may be left out, opt_triple below tests for that first.
PyResult<Triple> triple(PyObject* v, const char* arg) { return pyargs::extract_triple(v, arg); }

// Like opt_usize, but for three numbers: not passed and None both mean "not given". The coax
// port's origin and axis and the wave port's polarisation come through here, so their specs
// receive an empty optional and not a made-up zero vector.
PyResult<std::optional<Triple>> opt_triple(PyObject* v, const char* arg) {
  if (!v || v == Py_None) return std::optional<Triple>{};
  QUELLON_TRY(t, triple(v, arg));
  return std::optional<Triple>{t};
}

// The common return value of the add_* methods. The braces make the conversion to 64 bits a
// checked one: a type that could lose digits would not compile here.
PyRef index_result(std::size_t index) { return to_py(std::uint64_t{index}); }

// --- construction and properties ----------------------------------------------

constexpr const char* kGeometryDoc =
    "Geometry(maxh=None, grading=True)\n"
    "--\n"
    "\n"
    "The quellon geometry: solids and sheets on tessark (or a loaded\n"
    "mesh), the materials and physics placed on them, and their mesh.\n"
    "Lengths are in metres throughout; `maxh` is the overall mesh size (m, None for\n"
    "none) and `grading` lets the size grow gradually away from finer parts.";

// Python's Geometry(...). The signature asks for no argument, so both slots of `bound` can be
// null. Everything is read into locals first and the object is created in the last statement, so a
// bad argument leaves no half-built Geometry behind.
ObjectResult geometry_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* positional[] = {"maxh", "grading"};
  static const Signature sig{"__new__", "Geometry", positional, 0, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, bound));
  QUELLON_TRY(maxh, pyargs::extract_opt_f64_arg(bound[0], "maxh"));
  // The default holds only when the argument was left out and its slot is null. An explicit None
  // is not taken as "use the default": it goes to extract_bool like other values. The value must
  // agree with the `grading=True` shown in kGeometryDoc.
  bool grading = true;
  if (bound[1]) {
    QUELLON_TRY(g, pyargs::extract_bool(bound[1], "grading"));
    grading = g;
  }
  // The size is stored twice: in the native Geometry and as mesh_maxh. The Python property
  // `mesh_maxh` changes only the second, and that is the one mesh_objects_tuple falls back on when
  // a mesh() call passes no size of its own.
  PyGeometry payload;
  payload.geometry = Geometry(maxh);
  payload.mesh_maxh = maxh;
  payload.grading = grading;
  // The object is made from `subtype` and not from a fixed class, so that calling a Python
  // subclass of Geometry gives an instance of that subclass.
  return create_object(subtype, std::move(payload));
}

// One getter body for the optional sizes kept directly in the payload. The member pointer is a
// template argument, so each property gets its own function with the plain signature that
// getter_entry needs; an empty optional is handed to opt_f64 as it is.
template <std::optional<double> PyGeometry::*Field>
ObjectResult get_size(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  return opt_f64(me.payload.*Field);
}

// The matching setter, with the name used in error messages as a second template argument. It
// stores the number without a range check: for mesh_maxh that check comes at meshing, in
// mesh_objects_tuple, where a size from the call and the stored size pass through the same test.
template <std::optional<double> PyGeometry::*Field, const char* Name>
PyResult<void> set_size(PyObject* self, PyObject* value) {
  // The value is converted before the object is borrowed for writing, so a value that is no number
  // fails with the old setting still in place.
  QUELLON_TRY(v, pyargs::extract_opt_f64_arg(value, Name));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  me.payload.*Field = v;
  return {};
}
// A string literal cannot be a template argument, but a named array of static storage can. That is
// why the name stands here and is not written in the property table.
constexpr char kMeshMaxh[] = "mesh_maxh";

// Elements across a region: a count, so only a positive finite number means anything
// (an infinite one would ask for an endless refinement).
PyResult<void> check_cells_across(const std::optional<double>& v) {
  // No value passes, since None means "no such request". The isfinite test refuses NaN and
  // infinity, the comparison zero and below: 4.0 and 0.5 pass, while 0.0, -2.0, NaN and infinity
  // give a ValueError. A count need not be whole.
  if (v && !(std::isfinite(*v) && *v > 0.0))
    return fail(PyError::value_error("cells_across must be a positive finite number, got " + text::plain(*v)));
  return {};
}

// A size of zero or below (or NaN) would ask the mesher for endless refinement.
PyResult<void> check_mesh_maxh(const std::optional<double>& v) {
  // Written as "not greater than zero" and not as "zero or below" because each comparison with NaN
  // is false: `*v <= 0.0` would let NaN through to the mesher. So 1e-3 passes and 0.0, -1.0 and
  // NaN are refused. Infinity passes here, unlike in check_cells_across.
  if (v && !(*v > 0.0)) return fail(PyError::value_error("maxh must be a positive number, got " + text::plain(*v)));
  return {};
}

// A setter of its own, where mesh_maxh uses the plain set_size, because the count is checked as it
// is stored. mesh_objects_tuple relies on that: it checks only the count passed with the call and
// takes the stored one as it is.
PyResult<void> set_cells_across(PyObject* self, PyObject* value) {
  QUELLON_TRY(v, pyargs::extract_opt_f64_arg(value, "cells_across"));
  // Checked ahead of the borrow and the store, so a refused count leaves the former one in force.
  QUELLON_TRY_STATUS(check_cells_across(v));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  me.payload.cells_across = v;
  return {};
}

// The scale lives in the native Geometry and has no copy in the payload, so get_size cannot serve
// it.
ObjectResult get_size_scale(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  return to_py(me.payload.geometry.size_scale());
}

// Only the conversion to a number happens here. Whether the factor is acceptable is decided by the
// native set_size_scale, and from_result turns its refusal into the Python exception.
PyResult<void> set_size_scale(PyObject* self, PyObject* value) {
  QUELLON_TRY(scale, pyargs::extract_f64(value, "scale"));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  return from_result(me.payload.geometry.set_size_scale(scale));
}

// Mesh mode has no flag of its own: it is the presence of `loaded_mesh`, which load_msh sets. The
// other methods test the same member, so the property cannot disagree with how they behave.
ObjectResult get_mesh_mode(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  return to_py(me.payload.loaded_mesh.has_value());
}

// --- object queries ------------------------------------------------------------

ObjectResult objects(PyObject* self) {
  // A shared borrow is enough for the queries, which change nothing in the payload; the methods
  // that add or edit take the exclusive one.
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  std::vector<std::uint64_t> live;
  const auto& list = me.payload.geometry.objects();
  // An object's id is its place in this list. Entries that are not live stay in the list and are
  // skipped, so the ids of the others do not shift: with three objects of which number 1 was
  // removed, the result is [0, 2] and not [0, 1].
  for (std::size_t id = 0; id < list.size(); ++id)
    if (list[id].live) live.push_back(id);
  return pyconv::usize_vec_into_list(std::move(live));
}

// The box comes from one of two sources. In mesh mode there are no objects to measure, so the
// nodes of the loaded volume mesh are used; otherwise the objects are. The second way can fail,
// and its error is raised in Python.
ObjectResult bbox(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  const PyGeometry& g = me.payload;
  if (g.loaded_mesh) return pyconv::bbox_into_list(loaded_mesh::node_bbox(g.loaded_mesh->volume));
  QUELLON_TRY(box, from_result(geometry::model_bbox(g.geometry)));
  return pyconv::bbox_into_list(box);
}

// One body for is_sheet and is_void, chosen at compile time. Each instantiation has its own static
// `sig`, so an argument error names the method the user called.
template <bool Sheet>
ObjectResult object_flag(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"id"};
  static const Signature sig{Sheet ? "is_sheet" : "is_void", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(id, pyargs::extract_usize(bound[0], "id"));
  // The id is checked before object(id) is called below, as the caller may pass any number. The
  // check is on the id alone: no test of `live` follows, so an id whose object was removed still
  // gets its answer.
  QUELLON_TRY_STATUS(pyargs::check_object_id(me.payload.geometry, id, "id"));
  const GeomObject& o = me.payload.geometry.object(id);
  // The two answers come from different places: being a sheet follows from the shape, while being
  // a hole is a mark on the object itself.
  return to_py(Sheet ? o.shape.is_sheet() : o.is_void);
}

// --- physics -------------------------------------------------------------------

// Appends `kind` on the targets through the shared resolve-and-append step.
ObjectResult append(PyGeometry& g, PhysicsKind kind, const std::vector<Key>& keys) {
  // The last step of the add_* methods that need nothing beyond a kind and its targets. The store,
  // the geometry and g.loaded() are all handed over, so the callers need not ask whether a mesh is
  // loaded. The index that comes back is the one Python later gives to physics_tag() or
  // physics_since().
  QUELLON_TRY(index, from_result(geometry::add_physics(g.store, g.geometry, g.loaded(), std::move(kind), keys)));
  return index_result(index);
}

// Wraps a port or boundary description in the two layers the store expects, FaceSpec inside
// PhysicsKind::Face, so that the methods below can pass the bare alternative.
ObjectResult append_face(PyGeometry& g, FaceSpec::Variant spec, const std::vector<Key>& keys) {
  return append(g, {PhysicsKind::Face{FaceSpec{std::move(spec)}}}, keys);
}

// On the geometry of a layout, the plate sheets of a lumped port or element: their edges
// across the current go onto the drawn conductors they miss by less than the model's
// resolution, and a gap beyond it, which leaves the element open, is said.
PyResult<void> check_sheets_on_layout(PyGeometry& g, const std::vector<Key>& keys, const Triple& direction,
                                      const char* method) {
  // A geometry without layout conductors has nothing to compare the sheets with, so this returns
  // at once and the sheets of an ordinary model are left as drawn.
  if (!g.layout_conductors) return {};
  for (const Key& key : keys) {
    // Reduces a key to the object whose sheet it means. An object key gives its id, a face key
    // gives its owner but only when the role is negative; other keys leave `id` empty and are
    // skipped below.
    std::optional<ObjectId> id;
    if (const auto* face = std::get_if<Key::Face>(&key.value); face && face->role < 0) id = face->owner;
    if (const auto* object = std::get_if<Key::Object>(&key.value)) id = object->id;
    // A key that names no object, or an id past the end of the list, is passed over in silence.
    // This function only adjusts and reports sheets; resolving the targets is left to the append
    // step that follows it. The range test must also come before object(*id).
    if (!id || *id >= g.geometry.objects().size()) continue;
    const GeomObject& o = g.geometry.object(*id);
    // Two variants are opened in turn, first the shape and then the sheet's form, each giving null
    // when it holds something else. Solids and sheets of another form, such as discs, so fall out
    // without an error.
    const auto* sheet = std::get_if<tessark::Sheet>(&o.shape.value);
    const auto* plate = sheet ? std::get_if<tessark::Sheet::Plate>(&sheet->value) : nullptr;
    // Only a live plate without transforms is compared. The numbers held in the plate are then its
    // place as it stands, and the corrected plate can be written back in the same terms.
    if (!o.live || !plate || !o.transforms.empty()) continue;
    // The label at the end says in a warning which call and which sheet it is about, for example
    // "add_lumped_port: sheet 3".
    rfic::TerminalCheck check =
        rfic::check_terminals(*g.layout_conductors, *plate, direction, fmt::format("{}: sheet {}", method, *id));
    // A corrected plate comes back only when an edge was moved; otherwise the object is not
    // touched. It replaces the shape under the same id, so the keys the caller already holds still
    // name it.
    if (check.snapped) g.geometry.set_sheet(*id, tessark::Sheet{*check.snapped});
    // A warning filter set to "error" makes warn() fail. That ends the whole add_* call, and since
    // the callers append their physics after this check, no port or element is added in that case.
    for (const std::string& text : check.warnings) QUELLON_TRY_STATUS(warn(PyExc_UserWarning, text));
  }
  return {};
}

// The one positional parameter of nearly all the add_* methods. It takes slot 0 of `bound`, and
// the keyword parameters follow in the order of their table: keyword number i, counted from 0, is
// in slot i + 1. Each Bound<N> below is therefore one larger than its keyword table.
constexpr const char* kTargets[] = {"targets"};

// add_pec, add_pmc, add_abc, add_far_field: a kind without parameters.
template <int Kind>
ObjectResult add_plain(PyObject* self, FastArgs call) {
  // The order here, the order of `kinds` below and the numbers in the method table (add_plain<0>
  // is add_pec, add_plain<3> is add_far_field) must agree. A name moved alone would leave a method
  // that places one kind and reports errors under another name.
  static constexpr const char* names[] = {"add_pec", "add_pmc", "add_abc", "add_far_field"};
  static const Signature sig{names[Kind], "Geometry", kTargets, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // The exclusive borrow is taken before the targets are read and kept until the physics is
  // stored, so the geometry the keys are resolved against does not change in between.
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  // Same order as `names`. PEC and the far-field surface are kinds of their own, while PMC and ABC
  // are face descriptions and need the extra FaceSpec layer.
  const PhysicsKind kinds[] = {{PhysicsKind::Pec{}},
                               {PhysicsKind::Face{FaceSpec{FaceSpec::Pmc{}}}},
                               {PhysicsKind::Face{FaceSpec{FaceSpec::Abc{}}}},
                               {PhysicsKind::FarField{}}};
  return append(me.payload, kinds[Kind], keys);
}

// Does not go through append(), because a periodic pair has two target lists that belong together.
// Both are read before the store is touched, so an error in `b` does not leave side `a` behind
// alone.
ObjectResult add_periodic(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"a", "b"};
  static const Signature sig{"add_periodic", "Geometry", positional, 2, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(a, pyargs::extract_keys(bound[0], "a"));
  QUELLON_TRY(b, pyargs::extract_keys(bound[1], "b"));
  PyGeometry& g = me.payload;
  // One index comes back for the whole pair. Its two sides have separate mesh tags: physics_tag()
  // gives side a's, and side b's is the next number.
  QUELLON_TRY(index, from_result(geometry::add_periodic(g.store, g.loaded(), a, b)));
  return index_result(index);
}

ObjectResult add_pml(PyObject* self, FastArgs call) {
  // The flag beside each name tells whether the keyword must be given. All seven are required
  // here; optional ones, such as `origin` of the coax port, carry false and can leave their slot
  // null.
  static constexpr KeywordParam keywords[] = {{"direction", true}, {"inner_face", true}, {"thickness", true},
                                              {"er_base", true},   {"ur_base", true},    {"exponent", true},
                                              {"delta_max", true}};
  static const Signature sig{"add_pml", "Geometry", kTargets, 1, keywords};
  // One slot for `targets` and seven for the keywords. A keyword added to the table needs a larger
  // Bound, and the slot numbers below shift if it is not added at the end.
  Bound<8> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  PmlSpec spec;
  QUELLON_TRY(direction, triple(bound[1], "direction"));
  QUELLON_TRY(inner_face, pyargs::extract_f64(bound[2], "inner_face"));
  QUELLON_TRY(thickness, pyargs::extract_f64(bound[3], "thickness"));
  QUELLON_TRY(er_base, pyargs::extract_f64(bound[4], "er_base"));
  QUELLON_TRY(ur_base, pyargs::extract_f64(bound[5], "ur_base"));
  QUELLON_TRY(exponent, pyargs::extract_f64(bound[6], "exponent"));
  QUELLON_TRY(delta_max, pyargs::extract_f64(bound[7], "delta_max"));
  // The values are assigned by position and all but `direction` are plain numbers, so two swapped
  // ones would compile and give a wrong layer without a message. The order must follow the fields
  // of PmlSpec.
  spec = {0, direction, inner_face, thickness, er_base, ur_base, exponent, delta_max};
  return append(me.payload, {PhysicsKind::Pml{spec}}, keys);
}

// All keywords are required. A width or height of 0 is passed on as it is: it asks for the face's
// own extent and is not an error here.
ObjectResult add_rect_port(PyObject* self, FastArgs call) {
  static constexpr KeywordParam keywords[] = {
      {"width", true}, {"height", true}, {"mode", true}, {"er", true}, {"power", true}};
  static const Signature sig{"add_rect_port", "Geometry", kTargets, 1, keywords};
  Bound<6> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  QUELLON_TRY(width, pyargs::extract_f64(bound[1], "width"));
  QUELLON_TRY(height, pyargs::extract_f64(bound[2], "height"));
  // The mode must be a sequence of exactly two counts, which is what makes mode[0] and mode[1]
  // below valid. This reader takes no argument name, so noted() supplies "mode" to the error.
  QUELLON_TRY(mode, noted(pyargs::to_sequence_of_length(bound[3], 2, &pyargs::to_usize), "mode"));
  QUELLON_TRY(er, pyargs::extract_f64(bound[4], "er"));
  QUELLON_TRY(power, pyargs::extract_f64(bound[5], "power"));
  // Filled by position like the other face descriptions; the two mode numbers go in as an inner
  // pair, in the order the user gave them: mode=(1, 0) arrives as {1, 0}.
  return append_face(me.payload, FaceSpec::Rectangular{0, width, height, {mode[0], mode[1]}, er, power},
                     keys);
}

// The angles stay in degrees all the way into the description, with no conversion here. Code that
// reads the Floquet spec must expect degrees.
ObjectResult add_floquet_port(PyObject* self, FastArgs call) {
  static constexpr KeywordParam keywords[] = {
      {"scan_theta_deg", true}, {"scan_phi_deg", true}, {"mode_nr", true}, {"power", true}};
  static const Signature sig{"add_floquet_port", "Geometry", kTargets, 1, keywords};
  Bound<5> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  QUELLON_TRY(theta, pyargs::extract_f64(bound[1], "scan_theta_deg"));
  QUELLON_TRY(phi, pyargs::extract_f64(bound[2], "scan_phi_deg"));
  // Read as a 32-bit unsigned number, unlike the indices elsewhere, which use extract_usize. No
  // test for the known mode numbers follows: 1 means TE and other values mean TM.
  QUELLON_TRY(mode_nr, noted(pyargs::to_int<std::uint32_t>(bound[3]), "mode_nr"));
  QUELLON_TRY(power, pyargs::extract_f64(bound[4], "power"));
  return append_face(me.payload, FaceSpec::Floquet{0, theta, phi, mode_nr, power}, keys);
}

// The field vector goes into the description as given, without being scaled to unit length here;
// `power` is a separate number.
ObjectResult add_user_port(PyObject* self, FastArgs call) {
  static constexpr KeywordParam keywords[] = {{"e_field", true}, {"power", true}};
  static const Signature sig{"add_user_port", "Geometry", kTargets, 1, keywords};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  QUELLON_TRY(e_field, triple(bound[1], "e_field"));
  QUELLON_TRY(power, pyargs::extract_f64(bound[2], "power"));
  return append_face(me.payload, FaceSpec::UserDefined{0, e_field, power}, keys);
}

// Only the radii, the permittivity and the power are required. `origin` and `z_axis` are each
// optional on their own, so one can be given without the other.
ObjectResult add_coax_port(PyObject* self, FastArgs call) {
  static constexpr KeywordParam keywords[] = {{"ri", true},    {"ro", true},      {"er", true},
                                              {"power", true}, {"origin", false}, {"z_axis", false}};
  static const Signature sig{"add_coax_port", "Geometry", kTargets, 1, keywords};
  Bound<7> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  QUELLON_TRY(ri, pyargs::extract_f64(bound[1], "ri"));
  QUELLON_TRY(ro, pyargs::extract_f64(bound[2], "ro"));
  QUELLON_TRY(er, pyargs::extract_f64(bound[3], "er"));
  QUELLON_TRY(power, pyargs::extract_f64(bound[4], "power"));
  // An axis origin that is not given stays an empty optional in the description. That keeps it
  // apart from an explicit (0, 0, 0), which is a real place in the model and would put the port's
  // axis there.
  QUELLON_TRY(origin, opt_triple(bound[5], "origin"));
  QUELLON_TRY(z_axis, opt_triple(bound[6], "z_axis"));
  return append_face(me.payload, FaceSpec::Coax{0, ri, ro, origin, z_axis, er, power}, keys);
}

// Reads everything first, then puts the sheets onto the layout's conductors, then appends the
// port. Only the last two steps change the geometry, so a bad argument among the many keywords
// leaves it as it was.
ObjectResult add_lumped_port(PyObject* self, FastArgs call) {
  static constexpr KeywordParam keywords[] = {{"z0", true},     {"l", true},     {"direction", true},
                                              {"width", true},  {"height", true}, {"power", true},
                                              {"c", false}};
  static const Signature sig{"add_lumped_port", "Geometry", kTargets, 1, keywords};
  Bound<8> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  QUELLON_TRY(z0, pyargs::extract_f64(bound[1], "z0"));
  QUELLON_TRY(l, pyargs::extract_f64(bound[2], "l"));
  QUELLON_TRY(direction, triple(bound[3], "direction"));
  QUELLON_TRY(width, pyargs::extract_f64(bound[4], "width"));
  QUELLON_TRY(height, pyargs::extract_f64(bound[5], "height"));
  QUELLON_TRY(power, pyargs::extract_f64(bound[6], "power"));
  // `c` left out and `c=None` both give an empty optional, meaning no series capacitor. A
  // capacitance of 0 is a number and is passed on as such, so it does not mean the same.
  QUELLON_TRY(c, pyargs::extract_opt_f64_arg(bound[7], "c"));
  // Must come before the append. It may move the plate's edges, and it may fail when a warning is
  // treated as an error; after the append, such a failure would leave a port that the user was
  // told had not been made.
  QUELLON_TRY_STATUS(check_sheets_on_layout(me.payload, keys, direction, "add_lumped_port"));
  // `c` stands third among the user's values here although it is the last keyword, and `direction`
  // comes before the width. LumpedElement below has another order, so the two lines must not be
  // copied from each other.
  return append_face(me.payload, FaceSpec::Lumped{0, z0, l, c, direction, width, height, power}, keys);
}

// The same steps as add_lumped_port, with a resistance where the port has its reference impedance
// and without a drive power.
ObjectResult add_lumped_element(PyObject* self, FastArgs call) {
  static constexpr KeywordParam keywords[] = {{"r", true},     {"l", true},      {"direction", true},
                                              {"width", true}, {"height", true}, {"c", false}};
  static const Signature sig{"add_lumped_element", "Geometry", kTargets, 1, keywords};
  Bound<7> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  QUELLON_TRY(r, pyargs::extract_f64(bound[1], "r"));
  QUELLON_TRY(l, pyargs::extract_f64(bound[2], "l"));
  QUELLON_TRY(direction, triple(bound[3], "direction"));
  QUELLON_TRY(width, pyargs::extract_f64(bound[4], "width"));
  QUELLON_TRY(height, pyargs::extract_f64(bound[5], "height"));
  QUELLON_TRY(c, pyargs::extract_opt_f64_arg(bound[6], "c"));
  QUELLON_TRY_STATUS(check_sheets_on_layout(me.payload, keys, direction, "add_lumped_element"));
  // In this description `direction` comes last, after the width and height, unlike in
  // FaceSpec::Lumped.
  return append_face(me.payload, FaceSpec::LumpedElement{0, r, l, c, width, height, direction}, keys);
}

// The port needs its own native call because the indices in `pec` go along with the targets. The
// mode solver's kind is settled here already, from the name and from whether a frequency was
// given, so an unfit name fails before anything is stored.
ObjectResult add_wave_port(PyObject* self, FastArgs call) {
  static constexpr KeywordParam keywords[] = {
      {"mode_kind", true}, {"mode_index", true}, {"power", true},
      {"f0", false},       {"pec", false},        {"polarisation", false}};
  static const Signature sig{"add_wave_port", "Geometry", kTargets, 1, keywords};
  Bound<7> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  QUELLON_TRY(mode_kind, pyargs::extract_string(bound[1], "mode_kind"));
  QUELLON_TRY(mode_index, pyargs::extract_usize(bound[2], "mode_index"));
  QUELLON_TRY(power, pyargs::extract_f64(bound[3], "power"));
  QUELLON_TRY(f0, pyargs::extract_opt_f64_arg(bound[4], "f0"));
  QUELLON_TRY(pec, pyargs::extract_pec_tags(bound[5]));
  QUELLON_TRY(polarisation, opt_triple(bound[6], "polarisation"));
  // Only the presence of f0 matters for this choice, not its value: "auto" with an f0 picks the
  // vector solve and without one the scalar TE solve.
  QUELLON_TRY(kind, from_result(geometry::wave_mode_kind(mode_kind, f0.has_value())));
  PyGeometry& g = me.payload;
  // The empty braces stand in the place between the kind and the power; the conductors named by
  // `pec` are not put there but passed beside the description in the call below.
  FaceSpec::WaveNumerical spec{0, f0, mode_index, kind, {}, power, polarisation};
  QUELLON_TRY(index, from_result(geometry::add_wave_port(g.store, g.geometry, g.loaded(), std::move(spec), keys,
                                                         {pec.begin(), pec.end()})));
  return index_result(index);
}

// Starts from a default SurfaceImpedance and overwrites what the user gave, since several fields
// have defaults of their own. The other add_* methods fill their whole description in one list.
ObjectResult add_surface_impedance(PyObject* self, FastArgs call) {
  static constexpr KeywordParam keywords[] = {{"conductivity", true}, {"mur", true},        {"er", true},
                                              {"thickness", false},   {"two_sided", false}, {"sheet", false},
                                              {"zs", false}};
  static const Signature sig{"add_surface_impedance", "Geometry", kTargets, 1, keywords};
  Bound<8> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "targets"));
  FaceSpec::SurfaceImpedance spec;
  QUELLON_TRY(conductivity, pyargs::extract_f64(bound[1], "conductivity"));
  QUELLON_TRY(mur, pyargs::extract_f64(bound[2], "mur"));
  QUELLON_TRY(er, pyargs::extract_f64(bound[3], "er"));
  QUELLON_TRY(thickness, pyargs::extract_opt_f64_arg(bound[4], "thickness"));
  spec.conductivity = conductivity;
  spec.mur = mur;
  spec.er = er;
  spec.thickness = thickness;
  // When the keyword is left out, the field keeps the default the struct gives it. The same holds
  // for `sheet` below, so these defaults and the False in the method's signature text must be kept
  // in step.
  if (bound[5]) {
    QUELLON_TRY(two_sided, pyargs::extract_bool(bound[5], "two_sided"));
    spec.two_sided = two_sided;
  }
  if (bound[6]) {
    QUELLON_TRY(sheet, pyargs::extract_bool(bound[6], "sheet"));
    spec.sheet = sheet;
  }
  // `zs` is an optional pair, the resistance first and the reactance second. When it is missing
  // the field stays empty, and the impedance comes from the conductor's values; conductivity, mur
  // and er are required arguments in both cases.
  QUELLON_TRY(zs, pyargs::extract_zs(bound[7]));
  if (zs) spec.zs = std::array<double, 2>{zs->first, zs->second};
  PyGeometry& g = me.payload;
  // A solid's faces in the built model (a loaded mesh has no objects at all).
  const geometry::FacesOf faces_of = [&g](ObjectId id) -> Result<std::vector<Target::Face>> {
    // This callback is called by native code, so it returns a native Result and an error goes back
    // without from_result. The name `keys` hides the user's targets inside it: here it means the
    // faces of one solid.
    QUELLON_TRY(keys, geometry::faces_of(g.geometry, id));
    std::vector<Target::Face> faces;
    faces.reserve(keys.size());
    // The geometry speaks of FaceKey, the physics store of Target::Face; the shell check compares
    // the two, so each face is converted to the store's form.
    for (const FaceKey& k : keys) faces.push_back(from_face_key(k));
    return faces;
  };
  // The check for a complete shell around a meshed solid needs to know all faces of that solid,
  // which the store alone does not hold. The callback supplies them; it refers to `g` and is used
  // only while this call runs.
  QUELLON_TRY(index, from_result(geometry::add_surface_impedance(g.store, g.geometry, g.loaded(),
                                                                 std::move(spec), keys, faces_of)));
  return index_result(index);
}

// The Python class name of a record kind and its parameters; NotImplementedError for
// a kind that has no Python object. One overload per kind, no catch-all.
struct PhysicsObject {
  // The dict is filled by the overload that matches the record, next to the name it returns. It
  // belongs to one record: a PhysicsObject used twice would carry the parameters of the first into
  // the second, so physics_since makes a new one each time.
  PyRef params = expect_object(PyDict_New());

  // Gives an error in the place of a class name. The return type is that of the naming overloads,
  // so they can simply return its result. The message contains the whole record as text.
  PyResult<const char*> unsupported(const PhysicsKind& kind) {
    return fail(PyError(PyExc_NotImplementedError,
                        fmt::format("no Python object for the native physics {}", to_text(kind))));
  }
  // Each overload gets the concrete description and also the FaceSpec around it. The naming
  // overloads use the first, the unsupported ones need the second for their message.
  PyResult<const char*> face(const FaceSpec& spec) {
    return std::visit([&](const auto& f) { return (*this)(f, spec); }, spec.value);
  }
  // A boundary without parameters: the dict stays empty, and the Python constructor is then called
  // without arguments.
  PyResult<const char*> operator()(const FaceSpec::Abc&, const FaceSpec&) { return "ABC"; }
  PyResult<const char*> operator()(const FaceSpec::Pmc&, const FaceSpec&) { return "PMC"; }
  // The dict keys are the parameter names of the Python class LumpedPort, so renaming one there
  // needs the same change here. A missing capacitor is still written under "c", through the setter
  // for optional numbers.
  PyResult<const char*> operator()(const FaceSpec::Lumped& p, const FaceSpec&) {
    PyObject* d = params.get();
    QUELLON_TRY_STATUS(pyconv::dict_set_vec3(d, "direction", p.direction));
    QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "z0", p.z0));
    QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "l", p.l));
    QUELLON_TRY_STATUS(pyconv::dict_set_opt_f64(d, "c", p.c));
    QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "power", p.power));
    QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "width", p.width));
    QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "height", p.height));
    return "LumpedPort";
  }
  // Writes every field, including those the user left at their defaults, so that the Python object
  // is rebuilt with the same values even if its own defaults differ.
  PyResult<const char*> operator()(const FaceSpec::SurfaceImpedance& p, const FaceSpec&) {
    PyObject* d = params.get();
    QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "conductivity", p.conductivity));
    QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "mur", p.mur));
    QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "er", p.er));
    QUELLON_TRY_STATUS(pyconv::dict_set_opt_f64(d, "thickness", p.thickness));
    QUELLON_TRY_STATUS(pyconv::dict_set_bool(d, "two_sided", p.two_sided));
    QUELLON_TRY_STATUS(pyconv::dict_set_bool(d, "sheet", p.sheet));
    // "zs" is present in the dict in both cases: a list of two numbers when the impedance was
    // given directly, None when it follows from the conductor.
    PyRef zs = p.zs ? pyconv::list_of<double>(*p.zs) : none();
    QUELLON_TRY_STATUS(pyconv::dict_set_object(d, "zs", std::move(zs)));
    return "SurfaceImpedance";
  }
  // These kinds are listed one by one although they do the same thing. std::visit needs an
  // overload for each alternative, so a kind added to FaceSpec stops the build here until someone
  // decides how Python should see it.
  PyResult<const char*> operator()(const FaceSpec::Rectangular&, const FaceSpec& s) { return unsupported_face(s); }
  PyResult<const char*> operator()(const FaceSpec::Floquet&, const FaceSpec& s) { return unsupported_face(s); }
  PyResult<const char*> operator()(const FaceSpec::UserDefined&, const FaceSpec& s) { return unsupported_face(s); }
  PyResult<const char*> operator()(const FaceSpec::Coax&, const FaceSpec& s) { return unsupported_face(s); }
  PyResult<const char*> operator()(const FaceSpec::LumpedElement&, const FaceSpec& s) {
    return unsupported_face(s);
  }
  PyResult<const char*> operator()(const FaceSpec::WaveNumerical&, const FaceSpec& s) {
    return unsupported_face(s);
  }
  // Puts the face description back into a PhysicsKind, because the message is made from the text
  // of a whole record.
  PyResult<const char*> unsupported_face(const FaceSpec& s) {
    return unsupported({PhysicsKind::Face{s}});
  }

  // Entry point: finds the overload for the record and returns the class name, with `params`
  // filled as a side effect. The names are string literals and so stay valid after this object is
  // gone. On an error the dict may be partly filled and must not be used.
  PyResult<const char*> of(const PhysicsKind& kind) {
    struct Visit {
      PhysicsObject& o;
      const PhysicsKind& kind;
      PyResult<const char*> operator()(const PhysicsKind::Face& f) { return o.face(f.spec); }
      PyResult<const char*> operator()(const PhysicsKind::Pec&) { return "PEC"; }
      PyResult<const char*> operator()(const PhysicsKind::FarField&) { return "FarFieldSurface"; }
      // Writes the seven values that add_pml takes as keywords, under the same names, so the dict
      // can be used to make the same layer again.
      PyResult<const char*> operator()(const PhysicsKind::Pml& p) {
        PyObject* d = o.params.get();
        QUELLON_TRY_STATUS(pyconv::dict_set_vec3(d, "direction", p.spec.direction));
        QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "inner_face", p.spec.inner_face));
        QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "thickness", p.spec.thickness));
        QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "er_base", p.spec.er_base));
        QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "ur_base", p.spec.ur_base));
        QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "exponent", p.spec.exponent));
        QUELLON_TRY_STATUS(pyconv::dict_set_f64(d, "delta_max", p.spec.delta_max));
        return "PML";
      }
      // The only overload that needs the whole record, which is why Visit carries `kind`. A
      // periodic pair has no Python class here and makes physics_since fail.
      PyResult<const char*> operator()(const PhysicsKind::Periodic&) { return o.unsupported(kind); }
    };
    return std::visit(Visit{*this, kind}, kind.value);
  }
};

// Lets Python make objects for physics that native code placed: the caller notes the number of
// records, runs a native builder, then asks for those from that index on.
ObjectResult physics_since(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"start"};
  static const Signature sig{"physics_since", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(start, pyargs::extract_usize(bound[0], "start"));
  const auto& physics = me.payload.store.physics;
  PyRef list = expect_object(PyList_New(0));
  // A start at or past the end gives an empty list and no error. With five records, start 3
  // returns records 3 and 4 and start 5 returns [].
  for (std::size_t i = start; i < physics.size(); ++i) {
    PhysicsObject object;
    // One record without a Python class ends the whole call with NotImplementedError. The list
    // made so far is dropped, so Python does not get a result with a gap that would shift the
    // indices.
    QUELLON_TRY(name, object.of(physics[i].kind));
    // Made at its final length with empty places. PyList_SetItem below takes over the reference it
    // is given, hence the release(); the list must not reach Python code before each place is
    // filled.
    PyRef targets = expect_object(PyList_New(static_cast<Py_ssize_t>(physics[i].targets.size())));
    for (std::size_t t = 0; t < physics[i].targets.size(); ++t)
      PyList_SetItem(targets.get(), static_cast<Py_ssize_t>(t), pyconv::target_to_py(physics[i].targets[t]).release());
    PyRef kind = to_py(std::string_view(name));
    // tuple_of takes the three references away from their owners, so `kind`, `object.params` and
    // `targets` are empty after this line. They are made anew for the next record.
    PyRef item = tuple_of({&kind, &object.params, &targets});
    // Unlike PyList_SetItem, PyList_Append takes a reference of its own. `item` therefore keeps
    // and drops its reference normally; a release() here would leak the tuple.
    if (PyList_Append(list.get(), item.get()) < 0) return fail(PyError::fetch());
  }
  return list;
}

// --- materials -----------------------------------------------------------------

ObjectResult material(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"key"};
  static const Signature sig{"material", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(key, pyargs::extract_key(bound[0], "key"));
  const PyGeometry& g = me.payload;
  // Two different outcomes: a key that cannot be resolved is an error, while a key that resolves
  // to something without a material gives an empty slot and None.
  QUELLON_TRY(slot, from_result(geometry::material_slot(g.store, g.loaded(), key)));
  if (!slot) return none();
  // The slot is also the place in g.materials. Python gets the very object it passed to
  // set_material, with one more reference, so `is` holds and a change to its attributes is seen
  // from both sides.
  return PyRef::borrow(g.materials.at(*slot).get());
}

// The slot of a material object (the same object, not an equal one), registered when
// new, and its size from its `maxh`; its values are checked before it is registered.
PyResult<std::pair<std::size_t, std::optional<double>>> register_material(PyGeometry& g, PyObject* m) {
  // The size is read on each call, also for a material that is registered already, so a `maxh`
  // changed on the Python object takes effect for the solids filled from then on.
  QUELLON_TRY(maxh_obj, pyconv::getattr(m, "maxh"));
  QUELLON_TRY(maxh, pyargs::extract_opt_f64(maxh_obj.get()));
  // Ahead of the search, so that values changed to something invalid since the first use are
  // refused as well.
  QUELLON_TRY_STATUS(pyconv::check_material(m));
  // Compares addresses, not values. Two separate materials with equal numbers get two slots, and
  // with them two tags in the mesh; the same object used twice shares one.
  auto same = std::find_if(g.materials.begin(), g.materials.end(), [&](const PyRef& r) { return r.get() == m; });
  std::size_t slot = static_cast<std::size_t>(same - g.materials.begin());
  // Only a new material needs a name. It is the name of the Python class in lower case: an object
  // of a class `Copper` is registered as "copper".
  if (same == g.materials.end()) {
    QUELLON_TRY(cls, pyconv::getattr(m, "__class__"));
    QUELLON_TRY(name, pyconv::getattr(cls.get(), "__name__"));
    // A metaclass can give `__name__` as something that is no string, so it is checked before the
    // string method is called on it.
    if (!PyUnicode_Check(name.get())) return fail(PyError::not_an_instance(name.get(), "str"));
    // PyObject_CallMethod returns a new reference, or null with an exception set. steal() takes
    // over that reference and the next line picks up the exception.
    PyRef lower = PyRef::steal(PyObject_CallMethod(name.get(), "lower", nullptr));
    if (!lower) return fail(PyError::fetch());
    QUELLON_TRY(text, pyargs::to_string(lower.get()));
    // The two lists are parallel: slot n is materials[n] and material_names[n]. The steps that
    // return a Python error come before this line, so such an error cannot lengthen one list and
    // not the other.
    g.materials.push_back(PyRef::borrow(m));
    slot = geometry::push_index(g.store.material_names, std::move(text));
  }
  return std::pair{slot, maxh};
}

// Order matters here: targets first, then the material, then the placing. A wrong key is thus
// reported before a new material is registered, and a bad material before a solid is changed.
ObjectResult set_material(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"keys", "material"};
  static const Signature sig{"set_material", "Geometry", positional, 1, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "keys"));
  PyGeometry& g = me.payload;
  // The keys and the material are checked before the material is registered.
  auto targets = geometry::material_targets(g.geometry, g.loaded(), keys);
  // Puts "keys: " in front of the native message, so the user sees which of the two arguments was
  // wrong.
  if (!targets) return fail(PyError::from(std::move(targets).error().with_context("keys: ")));
  std::optional<std::size_t> slot;
  std::optional<double> size;
  // Leaving the material out and passing None both keep `slot` empty, which makes the call below
  // empty the solids. No slot is registered for it.
  if (bound[1] && bound[1] != Py_None) {
    QUELLON_TRY(registered, noted(register_material(g, bound[1]), "material"));
    slot = registered.first;
    size = registered.second;
  }
  // Runs for filling and emptying alike. The size from the material goes along with the slot, and
  // both are empty when the solids are emptied.
  geometry::place_material(g.geometry, g.store, *targets, slot, size);
  return none();
}

// --- mesh mode, meshing and the model --------------------------------------------

ObjectResult load_msh(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"path"};
  static const Signature sig{"load_msh", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(path, pyargs::extract_path(bound[0], "path"));
  PyGeometry& g = me.payload;
  // A loaded mesh is the whole geometry and cannot be joined to objects or to a second mesh. The
  // object list is tested as a whole and includes entries that are no longer live, so a geometry
  // whose objects were all removed is refused too.
  if (g.loaded_mesh || !g.geometry.objects().empty())
    return fail(PyError::runtime_error(geometry::kLoadRefusal));
  std::vector<std::string> warnings;
  QUELLON_TRY(loaded, from_result(geometry::load_msh(path, warnings)));
  // Said before the mesh is kept: a filter that turns them into errors leaves the geometry as it was.
  for (const std::string& w : warnings) QUELLON_TRY_STATUS(warn(PyExc_UserWarning, w));
  // From here on the object is in mesh mode. Everything that can refuse the file has run, so a
  // failed load leaves the geometry free for another try.
  g.loaded_mesh = std::move(loaded);
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(g.loaded_mesh->groups.size())));
  for (std::size_t i = 0; i < g.loaded_mesh->groups.size(); ++i) {
    // The groups are listed in the order in which the loaded mesh holds them, one (name, dim) pair
    // each.
    const LoadedGroup& group = g.loaded_mesh->groups[i];
    PyRef name = to_py(group.name);
    PyRef dim = to_py(std::int64_t{group.dim});
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple_of({&name, &dim}).release());
  }
  return list;
}

// The (FemMesh, MeshStats) pair of a mesh call.
ObjectResult mesh_result_tuple(TetMesh mesh, MeshStats stats) {
  // Both arguments are taken by value and moved on, since a mesh can be large. If the second
  // object cannot be made, `fem` drops the first when it goes out of scope.
  QUELLON_TRY(fem, create_object(FemMesh{std::move(mesh)}));
  QUELLON_TRY(report, create_object(std::move(stats)));
  return tuple_of({&fem, &report});
}

ObjectResult mesh(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"maxh", "cells_across", "target_elements"};
  static const Signature sig{"mesh", "Geometry", positional, 0, {}};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  // The three arguments are converted in both modes, so a wrong type is an error even with a
  // loaded mesh, where the values themselves have no effect.
  QUELLON_TRY(maxh, pyargs::extract_opt_f64_arg(bound[0], "maxh"));
  QUELLON_TRY(cells_across, pyargs::extract_opt_f64_arg(bound[1], "cells_across"));
  QUELLON_TRY(target_elements, opt_usize(bound[2], "target_elements"));
  PyGeometry& g = me.payload;
  // With objects, the work is done by the shared mesh_objects_tuple, which also records the
  // result. The rest of this method is for mesh mode only.
  if (!g.loaded_mesh) return geometry_methods::mesh_objects_tuple(g, maxh, cells_across, target_elements);
  // The tags are collected once and used both for meshing and for the record below, so the mesh
  // and what model() later reads carry the same numbers.
  PhysicsTags setup = setup::collect_physics(g.store);
  QUELLON_TRY(outcome, from_result(geometry::mesh_loaded(*g.loaded_mesh, setup)));
  // Recorded only after the mesh has been made. model() compares this version with the store's
  // present one: a difference means that the tags in the mesh no longer describe the physics.
  g.last_mesh_version = g.store.physics_version;
  g.last_setup = std::move(setup);
  return mesh_result_tuple(std::move(outcome.mesh), std::move(outcome.stats));
}

// The set-up `model()` and `group_names()` read: the last mesh's, else the current one.
const PhysicsTags& setup_of(const PyGeometry& g, std::optional<PhysicsTags>& current) {
  // Returns a reference in both cases. The kept set-up lives in `g`; a freshly collected one is
  // put into the caller's `current`, which must therefore outlive the use of the result. Returning
  // a local one would leave the reference dangling.
  if (g.last_setup) return *g.last_setup;
  current = setup::collect_physics(g.store);
  return *current;
}

ObjectResult model(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  const PyGeometry& g = me.payload;
  // Example: mesh() recorded version 4, an edit then brought the store to 5; the tags in the mesh
  // are out of date and the call is refused until mesh() runs again. Before the first mesh there
  // is nothing to compare, and the present set-up is used.
  if (g.last_setup && g.last_mesh_version != g.store.physics_version)
    return fail(PyError::runtime_error(geometry::kPhysicsChanged));
  std::optional<PhysicsTags> current;
  const PhysicsTags& tags = setup_of(g, current);
  // A port or boundary whose key names no face would be left out of the solve without
  // a word: refused, naming the key (known from the last mesh, or from a loaded mesh's
  // group kinds).
  if (g.loaded_mesh)
    QUELLON_TRY_STATUS(from_result(geometry::refuse_faceless(g.store, geometry::faceless_in_loaded_mesh(g.store.physics))));
  else if (g.last_mesh && g.last_setup)
    QUELLON_TRY_STATUS(from_result(geometry::refuse_faceless(g.store, g.last_mesh->faceless)));
  // The material values are read from the Python objects now, not when they were registered. They
  // come in slot order, the order of the names in the store.
  QUELLON_TRY(specs, pyconv::extract_material_specs(g.materials));
  QUELLON_TRY(built, from_result(geometry::build_model(g.store, tags, specs)));
  return create_object(std::move(built));
}

// Does not compare versions as model() does. After an edit it still lists the groups of the last
// mesh, which are the ones present in that mesh.
ObjectResult group_names(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  std::optional<PhysicsTags> current;
  const auto names = geometry::group_names(setup_of(me.payload, current));
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyRef tag = to_py(names[i].tag);
    PyRef name = to_py(names[i].name);
    PyRef dim = to_py(std::int64_t{names[i].dim});
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple_of({&tag, &name, &dim}).release());
  }
  return list;
}

ObjectResult physics_tag(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"index"};
  static const Signature sig{"physics_tag", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(index, pyargs::extract_usize(bound[0], "index"));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  // Collects the tags from the store as it is now and does not look at the last mesh. After an
  // edit the answer is the tag the next mesh() will give, which may differ from the one in the
  // mesh already made.
  QUELLON_TRY(tag, from_result(geometry::physics_tag(setup::collect_physics(me.payload.store), index)));
  return to_py(tag);
}

ObjectResult save_msh(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"path"};
  static const Signature sig{"save_msh", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(path, pyargs::extract_path(bound[0], "path"));
  const PyGeometry& g = me.payload;
  // A loaded mesh came from a file and is not written again. This is tested first, so that the
  // user gets that reason and not the advice to mesh first.
  if (g.loaded_mesh) return fail(PyError::runtime_error(geometry::kSaveLoadedRefusal));
  // Both parts are needed, the mesh and the set-up it was made with; keep_mesh stores them
  // together after a successful mesh() on objects.
  if (!g.last_mesh || !g.last_setup) return fail(PyError::runtime_error(geometry::kSaveBeforeMesh));
  // The groups are those the mesh was made with, whatever was edited since.
  QUELLON_TRY(unclaimed, from_result(geometry::save_msh(*g.last_mesh, *g.last_setup, path)));
  // These names are information, not a failure: the file has been written. An empty list means
  // that each volume group found a region of its own.
  return pyconv::list_of<std::string>(unclaimed);
}

ObjectResult add_size_points(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"points", "h"};
  static const Signature sig{"add_size_points", "Geometry", positional, 2, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  // Each row must have exactly three numbers, which makes p[0] to p[2] below valid. The plus sign
  // turns the lambda into a plain function pointer, the form to_list is given here.
  QUELLON_TRY(rows, noted(pyargs::to_list<std::vector<double>>(
                              bound[0], +[](PyObject* p) { return pyargs::to_f64_sequence_of_length(p, 3); }),
                          "points"));
  QUELLON_TRY(h, pyargs::extract_f64(bound[1], "h"));
  PyGeometry& g = me.payload;
  // Comes after the arguments have been read but before anything is changed. Sizes steer the
  // mesher, and a loaded mesh is taken as it is, so a size set there would have no effect.
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  SizePoints points;
  points.h = h;
  // All points of one call share the one size `h` and are added as a single set.
  for (const auto& p : rows) points.points.push_back({p[0], p[1], p[2]});
  g.geometry.add_size_points(std::move(points));
  return none();
}

ObjectResult auto_refine(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"base_maxh", "resolution", "min_maxh"};
  static const Signature sig{"auto_refine", "Geometry", positional, 1, {}};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(base_maxh, pyargs::extract_f64(bound[0], "base_maxh"));
  // Used when the argument is left out; it must agree with the 3.0 in the signature text. The size
  // is the thickness divided by it: an object 0.3 mm thick gets 0.1 mm, or 0.15 mm if `min_maxh`
  // is 0.15 mm.
  double resolution = 3.0;
  if (bound[1]) {
    QUELLON_TRY(r, pyargs::extract_f64(bound[1], "resolution"));
    resolution = r;
  }
  QUELLON_TRY(min_maxh, pyargs::extract_opt_f64_arg(bound[2], "min_maxh"));
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  // The sizes are set on the objects by this call; the pairs it returns only report what was done.
  // An empty list means that no object needed a size.
  QUELLON_TRY(sized, from_result(geometry::auto_refine(g.geometry, base_maxh, resolution, min_maxh)));
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(sized.size())));
  for (std::size_t i = 0; i < sized.size(); ++i) {
    PyRef label = to_py(sized[i].first);
    PyRef h = to_py(sized[i].second);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple_of({&label, &h}).release());
  }
  return list;
}

}  // namespace

// Meshes the objects for mesh() and for other callers, which can bring their own `mesher` and ask
// for the log through `session`. The settings are merged and checked, the mesh is made, its
// warnings are raised, and only then is it kept. A failure on the way leaves the last mesh and its
// set-up in place.
ObjectResult geometry_methods::mesh_objects_tuple(PyGeometry& g, std::optional<double> maxh,
                                                  std::optional<double> cells_across,
                                                  std::optional<std::uint64_t> target_elements,
                                                  const tessark::mesh_call::SceneMesher* mesher,
                                                  tessark::log::Session* session) {
  // Only the count from the call needs this test: a stored one went through set_cells_across.
  QUELLON_TRY_STATUS(check_cells_across(cells_across));
  PhysicsTags setup = setup::collect_physics(g.store);
  tessark::MeshOptions options;
  // The call's own size wins and the stored one fills in. An optional tests true when it has a
  // value, whatever the number is, so maxh=0 does not fall back: it is taken and refused on the
  // next line.
  options.maxh = maxh ? maxh : g.mesh_maxh;
  // Tests the merged size, so that a stored mesh_maxh, which its setter does not check, is caught
  // here too.
  QUELLON_TRY_STATUS(check_mesh_maxh(options.maxh));
  // Without grading the size may jump: a growth no size ever reaches.
  if (!g.grading) options.grading = 1e9;
  options.cells_across = cells_across ? cells_across : g.cells_across;
  // A target of 0 is the same as none, and the option then keeps its own default.
  if (target_elements && *target_elements > 0) options.target_elements = *target_elements;
  // A fixed setting of this module: no argument or property of Geometry changes it.
  options.volume_limit = 500000;
  QUELLON_TRY(made, from_result(geometry::mesh_objects(g.geometry, setup, g.store.physics, options, mesher)));
  // Thin regions and parts meshed finer than their size, slivers, and a count target
  // the mesh misses are said as RuntimeWarnings (a filter that turns warnings into
  // errors stops the call there, the mesh not kept).
  // A layout's thin metals are meshed in flat elements on purpose, sized by its build:
  // their slivers are not news there.
  for (const tessark::log::LogRecord& r : made.session.records) {
    // Records below or above the warning level are not raised here; a caller that wants the full
    // log gets it through `session`.
    if (r.level != tessark::log::Level::Warn) continue;
    // Chosen by stage. Thin regions and missed counts are raised on each geometry, slivers only on
    // one without layout conductors; warnings from other stages stay in the log.
    const bool said = r.stage == tessark::mesh_call::THIN_STAGE || r.stage == tessark::mesh_call::COUNT_STAGE ||
                      (r.stage == tessark::mesh_call::SLIVER_STAGE && !g.layout_conductors);
    if (said) QUELLON_TRY_STATUS(warn(PyExc_RuntimeWarning, r.message));
  }
  // Comes after the warnings on purpose: a warning turned into an error returns above, with the
  // earlier mesh still kept. `setup` was used for meshing before it is moved away here.
  g.keep_mesh(std::move(made.last), std::move(setup));
  // The log is moved out only after the loop above has read it. A caller that passes no pointer
  // does not get it, and after a failed call the pointed-to session is unchanged.
  if (session) *session = std::move(made.session);
  return mesh_result_tuple(std::move(made.outcome.mesh), std::move(made.outcome.stats));
}

// Takes the references over: PyTuple_SetItem steals each one, so the PyRefs passed in are empty
// afterwards and must not be used again. The pointers in the list are there because an
// initializer_list would hand out only copies.
PyRef geometry_methods::tuple_of(std::initializer_list<PyRef*> items) {
  PyRef t = expect_object(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyRef* item : items) PyTuple_SetItem(t.get(), i++, item->release());
  return t;
}

// Guard for the methods that would change objects or their sizes, which have no meaning on a
// loaded mesh. They call it before their first change, so a refusal leaves nothing half done.
PyResult<void> refuse_in_mesh_mode(const PyGeometry& g) {
  if (g.loaded_mesh) return fail(PyError::runtime_error(geometry::kMeshModeRefusal));
  return {};
}

// Builds the description from which the Python class is made. The tables are static because the
// interpreter keeps pointers into them for as long as the class exists.
ClassSpec NativeClass<PyGeometry>::spec() {
  // Each text that begins with "name($self, ...)", followed by "--" and an empty line, is split by
  // the interpreter: the first part becomes the signature that help() shows. It is only text, so
  // defaults written there must be changed together with the code. No end marker stands here,
  // since more entries follow.
  static PyMethodDef methods[] = {
      method<objects>("objects", "objects($self)\n--\n\nThe live objects, by id."),
      method<bbox>("bbox", "bbox($self)\n--\n\nBounding box `(xmin, ymin, zmin, xmax, ymax, zmax)` of the scene.\nIn metres."),
      method<object_flag<true>>("is_sheet", "is_sheet($self, id)\n--\n\n"
                                            "Whether object `id` is a sheet (a plate, disc or polygon of no\n"
                                            "thickness) rather than a solid; a removed object answers too."),
      method<object_flag<false>>("is_void", "is_void($self, id)\n--\n\n"
                                            "Whether object `id` is a hole (`make_void`, `hollow`): cut out of\n"
                                            "the mesh, its walls outer faces."),
      method<add_plain<0>>("add_pec", "add_pec($self, targets)\n--\n\n"
                                      "Perfect electric conductors on `targets` (face keys, sheets, or face\n"
                                      "groups of a loaded mesh); returns the index of the physics object.\n"
                                      "An outer face that no physics claims is one anyway."),
      method<add_plain<1>>("add_pmc", "add_pmc($self, targets)\n--\n\n"
                                      "A perfect magnetic conductor (magnetic wall, a symmetry plane) on\n"
                                      "the faces `targets`; returns the index of the physics object."),
      method<add_plain<2>>("add_abc", "add_abc($self, targets)\n--\n\n"
                                      "A first-order absorbing boundary on the outer faces `targets`, open\n"
                                      "space beyond them; returns the index of the physics object.\n\n"
                                      "It absorbs a wave that meets it head-on and reflects a little of any\n"
                                      "other, so the walls' distance from the radiator sets the input\n"
                                      "impedance and the efficiency. A half-wave dipole's input resistance\n"
                                      "(80.7 ohm by the moment method) reads 10 % low with the walls a quarter\n"
                                      "of a wavelength away, 7 % low at a third, and within about 1 % from half\n"
                                      "a wavelength on (+0.2 % at a half, +1.2 % at three quarters). Put them\n"
                                      "half a wavelength (at the lowest frequency) from the radiator for\n"
                                      "impedances to a percent or two; a quarter costs about 10 % in the\n"
                                      "resistance, and the patch antenna example's walls a quarter of a\n"
                                      "wavelength away read its radiation efficiency 44 % where half a\n"
                                      "wavelength gives 45 %."),
      method<add_plain<3>>("add_far_field", "add_far_field($self, targets)\n--\n\n"
                                            "The closed surface of faces `targets` that\n"
                                            "`Simulation.compute_farfield` integrates over (one per model; without\n"
                                            "it the absorbing faces serve, closed by a flat wall as a ground plane);\n"
                                            "its flat outer faces that do not absorb are taken as an infinite\n"
                                            "ground plane. Returns the index of the physics object.\n\n"
                                            "The faces of one closed surface around the driven port and nothing\n"
                                            "else; it may open onto a flat outer wall that does not absorb (named\n"
                                            "or not: the floor under it), which then stands for the rest as the\n"
                                            "ground plane. A solid's or a void's id, or a volume group of a loaded\n"
                                            "mesh, is refused here; faces that are no part of such a surface (a\n"
                                            "void's walls, sheets, faces inside what it encloses or beyond it), an\n"
                                            "opening no flat wall closes, and absorbing faces of the enclosed\n"
                                            "region left out of it are refused by `Simulation`, naming them."),
      method<add_periodic>("add_periodic", "add_periodic($self, a, b)\n--\n\n"
                                           "Pairs the faces `a` with the faces `b`, a translate of them, as a\n"
                                           "periodic boundary: the mesher makes their meshes match and the time\n"
                                           "domain joins them (side b takes the tag after side a's); returns the\n"
                                           "index of the physics object."),
      method<add_pml>("add_pml",
                      "add_pml($self, targets, *, direction, inner_face, thickness, er_base, ur_base, "
                      "exponent, delta_max)\n--\n\n"
                      "A perfectly matched layer filling the solids `targets`: it grows along\n"
                      "`direction` (its largest component gives the axis and the sign) from the\n"
                      "plane at coordinate `inner_face` (m) through `thickness` (m), in a medium of\n"
                      "relative permittivity `er_base` and permeability `ur_base`; its loss rises\n"
                      "as depth**`exponent` to `delta_max` at the outer face. Returns the index of\n"
                      "the physics object."),
      method<physics_since>(
          "physics_since",
          "physics_since($self, start)\n--\n\n"
          "The physics objects from index `start` on as `(kind, params, targets)`: the Python class "
          "name, its constructor parameters and the target keys, for the Python objects of physics a "
          "native builder placed."),
      method<add_rect_port>("add_rect_port",
                            "add_rect_port($self, targets, *, width, height, mode, er, power)\n--\n\n"
                            "A rectangular-waveguide port on the faces `targets`: the TE mode\n"
                            "`mode` = (m, n) of a guide `width` by `height` (m; 0 takes the face's\n"
                            "own extent) filled with relative permittivity `er`, driven with `power`\n"
                            "(W). Ports are numbered in the order they are added; returns the index\n"
                            "of the physics object."),
      method<add_floquet_port>(
          "add_floquet_port",
          "add_floquet_port($self, targets, *, scan_theta_deg, scan_phi_deg, mode_nr, power)\n--\n\n"
          "A Floquet port on the face `targets` of a periodic unit cell: a plane wave\n"
          "scanned to `scan_theta_deg`, `scan_phi_deg` (degrees; the frequency domain\n"
          "takes normal incidence only), TE for `mode_nr` 1 and TM otherwise, driven\n"
          "with `power` (W); returns the index of the physics object."),
      method<add_user_port>("add_user_port", "add_user_port($self, targets, *, e_field, power)\n--\n\n"
                                             "A port on the faces `targets` driven by the fixed field vector\n"
                                             "`e_field` (three numbers) with `power` (W), absorbing like an\n"
                                             "absorbing boundary; returns the index of the physics object."),
      method<add_coax_port>("add_coax_port",
                            "add_coax_port($self, targets, *, ri, ro, er, power, origin=None, "
                            "z_axis=None)\n--\n\n"
                            "A coaxial port on the annular face `targets`: the TEM mode of a line\n"
                            "of inner radius `ri` and outer radius `ro` (m) filled with relative\n"
                            "permittivity `er`, driven with `power` (W); `origin` (m) and `z_axis`\n"
                            "place the line's axis, by default the face's centre and normal.\n"
                            "Returns the index of the physics object."),
      method<add_lumped_port>("add_lumped_port",
                              "add_lumped_port($self, targets, *, z0, l, direction, width, height, power, "
                              "c=None)\n--\n\n"
                              "A lumped port on the sheet `targets`: reference impedance `z0` (ohm)\n"
                              "in series with the inductance `l` (H) and, unless None, the capacitance\n"
                              "`c` (F), its current along `direction`, spread over `width` (m, across\n"
                              "the current) and `height` (m, the gap along it; 0 takes the face's own\n"
                              "extent), driven with `power` (W). Returns the index of the physics\n"
                              "object.\n\n"
                              "The port acts on the voltage across its gap that S11 is read from, the\n"
                              "mean of the field along `direction` over the sheet: the power it takes\n"
                              "is what S11 says, so a lossless model's radiation efficiency is 1.\n\n"
                              "On a geometry of `rfic_build`, a plate's edges across the current go onto\n"
                              "the drawn conductors within the model's resolution, and a gap beyond it\n"
                              "is said, as for `add_lumped_element`."),
      method<add_lumped_element>("add_lumped_element",
                                 "add_lumped_element($self, targets, *, r, l, direction, width, height, "
                                 "c=None)\n--\n\n"
                                 "A lumped element on the sheet `targets`: resistance `r` (ohm) in\n"
                                 "series with the inductance `l` (H) and, unless None, the capacitance\n"
                                 "`c` (F), its current along `direction`, spread over `width` (m, across\n"
                                 "the current) and `height` (m, along it; 0 takes the face's own extent).\n"
                                 "Returns the index of the physics object.\n\n"
                                 "On a geometry of `rfic_build`, a plate's two edges across the current\n"
                                 "are to lie on the drawn conductors it joins: an edge off them by less\n"
                                 "than the model's resolution (a millionth of its extent, or half the\n"
                                 "layout's grid) is put onto them; farther off, the element is an open\n"
                                 "circuit there, and a `UserWarning` says the gap (as `add_lumped_port`)."),
      method<add_wave_port>(
          "add_wave_port",
          "add_wave_port($self, targets, *, mode_kind, mode_index, power, f0=None, pec=(), "
          "polarisation=None)\n--\n\n"
          "A numerical wave port: `mode_kind` \"te\" / \"tm\" picks the scalar solve, \"auto\" the "
          "vector solve at `f0` (without `f0` the scalar TE solve); `pec` are the physics objects "
          "(indices) marking internal conductors of the cross-section.\n"
          "`mode_index` picks the mode (0 the lowest), `power` is the power it carries in, in W,\n"
          "and `f0` the frequency of the mode solve, in Hz; `pec` defaults to none. Returns the\n"
          "index of the physics object.\n\n"
          "`f0` is optional for the time domain only: a `Simulation` (the frequency domain) needs it\n"
          "for every kind, as it solves the mode at `f0` and follows it to each frequency of the\n"
          "sweep. The vector solve counts modes of one effective index once, as one combined mode\n"
          "(TE11 and TM11 of a rectangular guide are one); \"te\" and \"tm\" solve each alone.\n\n"
          "Modes of one cut-off with different patterns (a degenerate set: TE11 or TM11 of a round\n"
          "guide in two polarisations, TE10 and TE01 of a square one) are oriented alike on every\n"
          "port, by the direction `polarisation` = (x, y, z) projected on the port face; None takes\n"
          "global x, or global y for a face across x. \"te\" and \"tm\" count each member: of a set,\n"
          "`mode_index` takes first the member polarised along the axis (TE11 with its electric\n"
          "field along it at the centre), then the one across it; \"auto\" counts the set once, as\n"
          "the member along the axis. Modes whose cut-offs lie closer than the port face's mesh\n"
          "resolves count as one set; two distinct modes whose cut-offs lie within about 5 % of\n"
          "each other (TE10 and TE01 of a nearly square guide) stay two: with `polarisation` given,\n"
          "the one polarised along it comes first (`mode_index` 0 of the pair); without, they keep\n"
          "the order of their cut-offs, and a warning names them where the face's mesh cannot tell\n"
          "them apart. A `polarisation` along the face's normal is refused.\n\n"
          "A port drives and reads its own mode only. Where its face carries another propagating\n"
          "mode of the same cut-off (the other member of a degenerate set), power that the model\n"
          "turns into that mode leaves through the port unread and counts as loss in the\n"
          "S-parameters (a second port on the same face is refused); the `Simulation` warns of it.\n\n"
          "On a face of two or more conductors of several materials (a microstrip) \"auto\" keeps\n"
          "the quasi-TEM line mode at every frequency of the sweep: it has no cut-off, and its\n"
          "impedance is the line impedance, from its power and the voltage between its\n"
          "conductors."),
      method<add_surface_impedance>(
          "add_surface_impedance",
          "add_surface_impedance($self, targets, *, conductivity, mur, er, thickness=None, "
          "two_sided=False, sheet=False, zs=None)\n--\n\n"
          "A surface impedance; refused on the complete shell of a solid that is still meshed (there "
          "it would sit inside the mesh).\n\n"
          "It stands for a conductor left out of the mesh: `conductivity` in S/m, `mur` and `er` its\n"
          "relative permeability and permittivity. Without a `thickness` the conductor is taken as\n"
          "thicker than its skin depth delta, Zs = (1 + j) / (conductivity delta) in ohms per square;\n"
          "a `thickness` in metres gives the impedance of a plate that thick. `two_sided`: the faces\n"
          "are the walls of a conductor cut out of the mesh (`hollow`, `make_void`) with field on\n"
          "both of its sides, `thickness` the whole conductor's (2V/S), each wall taking half of it.\n"
          "`sheet`: the faces are a sheet (a conductor drawn without thickness) with field on both\n"
          "sides, the impedance that of its two faces together; `sheet` and `two_sided` exclude each\n"
          "other. `zs` = (R, X) in ohms gives the surface impedance R + jX itself, the same at every\n"
          "frequency, in place of the conductor's. Returns the index of the physics object.\n\n"
          "The shell check counts the faces of every surface impedance placed so far, and only a shell\n"
          "with another meshed solid beyond some face: the walls of a solid on the model's outer\n"
          "boundary (an air cavity's) are walls, not a conductor left in the mesh."),
      method<material>("material",
                       "material($self, key)\n--\n\n"
                       "The material object filling a solid or a volume group (None for faces and edges)."),
      method<set_material>("set_material",
                           "set_material($self, keys, material=None)\n--\n\n"
                           "Fills solids and volume groups with `material` (None empties them), one "
                           "material tag per material object; faces and edges take none. A solid without "
                           "a size of its own is meshed at the material's `maxh`.\n\n"
                           "An empty solid (never given a material, or emptied) is still meshed and is "
                           "vacuum to both solvers: er = 1, ur = 1, lossless; the set-up report counts its "
                           "tetrahedra on a 'Vacuum:' line. To leave a solid out of the mesh (a conductor "
                           "modelled by its surface), make it a void (make_void)."),
      method<load_msh>("load_msh",
                       "load_msh($self, path)\n--\n\n"
                       "Loads a pre-built `.msh` volume mesh as the whole geometry (mesh\n"
                       "mode); returns `(name, dim)` of its named groups in file order.\n\n"
                       "ASCII MSH 2.2 and 4.1 are read; a binary file is refused (save it as ASCII).\n"
                       "A $Periodic section is passed over with a UserWarning.\n\n"
                       "The mesh is taken as it is, but for one join: a node on the outside of the\n"
                       "tetrahedra (or on a triangle of the file) within 1e-9 of the mesh's extent of\n"
                       "another such node is merged into it, with a UserWarning saying how many were.\n"
                       "So pieces whose copies of their shared nodes lie at the same places are\n"
                       "joined. Nothing farther apart is joined: pieces that touch on copies of\n"
                       "their nodes farther apart (coordinates written with a few digits), or on\n"
                       "faces meshed apart (gmsh's volumes meshed without fragment), would be walls\n"
                       "to each other, and are refused (ValueError) naming the volume entities, the\n"
                       "area and the place where their outer faces lie on one another (within 1e-6\n"
                       "of the mesh's size; for faces of two pieces, facing each other within half\n"
                       "their size and touching or crossing, as two meshes of one curved face do):\n"
                       "mesh them together, on shared nodes. Pieces drawn into one another (a\n"
                       "post inside a guide's volume, halves that overlap), whose shared space would\n"
                       "hold two materials, are refused so too. A tetrahedron whose corners lie\n"
                       "within 1e-9 of the extent of one plane, a mesh without extent, two face\n"
                       "groups of one name and element, node-block or name counts that the lines do\n"
                       "not match are refused too, each by what in the file."),
      method<mesh>("mesh",
                   "mesh($self, maxh=None, cells_across=None, target_elements=None)\n--\n\n"
                   "Meshes the scene (a loaded mesh is taken as it is), tags every\n"
                   "material and physics object and returns the solver mesh with its\n"
                   "stats. `maxh` and `cells_across` default to `mesh_maxh` and\n"
                   "`cells_across`; without grading the size jumps. `maxh` in metres.\n\n"
                   "`cells_across` (a count, unitless): every region is meshed no coarser than its\n"
                   "thickness (twice its volume over its surface area) divided by it; a region too\n"
                   "thin for the mesh size gets a warning or a refusal that names the value to give.\n"
                   "`target_elements` (a count of tetrahedra): the mesher reruns with all sizes\n"
                   "scaled until the count (voids' tetrahedra not counted) is within 6 % of it;\n"
                   "a RuntimeWarning says by how much a count it cannot reach missed. 0 or None\n"
                   "sets no target.\n\n"
                   "The kernel resolves 1e-6 of the model's extent (the diagonal of its box): a\n"
                   "region thinner than that, or a face bent with a smaller radius, is refused\n"
                   "before meshing. A thin curved layer (a tube's wall, a coating) is meshed\n"
                   "where its faces' chords sag at most 5 % of its thickness."),
      method<geometry_methods::preview>("preview",
                                        "preview($self, target_triangles=4000)\n--\n\n"
                                        "Coarse per-face triangulation for previews: `(face id, corners,\n"
                                        "normals)`, nine values per triangle each."),
      method<model>("model",
                    "model($self)\n--\n\n"
                    "The model: every material and physics object under its tag, the\n"
                    "tags of the last `mesh()` (refused when the materials or physics\n"
                    "changed since; before a mesh, the tags it will give)."),
      method<group_names>("group_names",
                          "group_names($self)\n--\n\n"
                          "`(tag, name, dim)` of every group of the last `mesh()` (before one,\n"
                          "of the current setup), dim 3 for a volume group, 2 for faces."),
      method<physics_tag>("physics_tag",
                          "physics_tag($self, index)\n--\n\n"
                          "The mesh tag of physics object `index` (of a periodic pair side a,\n"
                          "side b has the next tag)."),
      method<save_msh>("save_msh",
                       "save_msh($self, path)\n--\n\n"
                       "Writes the last `mesh()` (holes left out) as gmsh MSH 4.1, the face\n"
                       "and volume groups its named physical groups; returns the names of the\n"
                       "volume groups (materials, matched layers) that found no region of their\n"
                       "own: one whose objects are all voids, or fill regions an earlier group\n"
                       "took. Ports, conductors and the other face groups are never among them.\n\n"
                       "A group's name carries the names the user gave its objects, as in\n"
                       "\"port_1 (feed)\"; the outer faces that no physics claims, perfect\n"
                       "conductors in the solve, form the group \"implicit_pec\"."),
      method<auto_refine>("auto_refine",
                          "auto_refine($self, base_maxh, resolution=3.0, min_maxh=None)\n--\n\n"
                          "Sizes the thin objects: every object without a size of its own or\n"
                          "of its material whose smallest extent t is below `base_maxh` (m) gets\n"
                          "t / `resolution`, at least `min_maxh`. Returns `(label, h)` of each one\n"
                          "sized, the label its name or where it lies. Sizes in metres."),
      method<add_size_points>("add_size_points",
                              "add_size_points($self, points, h)\n--\n\n"
                              "Size points: a target size `h` at each of `points`.\n"
                              "`points` are (x, y, z) and `h` a length, all in metres."),
  };
  // This file's methods, then the modelling methods and the key methods.
  static std::vector<PyMethodDef> table = [] {
    // The table is put together once, on the first call, from this list and the two lists defined
    // elsewhere.
    std::vector<PyMethodDef> all(std::begin(methods), std::end(methods));
    for (auto part : {geometry_methods::modelling(), geometry_methods::keys()})
      all.insert(all.end(), part.begin(), part.end());
    // The interpreter reads entries until it meets one without a name, so the marker must be the
    // last. An entry added after it would be missing from the class without a message.
    all.push_back(kEndMethods);
    return all;
  }();
  // The two plain sizes share get_size; cells_across has its checking setter, and mesh_mode has
  // none, so assigning to it fails in Python.
  static PyGetSetDef properties[] = {
      property<get_size<&PyGeometry::mesh_maxh>, set_size<&PyGeometry::mesh_maxh, kMeshMaxh>>(
          "mesh_maxh", "The size `mesh()` takes when its call passes none. In metres, or None."),
      property<get_size<&PyGeometry::cells_across>, set_cells_across>(
          "cells_across",
          "The elements across every region `mesh()` asks for when its call\npasses none."),
      property<get_size_scale, set_size_scale>(
          "size_scale", "The factor on every target size (a positive number, 1 at first)."),
      property<get_mesh_mode>("mesh_mode",
                              "Whether the geometry is a loaded mesh (`load_msh`) rather than objects."),
      kEndProperties,
  };
  // The dotted name gives the class its module and its name as Python shows them, in repr() for
  // example.
  ClassSpec spec = class_spec<PyGeometry>("quellon._native.Geometry", kGeometryDoc);
  spec.constructor = &constructor_entry<geometry_new>;
  // A pointer into the vector's storage. It stays valid because the vector is static and is not
  // changed after it has been built; adding an entry later could move the storage.
  spec.methods = table.data();
  spec.properties = properties;
  return spec;
}

}  // namespace quellon::py
