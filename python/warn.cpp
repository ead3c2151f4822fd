#include "python/warn.hpp"

#include "python/py_ref.hpp"

namespace quellon::py {

PyResult<void> warn(PyObject* category, const std::string& text) {
  // The innermost Python frame is the caller's (native calls have none); its module's
  // registry keeps the "once per location" record, as for any warning raised there.
  PyFrameObject* frame = PyEval_GetFrame();
  PyObject* globals = PyEval_GetGlobals();
  PyRef code = frame ? PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame))) : PyRef();
  PyRef filename = code ? PyRef::steal(PyObject_GetAttrString(code.get(), "co_filename")) : PyRef();
  const char* path = filename && PyUnicode_Check(filename.get()) ? PyUnicode_AsUTF8AndSize(filename.get(), nullptr)
                                                                 : nullptr;
  PyObject* registry = nullptr;
  if (path && globals) {
    registry = PyDict_GetItemString(globals, "__warningregistry__");
    if (!registry) {
      PyRef made = PyRef::steal(PyDict_New());
      if (!made || PyDict_SetItemString(globals, "__warningregistry__", made.get()) < 0)
        return fail(PyError::fetch());
      registry = made.get();  // the module's globals hold it now
    }
  }
  if (!path) {
    // No Python caller (or a file name that is no text): where the interpreter places it.
    PyErr_Clear();
    if (PyErr_WarnEx(category, text.c_str(), 1) < 0) return fail(PyError::fetch());
    return {};
  }
  if (PyErr_WarnExplicit(category, text.c_str(), path, PyFrame_GetLineNumber(frame), "quellon", registry) < 0)
    return fail(PyError::fetch());
  return {};
}

}  // namespace quellon::py
