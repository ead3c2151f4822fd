#pragma once
// For the test program's own definitions of C library calls, which come first in the
// link: the definition they wrap, the next one in the lookup order.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace kestrix::interposed {

template <class Fn>
Fn next_definition(std::atomic<Fn>& cached, const char* name) {
  Fn fn = cached.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (!fn) std::abort();
    cached.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace kestrix::interposed
