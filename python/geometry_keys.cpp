// Methods of the Python class Geometry that read and set what keys name besides
// materials and physics: names and target sizes of objects and faces, the keys that
// no physics object sits on, where keys lie and the selections by the scene's box,
// the faces and edges of objects, and hollow conductors.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python/args.hpp"
#include "python/geometry.hpp"
#include "python/geometry_conv.hpp"
#include "python/geometry_methods.hpp"
#include "python/pyargs.hpp"

namespace quellon::py {
namespace {

using geometry_methods::Bound;
using geometry_methods::none;
using geometry_methods::opt_f64;
using pyconv::to_py;

// Parameter tables used by more than one signature: name and maxh take kKey, faces_of and edges_of
// take kId. In a Signature the number after the table counts the required parameters; entries past
// that count are optional, and their bound slots are null when the caller leaves them out.
constexpr const char* kKey[] = {"key"};
constexpr const char* kId[] = {"id"};

// (centroid, area, bbox)
PyRef extent_to_py(const Extent& e) {
  // Built as named locals because tuple_of takes pointers to the references and takes them over;
  // none of the three may be used after that call.
  PyRef centroid = pyconv::vec3_into_list(e.centroid);
  PyRef area = to_py(e.area);
  // The two corners are flattened with the three minima first, then the three maxima: a box from
  // (0, 0, 0) to (1, 2, 3) goes in as 0, 0, 0, 1, 2, 3.
  PyRef box = pyconv::bbox_into_list(
      {e.bbox_min[0], e.bbox_min[1], e.bbox_min[2], e.bbox_max[0], e.bbox_max[1], e.bbox_max[2]});
  return geometry_methods::tuple_of({&centroid, &area, &box});
}

// The extents of the keys and the tolerance of the selections: 1e-9 of the selection
// box (the loaded mesh's nodes in mesh mode, else the built model's faces).
struct Handles {
  // The selections answer with positions in this vector, which Python reads as positions in its
  // own list of keys, so the order here has to stay that of the keys.
  std::vector<Extent> extents;
  double tolerance = 0.0;
  // Minima at 0 to 2 and maxima at 3 to 5, as select_on_box relies on when it replaces this box by
  // the handles' own.
  Box6 scene{};
};

// Gathers what select_extreme and select_on_box compare with. The object ids are checked first, so
// a key of an object that does not exist ends as a KeyError before any extent is worked out.
PyResult<Handles> handles_of(const PyGeometry& g, const std::vector<Key>& keys) {
  Handles h;
  const Geometry& model = g.geometry;
  QUELLON_TRY_STATUS(pyargs::check_key_objects(model, keys, "keys"));
  QUELLON_TRY(extents, from_result(geometry::extents_of_keys(model, g.loaded(), keys)));
  h.extents = std::move(extents);
  // With a loaded mesh the scene is measured on its nodes. Otherwise the box comes from the model,
  // a step that can fail, and its error is passed on to Python.
  if (g.loaded_mesh) {
    h.scene = loaded_mesh::node_bbox(g.loaded_mesh->volume);
  } else {
    QUELLON_TRY(box, from_result(geometry::model_bbox(model)));
    h.scene = box;
  }
  // The tolerance follows the size of the whole scene and not that of the keys, so a few tiny
  // faces of a large model are still compared at the model's scale.
  h.tolerance = geometry::selection_tolerance(h.scene);
  return h;
}

// Copies the positions into the integer vector that the list conversion takes. An empty vector
// gives an empty Python list, which the selections use to answer a call without keys.
PyRef positions_to_py(const std::vector<std::size_t>& positions) {
  return pyconv::usize_vec_into_list({positions.begin(), positions.end()});
}

// Goes through the common order of these methods: bind the arguments, borrow the object, convert
// the arguments, check the object ids, ask the model. The first step that fails returns its Python
// error and the later ones don't run. Reading needs only a shared borrow; set_name, set_maxh and
// hollow change the model and borrow it exclusively.
ObjectResult name(PyObject* self, FastArgs call) {
  static const Signature sig{"name", "Geometry", kKey, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(key, pyargs::extract_key(bound[0], "key"));
  // The check takes a span, so the single key is passed as a span of length one over the local
  // variable.
  QUELLON_TRY_STATUS(pyargs::check_key_objects(me.payload.geometry, {&key, 1}, "key"));
  std::optional<std::string> text = geometry::key_name(me.payload.geometry, key);
  return text ? to_py(*text) : none();
}

// Stores the name or clears it. Both arguments are converted before the model is touched, so a
// name of the wrong type leaves the old name in place.
ObjectResult set_name(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"key", "name"};
  static const Signature sig{"set_name", "Geometry", positional, 1, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(key, pyargs::extract_key(bound[0], "key"));
  // Stays empty when the name is left out and when None is passed; both clear the name.
  std::optional<std::string> text;
  if (bound[1]) {
    QUELLON_TRY(t, pyargs::extract_opt_string(bound[1], "name"));
    text = std::move(t);
  }
  QUELLON_TRY_STATUS(pyargs::check_key_objects(me.payload.geometry, {&key, 1}, "key"));
  QUELLON_TRY_STATUS(from_result(geometry::set_key_name(me.payload.geometry, key, std::move(text))));
  return none();
}

// Gives back only a size that was set on the key itself; where there is none the empty optional
// becomes None.
ObjectResult maxh(PyObject* self, FastArgs call) {
  static const Signature sig{"maxh", "Geometry", kKey, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(key, pyargs::extract_key(bound[0], "key"));
  QUELLON_TRY_STATUS(pyargs::check_key_objects(me.payload.geometry, {&key, 1}, "key"));
  return opt_f64(geometry::key_maxh(me.payload.geometry, key));
}

ObjectResult set_maxh(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"keys", "h"};
  static const Signature sig{"set_maxh", "Geometry", positional, 1, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "keys"));
  // Left empty for a missing `h` as well as for None, and an empty size clears the one that was
  // set.
  std::optional<double> h;
  if (bound[1]) {
    QUELLON_TRY(v, pyargs::extract_opt_f64_arg(bound[1], "h"));
    h = v;
  }
  // The whole list is checked before the first size is set. With three objects in the model, keys
  // naming objects 0 and 99 raise a KeyError and object 0 keeps its size.
  QUELLON_TRY_STATUS(pyargs::check_key_objects(me.payload.geometry, keys, "keys"));
  geometry::set_key_maxh(me.payload.geometry, keys, h);
  return none();
}

// Looks the keys up in the physics store, not in the geometry model. The answer holds positions in
// the given list and not the keys, so the caller can pick its own handles by index.
ObjectResult select_unassigned(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"keys"};
  static const Signature sig{"select_unassigned", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "keys"));
  const PyGeometry& g = me.payload;
  QUELLON_TRY(positions, from_result(geometry::unassigned_keys(g.store, g.loaded(), keys)));
  return pyconv::usize_vec_into_list({positions.begin(), positions.end()});
}

ObjectResult extents(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"keys"};
  static const Signature sig{"extents", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "keys"));
  QUELLON_TRY_STATUS(pyargs::check_key_objects(me.payload.geometry, keys, "keys"));
  QUELLON_TRY(found, from_result(geometry::extents_of_keys(me.payload.geometry, me.payload.loaded(), keys)));
  // The extents are moved into the conversion, which calls the lambda once per record. The lambda
  // only wraps extent_to_py in the result type that the conversion expects.
  return pyconv::records_into_list(std::move(found), [](const Extent& e) -> PyResult<PyRef> { return extent_to_py(e); });
}

ObjectResult select_extreme(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"keys", "axis", "max"};
  static const Signature sig{"select_extreme", "Geometry", positional, 3, {}};
  Bound<3> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "keys"));
  QUELLON_TRY(axis_text, pyargs::extract_string(bound[1], "axis"));
  QUELLON_TRY(max, pyargs::extract_bool(bound[2], "max"));
  // Only this copy is put in lower case, so \"X\" is accepted and the error message still quotes
  // the text as it was typed.
  std::string lower = axis_text;
  // std::tolower is defined for the values of unsigned char and EOF only. Without the inner cast a
  // byte of a non-ASCII letter could arrive as a negative number.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "x" && lower != "y" && lower != "z") {
    return fail(PyError::value_error(fmt::format("axis must be 'x', 'y' or 'z', got '{}'", axis_text)));
  }
  // Answered before handles_of, which works out the scene's box even for an empty list and may
  // fail there. It stands after the axis check, so a wrong axis is an error even without keys.
  if (keys.empty()) return positions_to_py({});
  QUELLON_TRY(h, handles_of(me.payload, keys));
  // The check above leaves a single letter from x to z, so the difference is the axis index: 0 for
  // x, 1 for y and 2 for z.
  return positions_to_py(geometry::select_extreme(h.extents, lower[0] - 'x', max, h.tolerance));
}

ObjectResult select_on_box(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"keys", "own"};
  static const Signature sig{"select_on_box", "Geometry", positional, 2, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "keys"));
  QUELLON_TRY(own, pyargs::extract_bool(bound[1], "own"));
  // No keys means no positions, and the scene's box isn't needed for that answer. It also keeps
  // the own box below from being built out of nothing.
  if (keys.empty()) return positions_to_py({});
  QUELLON_TRY(h, handles_of(me.payload, keys));
  Box6 box = h.scene;
  if (own) {
    // The union of the handles' own boxes; the tolerance stays the scene's.
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Starts inside out, so that the first extent replaces each bound. Two handles spanning 0 to 1
    // and 2 to 5 in x leave 0 at index 0 and 5 at index 3.
    box = {inf, inf, inf, -inf, -inf, -inf};
    for (const Extent& e : h.extents) {
      for (int k = 0; k < 3; ++k) {
        box[k] = std::min(box[k], e.bbox_min[k]);
        box[k + 3] = std::max(box[k + 3], e.bbox_max[k]);
      }
    }
  }
  return positions_to_py(geometry::select_on_box(h.extents, box, h.tolerance));
}

ObjectResult faces_of(PyObject* self, FastArgs call) {
  static const Signature sig{"faces_of", "Geometry", kId, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(id, pyargs::extract_usize(bound[0], "id"));
  // An id past the end of the object list is an IndexError here, while edges_of answers the same
  // id with an empty list.
  QUELLON_TRY_STATUS(pyargs::check_object_id(me.payload.geometry, id, "id"));
  QUELLON_TRY(keys, from_result(geometry::faces_of(me.payload.geometry, id)));
  return pyconv::face_keys_to_py(keys);
}

// Accepts face keys only: extract_face_keys refuses the object, edge and group keys that
// extract_keys lets through.
ObjectResult face_ids(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"keys"};
  static const Signature sig{"face_ids", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_face_keys(bound[0], "keys"));
  QUELLON_TRY(ids, from_result(geometry::face_ids(me.payload.geometry, keys)));
  return pyconv::usize_vec_into_list({ids.begin(), ids.end()});
}

// Returns one `((role_a, role_b), midpoint)` tuple per edge. The inner pair has the form in which
// cut_edges takes its `edges` argument, so a caller can choose edges by midpoint and pass their
// pairs on.
ObjectResult edges_of(PyObject* self, FastArgs call) {
  static const Signature sig{"edges_of", "Geometry", kId, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(id, pyargs::extract_usize(bound[0], "id"));
  const Geometry& model = me.payload.geometry;
  // Stays empty, and becomes an empty list, when the id fails the range test below. With three
  // objects, id 2 is looked up and id 3 isn't.
  std::vector<geometry::ObjectEdge> edges;
  // An id that names no object has no edges.
  if (id < model.objects().size()) {
    QUELLON_TRY(found, from_result(geometry::edges_of(model, id)));
    edges = std::move(found);
  }
  return pyconv::records_into_list(std::move(edges), [](const geometry::ObjectEdge& e) -> PyResult<PyRef> {
    PyRef a = to_py(std::uint64_t{e.role_a});
    PyRef b = to_py(std::uint64_t{e.role_b});
    PyRef roles = geometry_methods::tuple_of({&a, &b});
    PyRef mid = pyconv::vec3_into_list(e.midpoint);
    return geometry_methods::tuple_of({&roles, &mid});
  });
}

ObjectResult hollow(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"name"};
  static const Signature sig{"hollow", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(name, pyargs::extract_string(bound[0], "name"));
  PyGeometry& g = me.payload;
  QUELLON_TRY_STATUS(refuse_in_mesh_mode(g));
  // The result has two layers: a failure becomes a ValueError, while a success holding nothing
  // means that no solid has this name and gives None. The walls are read only after both layers
  // are tested.
  auto walls = geometry::hollow(g.geometry, name);
  if (!walls) return fail(PyError::value_error("_hollow: " + walls.error().message));
  if (!*walls) return none();
  PyRef keys = pyconv::face_keys_to_py((*walls)->walls);
  PyRef thickness = to_py((*walls)->thickness);
  return geometry_methods::tuple_of({&keys, &thickness});
}

}  // namespace

// Returns a view of a static table, which has to outlive the call because a span owns nothing. The
// head of each docstring, up to the \"--\" line, is the form from which CPython takes a method's
// text signature, so it has to agree with the Signature in the method itself.
std::span<const PyMethodDef> geometry_methods::keys() {
  static const PyMethodDef methods[] = {
      method<name>("name",
                   "name($self, key)\n--\n\n"
                   "The name of an object or a face (a sheet's own selection is the sheet object)."),
      method<set_name>("set_name", "set_name($self, key, name=None)\n--\n\n"
                                   "Names an object or a face selection (None clears the name); the\n"
                                   "names show in the group names of `save_msh`."),
      method<maxh>("maxh",
                   "maxh($self, key)\n--\n\n"
                   "The size set on an object (its own, not its material's) or a face; a sheet seen "
                   "as a face is the sheet object. In metres, or None."),
      method<set_maxh>("set_maxh",
                       "set_maxh($self, keys, h=None)\n--\n\n"
                       "Target size `h` on objects and faces (a sheet seen as a face sizes the sheet; "
                       "`None` clears an object's own size); edges and the groups of a loaded mesh "
                       "(which is not remeshed) are skipped. `h` in metres."),
      method<select_unassigned>("select_unassigned",
                                "select_unassigned($self, keys)\n--\n\n"
                                "The positions of the handles no physics object sits on."),
      method<extents>("extents",
                      "extents($self, keys)\n--\n\n"
                      "Where each handle lies: `(centroid, area, bbox)`. In m and m^2."),
      method<select_extreme>("select_extreme",
                             "select_extreme($self, keys, axis, max)\n--\n\n"
                             "The positions of the handles whose centroid lies at the minimum (or the "
                             "maximum) along `axis` (\"x\", \"y\" or \"z\")."),
      method<select_on_box>("select_on_box",
                            "select_on_box($self, keys, own)\n--\n\n"
                            "The positions of the handles lying flat on the bounding box of the whole "
                            "model, or with `own` on the box around the handles themselves."),
      method<face_ids>("face_ids",
                       "face_ids($self, keys)\n--\n\n"
                       "The B-rep face ids the selections currently resolve to."),
      method<faces_of>("faces_of", "faces_of($self, id)\n--\n\nFace selection keys bounding an object."),
      method<edges_of>("edges_of",
                       "edges_of($self, id)\n--\n\n"
                       "Edges of a solid object: `((role_a, role_b), midpoint)`."),
      method<hollow>("hollow",
                     "hollow($self, name)\n--\n\n"
                     "Makes the solids named `name` holes and returns their wall keys and the wall "
                     "thickness `2V/S` (volume over surface, m), or None when no solid is named `name`."),
  };
  return methods;
}

}  // namespace quellon::py
