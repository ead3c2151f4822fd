/*
 * Builds the error texts for arguments that fit no accepted form: the exception of each failed
 * conversion is kept, and its chain of causes is flattened into one line under the summary.
 */
#include "python/native_arg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace quellon::pyargs::detail {
namespace {

using py::PyRef;

// "TypeName: message", with ", caused by ..." for each cause in the chain. User
// code can make the chain loop; each exception is listed once.
std::string describe(PyObject* exc) {
  std::string text;
  // Holding references here keeps an address from being reused, so comparing pointers is a true
  // identity test. A chain A, B, A ends after "A, caused by B".
  std::vector<PyRef> seen;
  PyRef current = PyRef::borrow(exc);
  while (current && std::none_of(seen.begin(), seen.end(),
                                 [&](const PyRef& s) { return s.get() == current.get(); })) {
    if (!text.empty()) text += ", caused by ";
    text += fmt::format("{}: {}", py::type_name(current.get()), py::str_of(current.get(), "<exception str() failed>"));
    PyRef cause = PyRef::steal(PyException_GetCause(current.get()));
    seen.push_back(std::move(current));
    current = std::move(cause);
  }
  return text;
}

}  // namespace

py::PyError field_error(std::size_t field, py::PyError inner) {
  py::PyError outer = py::PyError::type_error(fmt::format("item {}", field));
  // `inner` gives up its own reference on return, so the cause needs a new one.
  PyException_SetCause(outer.value(), Py_NewRef(inner.value()));  // steals the cause
  return outer;
}

// `whats` and `errors` run in parallel: entry i of both belongs to the same alternative, as
// `extract_choice` fills them.
py::PyError choice_error(PyObject* v, const std::vector<const char*>& whats, std::vector<py::PyError>& errors) {
  std::string forms;
  for (std::size_t i = 0; i < whats.size(); ++i) {
    // Three forms join as "a, b or c", two as "a or b".
    if (i > 0) forms += i + 1 == whats.size() ? " or " : ", ";
    forms += whats[i];
  }
  std::string text = fmt::format("expected {}, got {}", forms, v == Py_None ? "None" : "'" + py::type_name(v) + "'");
  for (std::size_t i = 0; i < whats.size(); ++i)
    text += fmt::format("\n- as {}: {}", whats[i], describe(errors[i].value()));
  return py::PyError::type_error(std::move(text));
}

}  // namespace quellon::pyargs::detail
