#pragma once
// y -> A y as the integrators see it: the DG operator's apply, or any other linear
// map of fixed size (tests count applications through one). A non-owning reference
// to a callable; no allocation.
#include <cstddef>
#include <functional>
#include <span>

namespace quellon::td {

struct DgOperator;

// Whether a long computation should stop now (an interrupt reached the caller).
using StopCheck = std::function<bool()>;

class LinearMap {
 public:
  // f(x, out) writes A x into out (both of n values); f must outlive the map.
  template <class F>
  LinearMap(std::size_t n, const F& f)
      : n_(n), obj_(&f), call_([](const void* o, std::span<const double> x, std::span<double> out) {
          (*static_cast<const F*>(o))(x, out);
        }) {}
  explicit LinearMap(const DgOperator& op);

  std::size_t size() const { return n_; }
  void operator()(std::span<const double> x, std::span<double> out) const { call_(obj_, x, out); }

 private:
  std::size_t n_;
  const void* obj_;
  void (*call_)(const void*, std::span<const double>, std::span<double>);
};

}  // namespace quellon::td
