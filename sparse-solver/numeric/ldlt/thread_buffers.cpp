/*
 * Hides a TBB per-thread container behind a pointer, so that the header needs no TBB; a thread's
 * vector is made on its first call of local.
 */
#include "sparse-solver/numeric/ldlt/thread_buffers.hpp"

#include <tbb/enumerable_thread_specific.h>

namespace kestrix {

template <class T>
struct ThreadBuffers<T>::Impl {
  tbb::enumerable_thread_specific<ScratchVector<T>> buffers;
};

template <class T>
ThreadBuffers<T>::ThreadBuffers() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
template <class T>
ThreadBuffers<T>::~ThreadBuffers() = default;

template <class T>
ScratchVector<T>& ThreadBuffers<T>::local() {
  return impl_->buffers.local();
}

template class ThreadBuffers<double>;
template class ThreadBuffers<std::complex<double>>;

}  // namespace kestrix
