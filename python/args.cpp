/*
 * Fills a caller's slot array from a Python call and answers a bad call with a TypeError. Both
 * bind_arguments overloads keep one order: clear the slots, refuse surplus positional arguments,
 * copy the rest, place keywords by name, then look for required slots still empty. They differ
 * only in how the call delivers its arguments, and the order matters because a non-null slot means
 * "already given".
 */
#include "python/args.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace quellon::py {
namespace {

// 'a', 'a' and 'b', 'a', 'b', and 'c'
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

PyResult<void> too_many_positional(const Signature& sig, std::size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // With 1 required of 3 and 4 given, the text reads "takes from 1 to 3 positional arguments but 4
  // were given".
  if (sig.required_positional < sig.positional.size())
    return fail(PyError::type_error(fmt::format(
        "{} takes from {} to {} positional arguments but {} {} given", sig.full_name(),
        sig.required_positional, sig.positional.size(), given, verb)));
  return fail(PyError::type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                              sig.full_name(), sig.positional.size(), given,
                                              verb)));
}

// Places one keyword argument into its slot.
PyResult<void> bind_keyword(const Signature& sig, PyObject* name, PyObject* value,
                      std::span<PyObject*> out) {
  // Read as it is: str() would first run the pending signal handlers, and their
  // KeyboardInterrupt would be lost with the name.
  if (!PyUnicode_Check(name)) return fail(PyError::type_error("keywords must be strings"));
  Py_ssize_t length = 0;
  // The buffer belongs to the str object, so key is a view that must not outlive name. A string
  // with no UTF-8 form, such as a lone surrogate, gives null with a Python exception set.
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &length);
  if (!utf8) return fail(PyError::fetch());
  const std::string_view key(utf8, static_cast<std::size_t>(length));
  // One past the last slot stands for "not found"; keyword-only slots start after the positional
  // ones.
  std::size_t slot = sig.size();
  for (std::size_t i = 0; i < sig.keyword_only.size(); ++i)
    if (key == sig.keyword_only[i].name) slot = sig.positional.size() + i;
  if (slot == sig.size())
    for (std::size_t i = 0; i < sig.positional.size(); ++i)
      if (key == sig.positional[i]) slot = i;
  if (slot == sig.size())
    return fail(PyError::type_error(
        fmt::format("{} got an unexpected keyword argument '{}'", sig.full_name(), key)));
  // Catches a parameter given both by position and by keyword, since positional values are placed
  // first.
  if (out[slot])
    return fail(PyError::type_error(
        fmt::format("{} got multiple values for argument '{}'", sig.full_name(), key)));
  out[slot] = value;
  return {};
}

PyResult<void> check_required(const Signature& sig, std::span<PyObject*> out) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.required_positional; ++i)
    if (!out[i]) missing.push_back(sig.positional[i]);
  const char* kind = "positional";
  // Keyword-only parameters are examined only when no positional one is missing, so one message
  // never mixes the two kinds.
  if (missing.empty()) {
    kind = "keyword";
    for (std::size_t i = 0; i < sig.keyword_only.size(); ++i)
      if (sig.keyword_only[i].required && !out[sig.positional.size() + i])
        missing.push_back(sig.keyword_only[i].name);
  }
  if (missing.empty()) return {};
  return fail(PyError::type_error(fmt::format("{} missing {} required {} {}: {}", sig.full_name(),
                                              missing.size(), kind,
                                              missing.size() == 1 ? "argument" : "arguments",
                                              quoted_list(missing))));
}

}  // namespace

std::string Signature::full_name() const {
  return cls ? fmt::format("{}.{}()", cls, function) : fmt::format("{}()", function);
}

PyResult<void> bind_arguments(const Signature& sig, FastArgs call, std::span<PyObject*> out) {
  if (out.size() != sig.size()) internal_error("argument slots do not match the signature");
  // Callers may pass an uninitialised array, and the later steps read null as "not given".
  std::fill(out.begin(), out.end(), nullptr);
  auto nargs = static_cast<std::size_t>(call.nargs);
  // Must precede the copy, which would otherwise run into the keyword-only slots or past the end.
  if (nargs > sig.positional.size()) return too_many_positional(sig, nargs);
  for (std::size_t i = 0; i < nargs; ++i) out[i] = call.args[i];
  if (call.kwnames) {
    Py_ssize_t nkw = PyTuple_Size(call.kwnames);
    // Keyword values follow the positional ones in args, in the order of kwnames: with nargs 2,
    // the first keyword's value is args[2].
    for (Py_ssize_t k = 0; k < nkw; ++k)
      QUELLON_TRY_STATUS(bind_keyword(sig, PyTuple_GetItem(call.kwnames, k),
                                      call.args[call.nargs + k], out));
  }
  return check_required(sig, out);
}

// Variant for a tuple and a dict, either of which may be null when the call has none of that kind.
PyResult<void> bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                        std::span<PyObject*> out) {
  if (out.size() != sig.size()) internal_error("argument slots do not match the signature");
  std::fill(out.begin(), out.end(), nullptr);
  auto nargs = static_cast<std::size_t>(args ? PyTuple_Size(args) : 0);
  if (nargs > sig.positional.size()) return too_many_positional(sig, nargs);
  for (std::size_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // pos has to start at 0, and the dict must not change during the walk; bind_keyword only reads
    // the key and stores the value's pointer.
    while (PyDict_Next(kwargs, &pos, &key, &value))
      QUELLON_TRY_STATUS(bind_keyword(sig, key, value, out));
  }
  return check_required(sig, out);
}

}  // namespace quellon::py
