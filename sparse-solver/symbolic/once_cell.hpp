#pragma once
// A value built once, on first use, and shared for the owner's lifetime: concurrent
// first users wait for one build. The value is held through a shared pointer, so the
// owner may name a type that only the builder defines. The builder's type provides
// `storage_bytes(const T&)` (found by argument-dependent lookup), kept beside the value
// for the owner's storage count. The build runs isolated: a thread that waits inside it
// for parallel work of its own takes no other task meanwhile, which might ask for the
// same value and wait for the mutex it holds.
#include <tbb/task_arena.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrix {

template <class T>
class OnceCell {
 public:
  // The value, building it with `build()` when the cell is empty.
  template <class Build>
  const T& get_or_init(Build&& build) {
    std::lock_guard lock(*mutex_);
    if (!value_) {
      auto value = tbb::this_task_arena::isolate(
          [&] { return std::make_shared<const T>(std::forward<Build>(build)()); });
      bytes_ = storage_bytes(*value);
      value_ = std::move(value);
    }
    return *value_;
  }
  // The value when it has been built, else null.
  const T* get() const {
    std::lock_guard lock(*mutex_);
    return value_.get();
  }
  // Bytes the value holds (0 while empty).
  std::uint64_t bytes() const {
    std::lock_guard lock(*mutex_);
    return bytes_;
  }

 private:
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::shared_ptr<const T> value_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kestrix
