#include "python/native_arg.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

namespace quellon::pyargs::detail {
namespace {

using py::PyRef;

// "TypeName: message", with ", caused by ..." for each cause in the chain. User
// code can make the chain loop; each exception is listed once.
std::string describe(PyObject* exc) {
  std::string text;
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

py::PyError field_error(const char* choice, const char* alternative, std::size_t field,
                        py::PyError inner) {
  py::PyError outer = py::PyError::type_error(
      fmt::format("failed to extract field {}::{}.{}", choice, alternative, field));
  PyException_SetCause(outer.value(), Py_NewRef(inner.value()));  // steals the cause
  return outer;
}

py::PyError choice_error(const char* choice, const std::vector<const char*>& names,
                         std::vector<py::PyError>& errors) {
  std::string text = fmt::format("failed to extract enum {} ('{}')", choice, fmt::join(names, " | "));
  for (std::size_t i = 0; i < names.size(); ++i)
    text += fmt::format("\n- variant {} ({}): {}", names[i], names[i], describe(errors[i].value()));
  return py::PyError::type_error(std::move(text));
}

}  // namespace quellon::pyargs::detail
