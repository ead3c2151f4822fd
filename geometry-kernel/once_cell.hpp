#pragma once
// A value derived from its owner, built on first use and then kept until the owner
// resets it: concurrent first users wait for one build and all read the same value. A
// copy or a move of the owner starts with an empty cell (the value is derived data and
// is built again on demand). The build runs isolated: a thread that waits inside it for
// parallel work of its own takes no other task meanwhile, which might ask for the same
// value and wait for itself for ever.
#include <tbb/task_arena.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessark {

template <class T>
class OnceCell {
 public:
  OnceCell() : state_(std::make_unique<State>()) {}
  OnceCell(const OnceCell&) : OnceCell() {}
  OnceCell(OnceCell&&) noexcept : OnceCell() {}
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) state_ = std::make_unique<State>();
    return *this;
  }
  OnceCell& operator=(OnceCell&& other) noexcept {
    if (this != &other) state_ = std::make_unique<State>();
    return *this;
  }

  // The value, built by `build()` when no caller has built it yet.
  template <class Build>
  const T& get_or_init(Build&& build) const {
    std::call_once(state_->once, [&] {
      tbb::this_task_arena::isolate([&] { state_->value.emplace(std::forward<Build>(build)()); });
      state_->ready.store(true, std::memory_order_release);
    });
    return *state_->value;
  }
  // The value when it has been built, else null.
  const T* get() const { return state_->ready.load(std::memory_order_acquire) ? &*state_->value : nullptr; }
  // Empties the cell, so that the next user builds the value again. Only the owner,
  // with no reader running, may do this.
  void reset() { state_ = std::make_unique<State>(); }

 private:
  struct State {
    std::once_flag once;
    std::atomic<bool> ready{false};
    std::optional<T> value;
  };
  std::unique_ptr<State> state_;
};

}  // namespace tessark
