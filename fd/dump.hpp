#pragma once
// Per-frequency matrix dumps of the full sweep, switched on by QUELLON_DUMP_DIR: the
// system of one frequency (lower triangle, compressed-sparse-column) with its
// right-hand sides, in the little-endian "VELDOR02" format, written before the solve
// so that it can be solved outside the program. QUELLON_DUMP_LIMIT ends the process
// after that many dumps.
//
// Layout: magic "VELDOR02", then u64 n, nnz, n_rhs, 0 and f64 k0 (rad/m, not
// normalised); u64 col_ptr[n+1], u64 row_idx[nnz] (ascending per column, each >= its
// column), complex values[nnz], complex rhs[n_rhs][n]; complex = real then imaginary.
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quellon::fd {

// Where dumps go, read once per sweep from the environment.
struct DumpSettings {
  std::optional<std::string> dir;  // QUELLON_DUMP_DIR (any bytes); absent: no dumps
  std::string tag = "quellon";     // QUELLON_DUMP_TAG when a UTF-8 name prefix (no "/", not "." or "..")

  static DumpSettings from_env();
};

// The lower triangle of a symmetric matrix given as triplets, in CSC form.
struct LowerCsc {
  std::vector<std::uint64_t> col_ptr;
  std::vector<std::uint64_t> row_idx;
  std::vector<std::complex<double>> values;
};

namespace dump {

// "{tag}_f{index:02}.veldor".
std::string file_name(const std::string& tag, std::size_t index);

// Keeps the triplets with row >= column (as many as the shortest buffer), sorted by
// column then row, repeats summed. A column at or beyond n is an internal error.
LowerCsc lower_triangle(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                        std::span<const std::complex<double>> vals);

// The limit QUELLON_DUMP_LIMIT gives: an unsigned decimal (digits, an optional
// leading '+', no overflow); none for anything else.
std::optional<std::uint64_t> parse_limit(const char* value);

// Writes the dump of frequency `index` (f_hz) into settings.dir, creating it, and
// reports it on standard error; then ends the process with status 0 when the limit
// is reached. Failures are the sweep's messages ("dump dir {}: {}", "{path}: {}").
Status write(const DumpSettings& settings, double f_hz, std::size_t index, std::size_t n,
             std::span<const std::size_t> rows, std::span<const std::size_t> cols,
             std::span<const std::complex<double>> vals, std::span<const std::vector<std::complex<double>>> rhs);

}  // namespace dump
}  // namespace quellon::fd
