#pragma once
// One growable scratch vector per thread for the duration of a factorisation: the
// product buffers of the descendant updates, which grow to a front's rows times the
// target columns and would otherwise be allocated (and zeroed) again for every large
// supernode. Released with the run, so nothing stays pinned afterwards.
#include <complex>
#include <memory>
#include <vector>

#include "sparse-solver/dense/scratch_vector.hpp"

namespace kestrix {

template <class T>
class ThreadBuffers {
 public:
  ThreadBuffers();
  ~ThreadBuffers();
  ThreadBuffers(const ThreadBuffers&) = delete;
  ThreadBuffers& operator=(const ThreadBuffers&) = delete;

  // The calling thread's vector.
  ScratchVector<T>& local();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern template class ThreadBuffers<double>;
extern template class ThreadBuffers<std::complex<double>>;

}  // namespace kestrix
