#pragma once
// A floating-point expansion: nonoverlapping doubles in increasing magnitude whose
// exact sum is the value; the last component carries the sign and is the best single
// double. Up to 8 components live inline; longer expansions move to the heap.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tessark {

class Expansion {
 public:
  static constexpr std::size_t kInline = 8;

  // Empty: only an output buffer for sum and scale starts this way.
  Expansion() = default;
  explicit Expansion(double x) : size_(1) { inline_[0] = x; }
  Expansion(const Expansion& other);
  Expansion(Expansion&& other) noexcept;
  Expansion& operator=(const Expansion& other);
  Expansion& operator=(Expansion&& other) noexcept;
  ~Expansion() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const double* data() const { return heap_ ? heap_.get() : inline_; }
  double* data() { return heap_ ? heap_.get() : inline_; }
  double operator[](std::size_t i) const { return data()[i]; }
  double front() const { return data()[0]; }
  double back() const { return data()[size_ - 1]; }
  std::span<const double> components() const { return {data(), size_}; }

  void clear() { size_ = 0; }
  // Room for n components without further allocation (contents kept).
  void reserve(std::size_t n);
  void push_back(double x) {
    if (size_ == capacity_) reserve(2 * capacity_);
    data()[size_++] = x;
  }
  // Sets the length after the components were written through data().
  void set_size(std::size_t n) { size_ = static_cast<std::uint32_t>(n); }

  // out = e + f (fast expansion sum with zero elimination); e and f nonempty, out
  // distinct from both. A total cancellation gives the single component 0.
  static void sum(std::span<const double> e, std::span<const double> f, Expansion& out);
  // out = e * b (scale-expansion with zero elimination); e nonempty, out distinct from e.
  static void scale(std::span<const double> e, double b, Expansion& out);

 private:
  std::unique_ptr<double[]> heap_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
  double inline_[kInline];
};

}  // namespace tessark
