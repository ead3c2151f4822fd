#include "sparse-solver/dense/blas.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/internal_error.hpp"
#include "sparse-solver/dense/blas_buffers.hpp"

namespace kestrix::dense {
namespace {

// CBLAS constants and entry points, called through pointers into the library.
constexpr int kColMajor = 102, kNoTrans = 111, kTrans = 112;
using DgemmFn = void (*)(int, int, int, int, int, int, double, const double*, int, const double*, int, double,
                         double*, int);
using ZgemmFn = void (*)(int, int, int, int, int, int, const void*, const void*, int, const void*, int, const void*,
                         void*, int);
using SetThreadsFn = void (*)(int);

struct Blas {
  DgemmFn dgemm = nullptr;
  ZgemmFn zgemm = nullptr;
  BufferCalls buffers;
  std::string core;
};

using CoreNameFn = char* (*)();

// A copy of the environment: the texts it adds and the array of entries.
struct Environment {
  std::vector<std::string> texts;
  std::vector<char*> entries;
};

// The copies made, kept for the life of the process (never destroyed, not even at
// exit): another thread's getenv may still be reading one after the original is back,
// and a setenv made meanwhile copies its pointers into the array it makes.
std::vector<std::unique_ptr<Environment>>& environment_copies() {
  static auto* const kept = new std::vector<std::unique_ptr<Environment>>();
  return *kept;
}

// The environment with `overrides` ("NAME=value") in place of the variables they name.
char** environment_with(std::initializer_list<std::string_view> overrides) {
  auto copy = std::make_unique<Environment>();
  for (std::string_view o : overrides) copy->texts.emplace_back(o);
  const auto overridden = [&](std::string_view entry) {
    for (std::string_view o : overrides)
      if (entry.starts_with(o.substr(0, o.find('=') + 1))) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) copy->entries.push_back(*e);
  for (std::string& t : copy->texts) copy->entries.push_back(t.data());
  copy->entries.push_back(nullptr);
  char** entries = copy->entries.data();
  environment_copies().push_back(std::move(copy));
  return entries;
}

// Opens the library with `overrides` in the environment that its loading reads, and
// the environment as it was after. setenv and unsetenv would change the process's
// array in place while other threads may read it (getenv is not safe against them):
// instead the whole array is swapped for a copy and back, one pointer store each way,
// so a reader sees one whole array or the other. Put back only if nothing replaced the
// copy meanwhile (a setenv of another thread, whose array then keeps the overrides).
void* dlopen_with_environment(const char* path, int flags, std::initializer_list<std::string_view> overrides) {
  char** original = __atomic_load_n(&environ, __ATOMIC_ACQUIRE);
  char** copy = environment_with(overrides);
  __atomic_store_n(&environ, copy, __ATOMIC_RELEASE);
  void* handle = dlopen(path, flags);
  __atomic_compare_exchange_n(&environ, &copy, original, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return handle;
}

// Whether a sanitizer's run-time is in the process: it interposes malloc and the
// threads' calls, and refuses (ASan aborts on) a library opened with RTLD_DEEPBIND.
bool sanitizer_runtime_loaded() {
  for (const char* init : {"__asan_init", "__tsan_init", "__msan_init", "__hwasan_init"})
    if (dlsym(RTLD_DEFAULT, init)) return true;
  return false;
}

// The flags the library is opened with. RTLD_DEEPBIND binds its calls into itself
// first: another OpenBLAS already in the process's global scope (NGSolve's, opened
// RTLD_GLOBAL by its wheel) would otherwise take the internal calls of ours (the
// kernels and tables of another build, which crash). Left out under a sanitizer's
// run-time, which the deep binding would bypass.
int open_flags() {
  static const int flags = RTLD_NOW | RTLD_LOCAL | (sanitizer_runtime_loaded() ? 0 : RTLD_DEEPBIND);
  return flags;
}

// Opens the library with OPENBLAS_NUM_THREADS=1 (and OPENBLAS_CORETYPE=`core` when
// given) in the environment it reads: the threaded build otherwise starts a thread per
// CPU when loaded and maps a work buffer for each (hundreds of MB of address space)
// though every call runs on its caller.
void* open_single_threaded(const char* path, const char* core) {
  const std::string kernels = core ? fmt::format("OPENBLAS_CORETYPE={}", core) : std::string();
  if (core) return dlopen_with_environment(path, open_flags(), {"OPENBLAS_NUM_THREADS=1", kernels});
  return dlopen_with_environment(path, open_flags(), {"OPENBLAS_NUM_THREADS=1"});
}

std::string core_name_of(void* handle) {
  const auto name = reinterpret_cast<CoreNameFn>(dlsym(handle, "openblas_get_corename"));
  const char* text = name ? name() : nullptr;
  return text ? text : "";
}

// OpenBLAS picks its kernels by the processor's model when it loads. A model it does
// not know (a newer CPU than the library, a virtual machine's generic name) gets its
// plain SSE3 kernels (Prescott), at a fraction of the speed. Then, unless
// OPENBLAS_CORETYPE names the kernels, the library is opened again with its Haswell
// kernels where the processor has AVX2 and FMA (Intel and AMD alike). A library that
// another module of the process holds stays as it was loaded.
void* open_with_fast_kernels(const char* path) {
  void* handle = open_single_threaded(path, nullptr);
  const char* chosen = std::getenv("OPENBLAS_CORETYPE");
  if (!handle || (chosen && *chosen) || core_name_of(handle) != "Prescott") return handle;
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return handle;
  dlclose(handle);
  if (void* again = open_single_threaded(path, "Haswell")) return again;
  return open_single_threaded(path, nullptr);
}

// OpenBLAS is opened at the first dense product, not when the module loads. The
// threaded build is the one that may be called from several threads at once (the
// serial build shares its buffers without a lock); it is told to run every call on the
// calling thread, so parallelism comes from the solver's own tasks.
Blas open_blas() {
  void* handle = nullptr;
  std::string tried;
  for (const char* path : {KESTRIX_OPENBLAS_PATH, "libopenblas.so.0"}) {
    if (!*path) continue;
    handle = open_with_fast_kernels(path);
    if (handle) break;
    const char* why = dlerror();
    tried += fmt::format("{}{} ({})", tried.empty() ? "" : ", ", path, why ? why : "not found");
  }
  if (!handle) quellon::internal_error("dense products need OpenBLAS; could not open " + tried);
  const auto symbol = [&](const char* name) {
    void* p = dlsym(handle, name);
    if (!p) quellon::internal_error(fmt::format("dense products: OpenBLAS has no {}", name));
    return p;
  };
  Blas b;
  b.dgemm = reinterpret_cast<DgemmFn>(symbol("cblas_dgemm"));
  b.zgemm = reinterpret_cast<ZgemmFn>(symbol("cblas_zgemm"));
  reinterpret_cast<SetThreadsFn>(symbol("openblas_set_num_threads"))(1);
  // Without these the buffers are left to OpenBLAS.
  b.buffers.alloc = reinterpret_cast<void* (*)(int)>(dlsym(handle, "blas_memory_alloc"));
  b.buffers.release = reinterpret_cast<void (*)(void*)>(dlsym(handle, "blas_memory_free"));
  b.core = core_name_of(handle);
  return b;
}

const Blas& blas() {
  static const Blas b = open_blas();
  return b;
}

int blas_int(std::size_t v) {
  if (v > static_cast<std::size_t>(INT_MAX))
    quellon::internal_error(fmt::format("dense product: dimension {} exceeds the BLAS integer range", v));
  return static_cast<int>(v);
}

}  // namespace

const std::string& blas_core_name() { return blas().core; }

template <class T>
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, std::size_t lda, const T* b,
             std::size_t ldb, T beta, T* c, std::size_t ldc, const std::stop_token& stop) {
  if (m == 0 || n == 0) return;
  // BLAS rejects a leading dimension below 1 even when the operand is empty.
  const int ia = blas_int(std::max<std::size_t>(lda, 1)), ib = blas_int(std::max<std::size_t>(ldb, 1)),
            ic = blas_int(std::max<std::size_t>(ldc, 1));
  const Blas& api = blas();
  const BufferTicket ticket(api.buffers, stop);
  if (!ticket.granted()) return;
  if constexpr (std::is_same_v<T, double>) {
    api.dgemm(kColMajor, kNoTrans, kTrans, blas_int(m), blas_int(n), blas_int(k), alpha, a, ia, b, ib, beta, c, ic);
  } else {
    api.zgemm(kColMajor, kNoTrans, kTrans, blas_int(m), blas_int(n), blas_int(k), &alpha, a, ia, b, ib, &beta, c, ic);
  }
}

template void gemm_nt<double>(std::size_t, std::size_t, std::size_t, double, const double*, std::size_t,
                              const double*, std::size_t, double, double*, std::size_t, const std::stop_token&);
template void gemm_nt<std::complex<double>>(std::size_t, std::size_t, std::size_t, std::complex<double>,
                                            const std::complex<double>*, std::size_t,
                                            const std::complex<double>*, std::size_t,
                                            std::complex<double>, std::complex<double>*, std::size_t,
                                            const std::stop_token&);

}  // namespace kestrix::dense
