/*
 * Adapts Eigen's LU to the SparseFactor interface. Factorizing assembles the triplets into a
 * matrix kept as a member and decomposes it; solving then overwrites the right-hand side with the
 * solution, so a successful factorization must come first. The maker hands out a new, independent
 * factor on each call.
 */
#pragma once
// A stand-in for the solver's own sparse front end in the tests of the mode solves:
// Eigen's sparse LU on the same triplets.
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>
#include <memory>
#include <vector>

#include "core/port_eigen.hpp"

namespace quellon::test_support {

class EigenSparseFactor : public SparseFactor {
 public:
  bool factorize(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                 std::span<const double> vals) override {
    std::vector<Eigen::Triplet<double>> t;
    t.reserve(vals.size());
    for (std::size_t k = 0; k < vals.size(); ++k)
      t.emplace_back(static_cast<Eigen::Index>(rows[k]), static_cast<Eigen::Index>(cols[k]), vals[k]);
    a_.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    // Triplets that share a row and column are summed, so repeated entries add up.
    a_.setFromTriplets(t.begin(), t.end());
    lu_.compute(a_);
    ++factorizations;
    return lu_.info() == Eigen::Success;
  }
  bool refactor(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                std::span<const double> vals) override {
    // Nothing is reused from the previous pattern, so the sparsity may change between calls.
    return factorize(n, rows, cols, vals);
  }
  bool solve(std::span<double> rhs) override {
    // Views rhs without copying; the solution goes to its own vector before rhs is overwritten.
    const Eigen::Map<const Eigen::VectorXd> b(rhs.data(), static_cast<Eigen::Index>(rhs.size()));
    const Eigen::VectorXd x = lu_.solve(b);
    if (lu_.info() != Eigen::Success) return false;
    for (std::size_t i = 0; i < rhs.size(); ++i) rhs[i] = x(static_cast<Eigen::Index>(i));
    return true;
  }
  int factorizations = 0;

 private:
  Eigen::SparseMatrix<double> a_;
  Eigen::SparseLU<Eigen::SparseMatrix<double>> lu_;
};

inline SparseFactorMaker eigen_sparse_factor() {
  return [] { return std::make_unique<EigenSparseFactor>(); };
}

}  // namespace quellon::test_support
