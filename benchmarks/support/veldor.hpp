/*
 * Loads a dump in one forward pass: the magic is checked first, then the header counts size the
 * arrays that follow, so the reads must keep this order.
 */
#pragma once
// Reader of the sweep's "VELDOR02" system dumps (fd/dump.hpp has the layout): the
// lower triangle in CSC form and the right-hand sides. Exits on a malformed file.
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quellon::bench {

struct VeldorDump {
  std::uint64_t n = 0, nnz = 0, n_rhs = 0;
  double k0 = 0.0;
  std::vector<std::uint64_t> col_ptr, row_idx;
  // values runs parallel to row_idx; right-hand side j starts at rhs[j * n].
  std::vector<std::complex<double>> values, rhs;
};

template <class T>
void read_array(std::ifstream& in, std::vector<T>& v, std::size_t count) {
  v.resize(count);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(T)));
}

inline VeldorDump read_veldor(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[8];
  in.read(magic, 8);
  if (!in || std::memcmp(magic, "VELDOR02", 8) != 0) {
    std::fprintf(stderr, "%s: not a VELDOR02 dump\n", path.c_str());
    std::exit(2);
  }
  VeldorDump d;
  std::uint64_t reserved = 0;
  in.read(reinterpret_cast<char*>(&d.n), 8);
  in.read(reinterpret_cast<char*>(&d.nnz), 8);
  in.read(reinterpret_cast<char*>(&d.n_rhs), 8);
  // Read only to step over its 8 bytes, so that k0 comes from offset 40, after the magic and four
  // 8-byte fields.
  in.read(reinterpret_cast<char*>(&reserved), 8);
  in.read(reinterpret_cast<char*>(&d.k0), 8);
  read_array(in, d.col_ptr, d.n + 1);
  read_array(in, d.row_idx, d.nnz);
  read_array(in, d.values, d.nnz);
  read_array(in, d.rhs, d.n * d.n_rhs);
  // A failed stream stays failed, so this one test covers the header and array reads above.
  if (!in) {
    std::fprintf(stderr, "%s: truncated dump\n", path.c_str());
    std::exit(2);
  }
  return d;
}

}  // namespace quellon::bench
