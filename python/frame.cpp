#include "python/frame.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quellon::py::detail {
namespace {

std::string panic_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "native code panicked with a payload that is not a message";
  }
}

std::string thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0 || buf[0] == '\0')
    return "<unnamed>";
  return buf;
}

}  // namespace

void raise_panic(std::exception_ptr e) noexcept {
  try {
    std::string message = panic_message(e);
    std::fputs(fmt::format("thread '{}' panicked:\n{}\n", thread_name(), message).c_str(), stderr);
    PyRef text = make_str(message);
    PyErr_SetObject(panic_exception_type(), text.get());
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace quellon::py::detail
