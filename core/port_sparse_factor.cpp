// The mode solves' sparse-solver seam served by the system's own front end.
#include <cstdio>
#include <string>

#include "common/diagnostics.hpp"
#include "core/linalg.hpp"
#include "core/port_eigen.hpp"

namespace quellon {
namespace {

class LdltFactor final : public SparseFactor {
 public:
  bool factorize(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                 std::span<const double> vals) override {
    return report(ldlt_.factorize(n, rows, cols, vals));
  }
  bool refactor(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                std::span<const double> vals) override {
    return report(ldlt_.refactor(n, rows, cols, vals));
  }
  bool solve(std::span<double> rhs) override {
    auto x = ldlt_.solve(rhs);
    if (!report(x)) return false;
    std::copy(x.value().begin(), x.value().end(), rhs.begin());
    return true;
  }

 private:
  // The seam answers true or false; the reason of a failure still reaches the user.
  template <class R>
  static bool report(const R& r) {
    if (r.ok()) return true;
    diagnostics::write("  port mode solve: " + r.error() + "\n");
    return false;
  }

  SparseLdlt<double> ldlt_;
};

}  // namespace

SparseFactorMaker sparse_ldlt_factor() {
  return [] { return std::make_unique<LdltFactor>(); };
}

}  // namespace quellon
