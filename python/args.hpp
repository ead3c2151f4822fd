#pragma once
// Binding a call's arguments to a callable's parameters, with the interpreter's
// own refusal texts, and the argument note attached when a conversion fails.
#include <initializer_list>
#include <span>
#include <string>

#include "python/frame.hpp"
#include "python/py_error.hpp"

namespace quellon::py {

struct KeywordParam {
  const char* name;
  bool required;
};

// The parameter list of one callable (positional parameters may also be given by
// keyword; none of the module's callables has positional-only parameters).
struct Signature {
  const char* function;  // "__new__" for a constructor, "__call__" for the call slot
  const char* cls;       // null for a module function
  std::span<const char* const> positional;
  std::size_t required_positional;
  std::span<const KeywordParam> keyword_only;

  std::size_t size() const { return positional.size() + keyword_only.size(); }
  // "Class.function()" or "function()".
  std::string full_name() const;
};

// Bound values: one slot per parameter (positional first, then keyword-only);
// null when not given. The references are borrowed from the call.
PyResult<void> bind_arguments(const Signature& sig, FastArgs call, std::span<PyObject*> out);
PyResult<void> bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                        std::span<PyObject*> out);

// A conversion result with the note "while processing '{}'" attached on failure.
template <class T>
PyResult<T> noted(PyResult<T> r, const char* arg_name) {
  if (!r.ok()) {
    PyError e = std::move(r).error();
    e.add_note(std::string("while processing '") + arg_name + "'");
    return fail(std::move(e));
  }
  return r;
}

}  // namespace quellon::py
