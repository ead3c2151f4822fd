#pragma once
// Bindings of the process-stack classes of "quellon.rfic" (Stack, PdkLayer,
// DielectricLayer, StackMaterial), the registration of all of the module's classes and
// constants, and the bridges the layer-stack functions share: Python data through the
// standard json module, the check that an argument is a Stack, a float pair as a tuple
// and a refusal text as a ValueError.
//
// A further class of the module is one more NativeClass, here or in a header of its
// own (python/rfic_mesh_sizing.hpp), its bodies in a binding file of this area, and one
// more line in register_rfic_classes.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "geom/geom.hpp"
#include "python/native_object.hpp"
#include "python/pyargs.hpp"

namespace quellon::py {

// A Stack never changes, so its objects need no borrow flag.
template <>
struct NativeClass<rfic::Stack> {
  static constexpr bool has_borrow_flag = false;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

template <>
struct NativeClass<rfic::PdkLayer> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

template <>
struct NativeClass<rfic::DielectricLayer> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

template <>
struct NativeClass<rfic::StackMaterial> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

// Adds the classes of "quellon.rfic" to the module, after the module's own names.
PyResult<void> register_rfic_classes(PyObject* module);

// Calls `module.name(*args)`; the error of the lookup or the call otherwise.
PyResult<PyRef> call_module_attr(PyRef args, PyObject* module, const char* name);

// `obj` as JSON through json.dumps and the JSON reader (object keys in ascending byte
// order, integers apart from floats). json.dumps's own exception for what it cannot
// write; ValueError "{reader's description} at line {} column {}" for its non-finite
// floats and for numbers beyond the range of a double.
PyResult<nlohmann::json> json_value_of(PyObject* obj);

// The stack held by a Stack object; TypeError for any other object (the caller notes the
// argument's name). Valid while the object lives.
PyResult<const rfic::Stack*> downcast_stack(PyObject* obj);

// The tuple (a, b) of two Python floats.
PyRef float_pair_tuple(double a, double b);

// A dict keyed by str, its values converted by `value`; a later equal key replaces an
// earlier one. The items are taken as a list first: a value's conversion may run
// Python code that changes the dict.
template <class T>
PyResult<std::map<std::string, T>> str_keyed_map(PyObject* v, PyResult<T> (*value)(PyObject*)) {
  if (!PyDict_Check(v)) return fail(PyError::not_an_instance(v, "dict"));
  PyRef items = PyRef::steal(PyDict_Items(v));
  if (!items) return fail(PyError::fetch());
  std::map<std::string, T> out;
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // a (key, value) tuple, borrowed
    QUELLON_TRY(key, pyargs::to_string(PyTuple_GetItem(item, 0)));
    QUELLON_TRY(x, value(PyTuple_GetItem(item, 1)));
    out.insert_or_assign(std::move(key), std::move(x));
  }
  return out;
}

// A ValueError carrying `text`, not yet raised.
PyError value_error_from_text(std::string text);

}  // namespace quellon::py
