#pragma once
// Recycled work memory of the factorisation: mutex-guarded free lists of work
// records. A record given back is kept only when the capacities of its vectors total
// at most 256 KiB, so a rare huge front does not pin its memory for the whole run.
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrix {

inline constexpr std::size_t kScratchKeepBytes = 262144;

template <class T, class A>
std::size_t scratch_bytes(const std::vector<T, A>& v) {
  return v.capacity() * sizeof(T);
}

// `Record` is a plain record of vectors with a `scratch_bytes` overload.
template <class Record>
class ScratchPool {
 public:
  // The last record given back, or a new empty one. A pool that was left in the
  // failed state hands out new records only.
  Record take() {
    std::lock_guard lock(mutex_);
    if (failed_ || free_.empty()) return Record{};
    Record r = std::move(free_.back());
    free_.pop_back();
    return r;
  }

  // Keeps the record for reuse unless it is too large or the pool has failed. A give
  // back from a thread that is unwinding an exception puts the pool into the failed
  // state: the record may be half-written.
  void give_back(Record r, bool failing = false) {
    const bool keep = scratch_bytes(r) <= kScratchKeepBytes;
    std::lock_guard lock(mutex_);
    if (failing) failed_ = true;
    if (keep && !failed_) free_.push_back(std::move(r));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return free_.size();
  }
  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  // A record on loan: given back when the lease ends, on every exit path.
  class Lease {
   public:
    explicit Lease(ScratchPool& pool) : pool_(&pool), record_(pool.take()), unwinding_(std::uncaught_exceptions()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_->give_back(std::move(record_), std::uncaught_exceptions() > unwinding_); }
    Record& operator*() { return record_; }
    Record* operator->() { return &record_; }

   private:
    ScratchPool* pool_;
    Record record_;
    int unwinding_;
  };

 private:
  mutable std::mutex mutex_;
  std::vector<Record> free_;
  bool failed_ = false;
};

}  // namespace kestrix
