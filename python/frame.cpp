#include "python/frame.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "common/cancel.hpp"
#include "common/memory_budget.hpp"
#include "python/gil.hpp"
#include "python/watched.hpp"

namespace quellon::py::detail {
namespace {

std::string thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0 || buf[0] == '\0')
    return "<unnamed>";
  return buf;
}

// A source path as the report shows it: relative to the tree. The build maps the
// tree's own prefix away; a compiler cache that hands the compiler paths relative to
// the build folder leaves "../" in front.
std::string_view source_path(std::string_view path) {
  while (path.starts_with("../") || path.starts_with("./")) path.remove_prefix(path.find('/') + 1);
  return path;
}

// Writes the panic report, Rust-style: "thread '{}' panicked at {file}:{line}:{col}:".
void report_panic(std::string_view message, const std::source_location* where) {
  std::string head = fmt::format("thread '{}' panicked", thread_name());
  if (where)
    head += fmt::format(" at {}:{}:{}", source_path(where->file_name()), where->line(),
                        where->column());
  std::fputs(fmt::format("{}:\n{}\n", head, message).c_str(), stderr);
}

void raise_panic(const std::string& message) {
  PyRef text = make_str(message);
  PyErr_SetObject(panic_exception_type(), text.get());
}

}  // namespace

void raise_native_exception(std::exception_ptr e) noexcept {
  // No C++ exception: the interpreter's forced unwind of a thread it ends while it
  // shuts down (called from the entry's handler, which must not end).
  if (!e && interpreter_finalizing()) park_for_exit();
  try {
    try {
      std::rethrow_exception(e);
    } catch (const cancel::Cancelled&) {
      // Long work stopped by its watcher: the signal handler's exception.
      if (auto interrupt = take_interrupt())
        std::move(*interrupt).restore();
      else
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const memory::OutOfMemory& ex) {
      PyErr_SetString(PyExc_MemoryError, ex.what());
    } catch (const std::bad_alloc&) {
      // The text is made after the failed allocation has been released; when even that
      // fails, the interpreter's own MemoryError stands.
      try {
        PyErr_SetString(PyExc_MemoryError, memory::exhausted_text().c_str());
      } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
      }
    } catch (const InternalError& ex) {
      report_panic(ex.what(), &ex.where());
      raise_panic(ex.what());
    } catch (const std::exception& ex) {
      report_panic(ex.what(), nullptr);
      raise_panic(ex.what());
    } catch (...) {
      const std::string message = "native code panicked with a payload that is not a message";
      report_panic(message, nullptr);
      raise_panic(message);
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace quellon::py::detail
