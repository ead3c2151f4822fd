// The mode solves' sparse-solver seam served by the system's own front end.
#include <cstdio>
#include <string>

#include "common/cancel.hpp"
#include "common/diagnostics.hpp"
#include "core/linalg.hpp"
#include "core/port_eigen.hpp"

namespace quellon {
namespace {

// Every factorisation and solve of a mode solve first checks for a stop request (the
// set-up's watcher makes one on Ctrl-C): a mode solve is many of them, each short.
class LdltFactor final : public SparseFactor {
 public:
  bool factorize(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                 std::span<const double> vals) override {
    cancel::check();
    return report(ldlt_.factorize(n, rows, cols, vals));
  }
  bool refactor(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                std::span<const double> vals) override {
    cancel::check();
    return report(ldlt_.refactor(n, rows, cols, vals));
  }
  bool solve(std::span<double> rhs) override {
    cancel::check();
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
