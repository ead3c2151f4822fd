#pragma once
// The result of a frequency sweep: per handled frequency its S-matrix over the driven
// ports, the solution vector of every driven port and the ports' reference
// impedances. S[i][j] is the response at driven port i to the excitation of port j.
#include <complex>
#include <cstddef>
#include <vector>

namespace quellon::fd {

// One frequency's S-matrix, n x n, row-major.
struct SMatrix {
  std::size_t n = 0;
  std::vector<std::complex<double>> values;

  explicit SMatrix(std::size_t size = 0) : n(size), values(size * size) {}
  std::complex<double>& at(std::size_t i, std::size_t j) { return values[i * n + j]; }
  const std::complex<double>& at(std::size_t i, std::size_t j) const { return values[i * n + j]; }
};

struct SweepResult {
  std::vector<double> frequencies;  // Hz, the handled ones in the problem's order
  std::vector<SMatrix> sparams;
  // Per frequency, per driven port: the solution over every DOF (constrained ones 0).
  std::vector<std::vector<std::vector<std::complex<double>>>> solutions;
  std::vector<std::vector<double>> port_impedances;  // per frequency, per driven port, ohm
  std::vector<double> full_solve_frequencies;        // Hz, the frequencies solved in full
  std::size_t n_driven = 0;
  double solve_time_s = 0.0;

  // The stored solution of (freq_idx, port_idx), or null when there is none.
  const std::vector<std::complex<double>>* solution(std::size_t freq_idx, std::size_t port_idx) const {
    if (freq_idx >= solutions.size() || freq_idx >= frequencies.size()) return nullptr;
    if (port_idx >= solutions[freq_idx].size()) return nullptr;
    return &solutions[freq_idx][port_idx];
  }
};

}  // namespace quellon::fd
