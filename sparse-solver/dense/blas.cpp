#include "sparse-solver/dense/blas.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <type_traits>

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
};

// Opens the library with OPENBLAS_NUM_THREADS=1 in the environment, restored after: the
// threaded build otherwise starts a thread per CPU when loaded and maps a work buffer
// for each (hundreds of MB of address space) though every call runs on its caller.
void* open_single_threaded(const char* path) {
  const char* old = std::getenv("OPENBLAS_NUM_THREADS");
  const std::string kept = old ? old : "";
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (old) setenv("OPENBLAS_NUM_THREADS", kept.c_str(), 1);
  else unsetenv("OPENBLAS_NUM_THREADS");
  return handle;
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
    handle = open_single_threaded(path);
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

template <class T>
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, std::size_t lda, const T* b,
             std::size_t ldb, T beta, T* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  // BLAS rejects a leading dimension below 1 even when the operand is empty.
  const int ia = blas_int(std::max<std::size_t>(lda, 1)), ib = blas_int(std::max<std::size_t>(ldb, 1)),
            ic = blas_int(std::max<std::size_t>(ldc, 1));
  const Blas& api = blas();
  const BufferTicket ticket(api.buffers);
  if constexpr (std::is_same_v<T, double>) {
    api.dgemm(kColMajor, kNoTrans, kTrans, blas_int(m), blas_int(n), blas_int(k), alpha, a, ia, b, ib, beta, c, ic);
  } else {
    api.zgemm(kColMajor, kNoTrans, kTrans, blas_int(m), blas_int(n), blas_int(k), &alpha, a, ia, b, ib, &beta, c, ic);
  }
}

template void gemm_nt<double>(std::size_t, std::size_t, std::size_t, double, const double*, std::size_t,
                              const double*, std::size_t, double, double*, std::size_t);
template void gemm_nt<std::complex<double>>(std::size_t, std::size_t, std::size_t, std::complex<double>,
                                            const std::complex<double>*, std::size_t,
                                            const std::complex<double>*, std::size_t,
                                            std::complex<double>, std::complex<double>*, std::size_t);

}  // namespace kestrix::dense
