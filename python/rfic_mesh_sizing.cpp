/*
 * Exposes the native mesh-size record to Python, so that a script can set sizes, read them back
 * and ask for their scaled values. Python values come in through the constructor, the property
 * setters and `derive`, which convert their arguments to C++ values before a record is built or
 * changed. The map getters go the other way and build new Python containers, so the two sides
 * share none. Sizes are stored as given, and the scale comes in when `h` or `slab_h` is asked. The
 * accessors and methods written out here take a shared borrow to read the record and an exclusive
 * one to replace a map.
 */
#include "python/rfic_mesh_sizing.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "common/text_format.hpp"
#include "python/args.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/record_field.hpp"
#include "python/rfic.hpp"

namespace quellon::py {
namespace {

using namespace fields;
using rfic::GradedZone;
using rfic::MeshSpec;

using SlabSizes = std::map<std::string, double>;
using GradedSlabs = std::map<std::string, std::vector<GradedZone>>;

// The text before the `--` line is the signature CPython shows in `help` and `inspect`. Its
// defaults are plain text, while the constructor takes the real ones from a fresh native MeshSpec,
// so a changed default has to be changed in both places.
constexpr const char* kMeshSpecDoc =
    "MeshSpec(scale=1.0, conductor=5e-6, port=3e-6, global_h=40e-6, slab_default=None, "
    "slabs={}, graded={})\n"
    "--\n\n"
    "Mesh sizing of `rfic_build`, lengths in metres. `scale` multiplies every\n"
    "size; `slabs` overrides the size of a background slab by name; `graded`\n"
    "splits a slab into stacked zones, listed top-down as (thickness, h), the\n"
    "last one padded to the slab's remaining thickness. `conductor`, `port` and\n"
    "`global_h` size the conductors, the port sheets and everything else;\n"
    "`slab_default` the background slabs without a `slabs` entry (None: `global_h`).";

// --- the two maps from Python and back ----------------------------------------------

PyResult<std::vector<GradedZone>> graded_zones(PyObject* v) {
  return pyargs::to_list(v, &pyargs::f64_pair_tuple);
}

// The sizes land in a std::map, which sorts by name: {"ox": 1e-6, "air": 2e-6} reads back with
// "air" first, whatever order the caller used.
PyResult<SlabSizes> slab_sizes(PyObject* v) { return str_keyed_map(v, &pyargs::to_f64); }
PyResult<GradedSlabs> graded_slabs(PyObject* v) { return str_keyed_map(v, &graded_zones); }

// Builds a new dict on each call, with `to_value` making the Python value of an entry. Changing
// the returned dict therefore leaves the MeshSpec as it was; a script has to assign the whole dict
// back to the property.
template <class T, class F>
ObjectResult dict_of(const std::map<std::string, T>& map, F to_value) {
  PyRef dict = expect_object(PyDict_New());
  for (const auto& [name, x] : map) QUELLON_TRY_STATUS(pyconv::dict_set_object(dict.get(), name, to_value(x)));
  return dict;
}

// Keeps the order of the zones, which carries meaning: the first is the top one and the last is
// the one padded.
PyRef zone_list(const std::vector<GradedZone>& zones) {
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(zones.size())));
  // PyList_New leaves its slots null, so each is filled before the list is handed out.
  // PyList_SetItem takes over the reference it is given, hence the `release()`; keeping ownership
  // here would drop the tuple twice.
  for (std::size_t i = 0; i < zones.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                   float_pair_tuple(zones[i].first, zones[i].second).release());
  return list;
}

// --- constructor, properties, representation --------------------------------------

ObjectResult mesh_spec_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* positional[] = {"scale", "conductor", "port", "global_h",
                                               "slab_default", "slabs", "graded"};
  // The 0 is the number of required arguments: `MeshSpec()` is valid, and the slots in `b` of
  // arguments left out are tested for null below.
  static const Signature sig{"__new__", "MeshSpec", positional, 0, {}};
  PyObject* b[7];
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, b));
  // A default-built record supplies the fallback of the four plain sizes, so their numbers are not
  // repeated in this function.
  MeshSpec spec;
  QUELLON_TRY(scale, arg<double>(b[0], "scale", spec.scale));
  QUELLON_TRY(conductor, arg<double>(b[1], "conductor", spec.conductor));
  QUELLON_TRY(port, arg<double>(b[2], "port", spec.port));
  QUELLON_TRY(global_h, arg<double>(b[3], "global_h", spec.global_h));
  QUELLON_TRY(slab_default, arg<std::optional<double>>(b[4], "slab_default"));
  spec.scale = scale;
  spec.conductor = conductor;
  spec.port = port;
  spec.global_h = global_h;
  spec.slab_default = slab_default;
  // Only an omitted argument leaves the map at its default. An explicit None is not null and goes
  // to the converter like any other value.
  if (b[5]) {
    QUELLON_TRY(slabs, noted(slab_sizes(b[5]), "slabs"));
    spec.slabs = std::move(slabs);
  }
  if (b[6]) {
    QUELLON_TRY(graded, noted(graded_slabs(b[6]), "graded"));
    spec.graded = std::move(graded);
  }
  // `subtype` is the class actually called, so a Python subclass of MeshSpec gets an instance of
  // itself.
  return create_object(subtype, std::move(spec));
}

ObjectResult get_slabs(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<MeshSpec>(self));
  return dict_of(me.payload.slabs, [](double h) { return pyconv::to_py(h); });
}

PyResult<void> set_slabs(PyObject* self, PyObject* value) {
  // Conversion comes before the exclusive borrow because it can run Python code, such as an item's
  // `__float__`, and that code may read this same object. It also means that a bad value returns
  // early with the old map still in place.
  QUELLON_TRY(slabs, noted(slab_sizes(value), "slabs"));
  QUELLON_TRY(me, borrow_exclusive<MeshSpec>(self));
  me.payload.slabs = std::move(slabs);
  return {};
}

ObjectResult get_graded(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<MeshSpec>(self));
  return dict_of(me.payload.graded, &zone_list);
}

PyResult<void> set_graded(PyObject* self, PyObject* value) {
  // Same order as in `set_slabs`: convert first, then borrow and replace the whole map.
  QUELLON_TRY(graded, noted(graded_slabs(value), "graded"));
  QUELLON_TRY(me, borrow_exclusive<MeshSpec>(self));
  me.payload.graded = std::move(graded);
  return {};
}

// Shows the four plain sizes unscaled. `slab_default`, `slabs` and `graded` are left out, so equal
// text does not mean equal specs.
ObjectResult mesh_spec_repr(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<MeshSpec>(self));
  const MeshSpec& s = me.payload;
  return make_str(fmt::format("MeshSpec(scale={}, conductor={}, port={}, global_h={})",
                              text::plain(s.scale), text::plain(s.conductor), text::plain(s.port),
                              text::plain(s.global_h)));
}

// --- methods ----------------------------------------------------------------------

ObjectResult h(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"value"};
  static const Signature sig{"h", "MeshSpec", positional, 1, {}};
  PyObject* b[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(value, arg<double>(b[0], "value"));
  QUELLON_TRY(me, borrow_shared<MeshSpec>(self));
  return pyconv::to_py(me.payload.h(value));
}

// With scale 1.5, `global_h` 40e-6 and neither a `slabs` entry nor a `slab_default`, the answer is
// 60e-6.
ObjectResult slab_h(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"name"};
  static const Signature sig{"slab_h", "MeshSpec", positional, 1, {}};
  PyObject* b[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(name, arg<std::string>(b[0], "name"));
  QUELLON_TRY(me, borrow_shared<MeshSpec>(self));
  return pyconv::to_py(me.payload.slab_h(name));
}

// Any iterable of str: a str itself counts as its characters.
PyResult<std::vector<std::string>> layer_names(PyObject* v) {
  PyRef it = PyRef::steal(PyObject_GetIter(v));
  if (!it) return fail(PyError::fetch());
  std::vector<std::string> names;
  // PyIter_Next returns null both at the end and on an exception, so the loop stops the same way
  // for either; the PyErr_Occurred test after it tells them apart. Without that test a failing
  // generator would pass as a shorter list of layers.
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    QUELLON_TRY(name, pyargs::to_string(item.get()));
    names.push_back(std::move(name));
  }
  if (PyErr_Occurred()) return fail(PyError::fetch());
  return names;
}

// Static, so the first parameter is unused and the result is a plain MeshSpec even when called
// through a subclass. For a thinnest drawn layer of 2 um and "balanced", conductors come to 4 * 2
// * 1.5 = 12 um, ports to 6 um and the rest to 96 um.
ObjectResult derive(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"stack", "layer_names", "preset"};
  static const Signature sig{"derive", "MeshSpec", positional, 2, {}};
  PyObject* b[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  // The Stack object stays alive through the call's own reference, and never changes.
  QUELLON_TRY(stack, noted(downcast_stack(b[0]), "stack"));
  QUELLON_TRY(names, noted(layer_names(b[1]), "layer_names"));
  QUELLON_TRY(preset, arg<std::string>(b[2], "preset", "balanced"));
  auto spec = rfic::mesh_policy(*stack, names, preset);
  // A refusal by the policy, which reports through its result and not by a Python exception,
  // becomes a ValueError with the same message.
  if (!spec) return fail(value_error_from_text(std::move(spec).error().message));
  return create_object(std::move(spec).value());
}

}  // namespace

ClassSpec NativeClass<MeshSpec>::spec() {
  // Static because CPython's descriptors keep pointers into the method and property tables, which
  // must outlive this call.
  static PyMethodDef methods[] = {
      method<h>("h", "h($self, value)\n--\n\nThe size `value` (m) as the build uses it: times `scale`."),
      method<slab_h>("slab_h", "slab_h($self, name)\n--\n\n"
                               "The size (m, scaled) of the background slab `name`: its `slabs` entry,\n"
                               "else `slab_default`, else `global_h`."),
      static_method(method<derive>(
          "derive",
          "derive(stack, layer_names, preset=\"balanced\")\n--\n\n"
          "The mesh policy from the stack and the layers drawn in the layout,\n"
          "as `rfic_build` takes it: with t the thickness of the thinnest layer\n"
          "drawn, conductors 4 t, ports 2 t and the rest 32 t, times the scale of\n"
          "`preset` (\"fast\" 2, \"balanced\" 1.5, \"accurate\" 1).")),
      kEndMethods,
  };
  // The plain sizes bind straight to their members; the two maps need a getter and setter pair
  // because they are converted entry by entry.
  static PyGetSetDef properties[] = {
      field<&MeshSpec::scale>("scale", "The factor on every size."),
      field<&MeshSpec::conductor>("conductor", "Mesh size of the conductors, in metres."),
      field<&MeshSpec::port>("port", "Mesh size of the port sheets, in metres."),
      field<&MeshSpec::global_h>("global_h", "Mesh size of everything else, in metres."),
      field<&MeshSpec::slab_default>("slab_default",
                                     "Mesh size of a background slab without a `slabs` entry, in metres, or\n"
                                     "None for `global_h`."),
      property<get_slabs, set_slabs>("slabs", "Mesh size of a background slab by its name, in metres."),
      property<get_graded, set_graded>("graded",
                                       "Stacked zones of a background slab by its name, top-down, each\n"
                                       "(thickness, h) in metres."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<MeshSpec>("quellon.rfic.MeshSpec", kMeshSpecDoc);
  spec.constructor = &constructor_entry<mesh_spec_new>;
  spec.repr = &repr_entry<mesh_spec_repr>;
  spec.methods = methods;
  spec.properties = properties;
  return spec;
}

}  // namespace quellon::py
