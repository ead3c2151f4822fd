/*
 * Puts values and built-in functions on a module and lists their names in its `__all__`; a
 * function is wrapped first and then takes the same path as a class, so `__all__` keeps the order
 * of the calls.
 */
#include "python/module_add.hpp"

namespace quellon::py {

PyResult<void> module_add(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` is made good; another failure of the lookup goes back to the
    // caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(PyError::fetch());
    PyErr_Clear();
    all = expect_object(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fail(PyError::fetch());
  }
  if (!PyList_Check(all.get())) return fail(PyError::not_an_instance(all.get(), "list"));
  PyRef key = make_str(name);
  if (PyList_Append(all.get(), key.get()) < 0) {
    PyErr_Clear();
    internal_error("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, key.get(), value) < 0) return fail(PyError::fetch());
  return {};
}

PyResult<void> module_add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return fail(PyError::fetch());
  // The function object keeps the pointer `def`, so the record must outlive it, as the static
  // `exports` table in lib.cpp does.
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!fn) return fail(PyError::fetch());
  PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return fail(PyError::fetch());
  if (!PyUnicode_Check(name.get())) return fail(PyError::not_an_instance(name.get(), "str"));
  // The UTF-8 text belongs to `name`, which must stay alive until `module_add` returns.
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!text) return fail(PyError::fetch());
  return module_add(module, text, fn.get());
}

}  // namespace quellon::py
