/*
 * Gives Python direct access to native helpers for JSON conversion, stack downcasting, module
 * calls, lower-casing and stackup reading. Each wrapper binds its arguments, passes them to one
 * helper and converts the result, returning early with the error if a step fails. The wrappers
 * share no state and can be called in any order once add_rfic_testing has registered them.
 */
#include "python/testing_rfic.hpp"

#include "common/utf8.hpp"
#include "python/args.hpp"
#include "python/module_add.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/rfic.hpp"

namespace quellon::py {
namespace {

// json_value_of(obj) -> the value as compact JSON text.
ObjectResult json_value_text(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"obj"};
  static const Signature sig{"json_value_of", nullptr, positional, 1, {}};
  PyObject* b[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(value, json_value_of(b[0]));
  return pyconv::to_py(value.dump());
}

// downcast_stack(stack) -> the stack's name.
ObjectResult downcast_stack_name(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"stack"};
  static const Signature sig{"downcast_stack", nullptr, positional, 1, {}};
  PyObject* b[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  // The argument name goes to noted along with the result, before the macro returns any error.
  QUELLON_TRY(stack, noted(downcast_stack(b[0]), "stack"));
  return pyconv::to_py(stack->name());
}

// call_module_attr(module, name, args) -> module.name(*args).
ObjectResult call_attr(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"module", "name", "args"};
  static const Signature sig{"call_module_attr", nullptr, positional, 3, {}};
  PyObject* b[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(name, pyargs::extract_string(b[1], "name"));
  // The tuple is handed on as the call's positional arguments, so a list is refused here, not
  // converted. Tuple subclasses pass.
  if (!PyTuple_Check(b[2])) return fail(PyError::not_an_instance(b[2], "tuple"));
  // The helper takes the argument tuple first, then the module, unlike the Python order. The tuple
  // belongs to the caller, hence borrow.
  return call_module_attr(PyRef::borrow(b[2]), b[0], name.c_str());
}

// lower(text) -> the native full lower-casing.
ObjectResult lower(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"text"};
  static const Signature sig{"lower", nullptr, positional, 1, {}};
  PyObject* b[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(text, pyargs::extract_string(b[0], "text"));
  return pyconv::to_py(utf8::to_lower(text));
}

// read_stackup(document: bytes, name) -> the stack's repr; the reader's refusal as
// ValueError. Bytes reach the reader as they are, not as a str would.
ObjectResult read_stackup_bytes(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"document", "name"};
  static const Signature sig{"read_stackup", nullptr, positional, 2, {}};
  PyObject* b[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  char* data = nullptr;
  Py_ssize_t size = 0;
  // data points into the bytes object without a copy, and stays valid because the caller holds
  // that object during the call. Since size is requested, embedded zero bytes are accepted:
  // b"a\0b" reaches the reader as 3 bytes. Anything but bytes sets a Python error, which fetch
  // picks up.
  if (PyBytes_AsStringAndSize(b[0], &data, &size) < 0) return fail(PyError::fetch());
  QUELLON_TRY(name, pyargs::extract_string(b[1], "name"));
  QUELLON_TRY(stack, from_result(stackup_xml::read_stackup(
                         std::string_view(data, static_cast<std::size_t>(size)), name)));
  return create_object(std::move(stack));
}

}  // namespace

PyResult<void> add_rfic_testing(PyObject* testing) {
  // Must stay static: the created functions point into this table for as long as they live.
  static PyMethodDef functions[] = {
      method<json_value_text>("json_value_of"),
      method<downcast_stack_name>("downcast_stack"),
      method<call_attr>("call_module_attr"),
      method<lower>("lower"),
      method<read_stackup_bytes>("read_stackup"),
  };
  for (PyMethodDef& def : functions) QUELLON_TRY_STATUS(module_add_function(testing, &def));
  return {};
}

}  // namespace quellon::py
