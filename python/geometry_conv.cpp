/*
 * Converts between Python values and the geometry's own types, in both directions. Argument
 * readers build keys, ids, points and edge picks from Python objects, and most pass their result
 * through py::noted with the argument's name. They never see the geometry, so whether an id exists
 * is a separate step: the check functions compare ids already read with the geometry's object
 * count. The second half reads material objects by attribute into a MaterialSpec that must pass
 * materials::check before it is handed out, and turns targets and face keys back into Python
 * objects.
 */
#include "python/geometry_conv.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

#include "core/materials.hpp"
#include "python/args.hpp"
#include "python/native_arg.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"

namespace quellon::pyargs {
namespace {

using py::PyError;
using py::PyRef;

// Item `field` of a key tuple, its failure naming the item.
template <class T>
PyResult<T> key_field(std::size_t field, PyResult<T> r) {
  // A good value passes through untouched; only a failure is rebuilt, with the item's position in
  // the tuple added.
  if (r) return r;
  return fail(detail::field_error(field, std::move(r).error()));
}

// Reads (object, role, solid, other) in that order. The owner is read as an unsigned id, the other
// three as signed 64-bit integers, so (2, -1, 0, 5) gets through here with role -1.
PyResult<Key> face_key(PyObject* v) {
  QUELLON_TRY(items, tuple_items(v, 4));
  QUELLON_TRY(owner, key_field(0, to_usize(items[0])));
  QUELLON_TRY(role, key_field(1, to_i64(items[1])));
  QUELLON_TRY(solid, key_field(2, to_i64(items[2])));
  QUELLON_TRY(other, key_field(3, to_i64(items[3])));
  return Key{Key::Face{owner, role, solid, other}};
}

// The order of the two roles is kept as given: (7, 2) stays 7, 2 and is not sorted.
PyResult<std::array<std::uint32_t, 2>> role_pair(PyObject* v) {
  QUELLON_TRY(items, tuple_items(v, 2));
  QUELLON_TRY(a, to_int<std::uint32_t>(items[0]));
  QUELLON_TRY(b, to_int<std::uint32_t>(items[1]));
  return std::array<std::uint32_t, 2>{a, b};
}

// The roles are a nested pair, so (5, (2, 7)) becomes Edge{5, 2, 7}. A bad role is reported
// against item 1 of the outer tuple, the pair as a whole.
PyResult<Key> edge_key(PyObject* v) {
  QUELLON_TRY(items, tuple_items(v, 2));
  QUELLON_TRY(id, key_field(0, to_usize(items[0])));
  QUELLON_TRY(roles, key_field(1, role_pair(items[1])));
  return Key{Key::Edge{id, roles[0], roles[1]}};
}

PyResult<Key> object_key(PyObject* v) {
  QUELLON_TRY(id, to_usize(v));
  return Key{Key::Object{id}};
}

PyResult<Key> group_key(PyObject* v) {
  QUELLON_TRY(name, to_string(v));
  return Key{Key::Group{std::move(name)}};
}

}  // namespace

PyResult<Key> to_key(PyObject* v) {
  // Each row pairs the wording for one accepted shape with its converter. A new kind of key needs
  // a row here, and a branch in object_of_key if it names an object by id.
  return extract_choice<Key>(v, {{"a face (object, role, solid, other)", &face_key},
                                 {"an edge (object, (role_a, role_b))", &edge_key},
                                 {"an object id (int)", &object_key},
                                 {"a group name (str)", &group_key}});
}

PyResult<Key> extract_key(PyObject* v, const char* arg) { return py::noted(to_key(v), arg); }

PyResult<std::vector<Key>> extract_keys(PyObject* v, const char* arg) {
  return py::noted(to_list(v, &to_key), arg);
}

PyResult<std::vector<FaceKey>> extract_face_keys(PyObject* v, const char* arg) {
  QUELLON_TRY(keys, py::noted(to_list(v, &face_key), arg));
  std::vector<FaceKey> faces;
  faces.reserve(keys.size());
  // std::get cannot throw here, because face_key builds nothing but Key::Face.
  for (const Key& k : keys) faces.push_back(to_face_key(face_selection(std::get<Key::Face>(k.value))));
  return faces;
}

PyResult<Triple> extract_triple(PyObject* v, const char* arg) {
  QUELLON_TRY(xs, py::noted(to_f64_sequence_of_length(v, 3), arg));
  return Triple{xs[0], xs[1], xs[2]};
}

PyResult<std::vector<std::uint64_t>> extract_ids(PyObject* v, const char* arg) {
  return py::noted(to_list(v, &to_usize), arg);
}

namespace {

// Shared by the IndexError and KeyError checks so that both word a missing object alike.
std::string missing_object_text(const char* arg, std::uint64_t id, const Geometry& geometry) {
  return fmt::format("{}: object {} does not exist (the geometry has {} objects)", arg, id, geometry.objects().size());
}

// The object a key names by id, if any: an object key's, an edge key's, a face key's owner.
std::optional<std::uint64_t> object_of_key(const Key& key) {
  if (const auto* o = std::get_if<Key::Object>(&key.value)) return o->id;
  if (const auto* e = std::get_if<Key::Edge>(&key.value)) return e->id;
  if (const auto* f = std::get_if<Key::Face>(&key.value)) return f->owner;
  return std::nullopt;
}

PyResult<void> check_key_object(const Key& key, const char* arg, const Geometry& geometry) {
  const std::optional<std::uint64_t> id = object_of_key(key);
  // Ids count from zero, so with 3 objects the ids 0 to 2 pass and 3 fails. A group key yields no
  // id and passes, which means its name is not checked here. The failure is a KeyError, whereas a
  // plain id argument gets an IndexError from check_object_id.
  if (id && *id >= geometry.objects().size())
    return fail(PyError(PyExc_KeyError, missing_object_text(arg, *id, geometry)));
  return {};
}

}  // namespace

PyResult<void> check_object_id(const Geometry& geometry, std::uint64_t id, const char* arg) {
  if (id >= geometry.objects().size()) return fail(PyError(PyExc_IndexError, missing_object_text(arg, id, geometry)));
  return {};
}

PyResult<void> check_object_ids(const Geometry& geometry, std::span<const std::uint64_t> ids, const char* arg) {
  // Stops at the first id out of range, so the message names that one only; an empty span passes.
  for (std::uint64_t id : ids) QUELLON_TRY_STATUS(check_object_id(geometry, id, arg));
  return {};
}

PyResult<void> check_key_objects(const Geometry& geometry, std::span<const Key> keys, const char* arg) {
  for (const Key& key : keys) QUELLON_TRY_STATUS(check_key_object(key, arg, geometry));
  return {};
}

PyResult<std::vector<std::vector<double>>> to_point_rows(PyObject* v) {
  // Rows may differ in length, since no count is checked here; a caller that needs 2 or 3
  // coordinates must check that itself. The unary plus turns the lambda into a plain function
  // pointer.
  return to_list<std::vector<double>>(v, +[](PyObject* p) { return to_list(p, &to_f64); });
}

PyResult<std::vector<std::vector<double>>> extract_point_rows(PyObject* v, const char* arg) {
  return py::noted(to_point_rows(v), arg);
}

PyResult<std::vector<EdgePick>> extract_edge_picks(PyObject* v, const char* arg) {
  // None means every edge and gives a single Every pick. An empty list is different: it gives no
  // picks at all.
  if (v == Py_None) return std::vector<EdgePick>{EdgePick{EdgePick::Every{}}};
  QUELLON_TRY(pairs, py::noted(to_list(v, &role_pair), arg));
  std::vector<EdgePick> picks;
  picks.reserve(pairs.size());
  for (const auto& [a, b] : pairs) picks.push_back({EdgePick::Roles{a, b}});
  return picks;
}

}  // namespace quellon::pyargs

namespace quellon::pyconv {
namespace {

using py::PyError;
using py::PyRef;

PyResult<double> f64_attr(PyObject* obj, const char* name) {
  QUELLON_TRY(v, getattr(obj, name));
  return pyargs::to_f64(v.get());
}

PyResult<std::optional<Triple>> triple_attr(PyObject* obj, const char* name) {
  QUELLON_TRY(v, getattr(obj, name));
  // None is a valid value and gives an empty optional, but the attribute itself must exist and
  // anything else must hold three numbers.
  if (v.get() == Py_None) return std::optional<Triple>{};
  QUELLON_TRY(xs, pyargs::to_f64_sequence_of_length(v.get(), 3));
  return std::optional<Triple>{Triple{xs[0], xs[1], xs[2]}};
}

// Copies the attributes without judging their values; checked_material_spec does that. Every
// attribute read from the material must be present, and debye and drude may be None, which leaves
// that model unset. Their own fields are read only when they are not None.
PyResult<MaterialSpec> material_spec(PyObject* m) {
  MaterialSpec spec;
  QUELLON_TRY(debye, getattr(m, "debye"));
  QUELLON_TRY(drude, getattr(m, "drude"));
  QUELLON_TRY(er, f64_attr(m, "er"));
  QUELLON_TRY(ur, f64_attr(m, "ur"));
  QUELLON_TRY(tand, f64_attr(m, "tand"));
  QUELLON_TRY(conductivity, f64_attr(m, "conductivity"));
  QUELLON_TRY(cond_diag, triple_attr(m, "cond_diag"));
  QUELLON_TRY(er_diag, triple_attr(m, "er_diag"));
  QUELLON_TRY(ur_diag, triple_attr(m, "ur_diag"));
  spec.er = er;
  spec.ur = ur;
  spec.tand = tand;
  spec.conductivity = conductivity;
  spec.cond_diag = cond_diag;
  spec.er_diag = er_diag;
  spec.ur_diag = ur_diag;
  if (debye.get() != Py_None) {
    QUELLON_TRY(er_inf, f64_attr(debye.get(), "er_inf"));
    QUELLON_TRY(er_static, f64_attr(debye.get(), "er_static"));
    QUELLON_TRY(tau_s, f64_attr(debye.get(), "tau_s"));
    spec.debye = Debye{er_inf, er_static, tau_s};
  }
  if (drude.get() != Py_None) {
    QUELLON_TRY(er_inf, f64_attr(drude.get(), "er_inf"));
    QUELLON_TRY(plasma, f64_attr(drude.get(), "plasma_freq_hz"));
    QUELLON_TRY(damping, f64_attr(drude.get(), "damping_freq_hz"));
    spec.drude = Drude{er_inf, plasma, damping};
  }
  return spec;
}

}  // namespace

PyRef target_to_py(const Target& target) {
  // One overload per kind of target: an object becomes an int, a group a str and a face a 4-tuple.
  struct ToPy {
    PyRef operator()(const Target::Object& o) const { return to_py(std::uint64_t{o.id}); }
    PyRef operator()(const Target::Group& g) const { return to_py(g.name); }
    PyRef operator()(const Target::Face& f) const {
      const auto t = face_tuple(f);
      PyRef tuple = py::expect_object(PyTuple_New(4));
      // PyTuple_SetItem takes over the reference, hence release(); keeping it in the PyRef as well
      // would drop it twice.
      for (int i = 0; i < 4; ++i) PyTuple_SetItem(tuple.get(), i, to_py(t[i]).release());
      return tuple;
    }
  };
  return std::visit(ToPy{}, target.value);
}

PyRef face_keys_to_py(std::span<const FaceKey> keys) {
  // The new list starts with empty slots, so the loop has to fill each one before the list reaches
  // Python code.
  PyRef list = py::expect_object(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), target_to_py(Target{from_face_key(keys[i])}).release());
  }
  return list;
}

PyResult<MaterialSpec> checked_material_spec(PyObject* m) {
  QUELLON_TRY(spec, material_spec(m));
  // Runs only once all attributes have been read, so a missing or mistyped attribute is reported
  // before any value that the check rejects.
  if (Status ok = materials::check(spec); !ok) return fail(PyError::from(ok.error()));
  return spec;
}

// Does the full conversion and drops the spec, so a material accepted here has met the same test
// as in extract_material_specs.
PyResult<void> check_material(PyObject* m) {
  QUELLON_TRY(spec, checked_material_spec(m));
  (void)spec;
  return {};
}

// The result keeps the order of the input, so specs[i] belongs to materials[i]. One bad material
// fails the whole call and no partial list is returned.
PyResult<std::vector<MaterialSpec>> extract_material_specs(std::span<const PyRef> materials) {
  std::vector<MaterialSpec> specs;
  specs.reserve(materials.size());
  for (const PyRef& m : materials) {
    QUELLON_TRY(spec, checked_material_spec(m.get()));
    specs.push_back(spec);
  }
  return specs;
}

}  // namespace quellon::pyconv
