/*
 * Turns the triplets of one frequency's system into a summed lower triangle and writes it with the
 * right-hand sides to a binary file. Folder and tag come from the environment, and an unusable tag
 * falls back to the default. The matrix is built before the disk is touched; then header, matrix
 * and right-hand sides go out in a fixed order and the commit comes last. A failed step skips the
 * writes after it and is reported with the path.
 */
#include "fd/dump.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <system_error>

#include "common/diagnostics.hpp"
#include "common/file_writer.hpp"
#include "common/internal_error.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "core/constants.hpp"

namespace quellon::fd {
namespace {

using Complex = std::complex<double>;

// Appends the bytes of one value or of a span of values, little-endian as in memory.
template <class T>
Status put(FileWriter& out, const T& x) {
  // Values go out exactly as they lie in memory, so a big-endian build has to fail here instead of
  // writing swapped bytes.
  static_assert(std::endian::native == std::endian::little, "dump files are little-endian");
  return out.write(std::string_view(reinterpret_cast<const char*>(&x), sizeof x));
}
template <class T>
Status put_all(FileWriter& out, std::span<const T> xs) {
  return out.write(std::string_view(reinterpret_cast<const char*>(xs.data()), xs.size_bytes()));
}

// A tag names files inside the dump folder: no path separator, not "." or "..".
bool usable_tag(std::string_view tag) {
  return !tag.empty() && tag != "." && tag != ".." && tag.find('/') == std::string_view::npos && utf8::valid(tag);
}

}  // namespace

DumpSettings DumpSettings::from_env() {
  DumpSettings s;
  if (const char* dir = std::getenv("QUELLON_DUMP_DIR")) s.dir = std::string(dir);
  if (const char* tag = std::getenv("QUELLON_DUMP_TAG")) {
    if (usable_tag(tag))
      s.tag = tag;
    else
      diagnostics::write(fmt::format(
          "QUELLON_DUMP_TAG=\"{}\" is not a file name prefix (no '/', not . or ..): ignored, using {}\n", tag, s.tag));
  }
  return s;
}

namespace dump {

std::string file_name(const std::string& tag, std::size_t index) {
  // The width is a minimum: index 7 gives f07, index 123 gives f123.
  return fmt::format("{}_f{:02}.veldor", tag, index);
}

LowerCsc lower_triangle(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                        std::span<const Complex> vals) {
  const std::size_t count = std::min({rows.size(), cols.size(), vals.size()});
  // Stable bucket by column, then by row within each column: runs of one position
  // keep buffer order, so their sum is taken in that order.
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t t = 0; t < count; ++t) {
    if (rows[t] < cols[t]) continue;
    if (cols[t] >= n) internal_error(fmt::format("index out of range: column {} of {}", cols[t], n));
    // Counting one slot to the right lets the partial sum turn counts into starts: two entries in
    // column 0 and one in column 1 give 0, 2, 3.
    ++start[cols[t] + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::size_t> order(start[n]);
  {
    // A copy advances as columns fill, because the loop below still needs start. The row test has
    // to match the counting loop's, or the slots would not come out even.
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < count; ++t)
      if (rows[t] >= cols[t]) order[fill[cols[t]]++] = t;
  }
  LowerCsc out;
  out.col_ptr.assign(n + 1, 0);
  out.row_idx.reserve(order.size());
  out.values.reserve(order.size());
  for (std::size_t c = 0; c < n; ++c) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(start[c]);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(start[c + 1]);
    std::stable_sort(first, last, [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
    for (auto it = first; it != last; ++it) {
      // Without the first test, a column starting at the row where the previous column ended would
      // be added into that column's last entry.
      if (it != first && rows[*it] == out.row_idx.back())
        out.values.back() += vals[*it];
      else {
        out.row_idx.push_back(rows[*it]);
        out.values.push_back(vals[*it]);
      }
    }
    // Taken after merging, so it counts summed entries, not triplets; an empty column repeats the
    // previous pointer.
    out.col_ptr[c + 1] = out.row_idx.size();
  }
  return out;
}

std::optional<std::uint64_t> parse_limit(const char* value) {
  if (value == nullptr || !utf8::valid(value)) return std::nullopt;
  std::string_view v(value);
  // Just one sign is dropped: "+5" gives 5, while "+" and "++5" give no limit.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t x = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently: after 1844674407370955161 a
    // digit 5 still fits (it gives UINT64_MAX), a 6 does not.
    if (x > (UINT64_MAX - d) / 10) return std::nullopt;
    x = 10 * x + d;
  }
  return x;
}

Status write(const DumpSettings& settings, double f_hz, std::size_t index, std::size_t n,
             std::span<const std::size_t> rows, std::span<const std::size_t> cols, std::span<const Complex> vals,
             std::span<const std::vector<Complex>> rhs) {
  QUELLON_ASSERT(settings.dir.has_value(), "dump without a directory");
  const LowerCsc a = lower_triangle(n, rows, cols, vals);

  const std::filesystem::path dir(*settings.dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::runtime(fmt::format("dump dir {}: {}", dir.string(), os_error_text(ec.value()))));
  const std::string path = (dir / file_name(settings.tag, index)).string();
  auto file = FileWriter::create(path);
  if (!file) return fail(Error::runtime(fmt::format("{}: {}", path, file.error().message)));
  FileWriter& out = *file;
  const std::uint64_t nnz = a.row_idx.size();
  // The explicit length leaves out the literal's terminating zero, keeping the magic at 8 bytes.
  Status written = put_all(out, std::span<const char>("VELDOR02", 8));
  for (const std::uint64_t word : {static_cast<std::uint64_t>(n), nnz, static_cast<std::uint64_t>(rhs.size()),
                                   std::uint64_t{0}})
    if (written) written = put(out, word);
  // At 1 GHz this is about 20.96 rad/m.
  if (written) written = put(out, constants::TWO_PI * f_hz / constants::C0);
  if (written) written = put_all(out, std::span<const std::uint64_t>(a.col_ptr));
  if (written) written = put_all(out, std::span<const std::uint64_t>(a.row_idx));
  if (written) written = put_all(out, std::span<const Complex>(a.values));
  for (const auto& b : rhs) {
    // The header holds one n for all right-hand sides, so a vector of another length would shift
    // everything a reader finds after it.
    QUELLON_ASSERT(b.size() == n, fmt::format("right-hand side of length {} for {} unknowns", b.size(), n));
    if (written) written = put_all(out, std::span<const Complex>(b));
  }
  if (written) written = out.commit();
  if (!written) return fail(Error::runtime(fmt::format("{}: {}", path, written.error().message)));
  diagnostics::write(fmt::format("  dumped {} (n={}, nnz(lower)={})\n", path, n, a.row_idx.size()));

  const auto limit = parse_limit(std::getenv("QUELLON_DUMP_LIMIT"));
  // The index counts from 0, so a limit of 3 stops once index 2 is written. A limit of 0 acts like
  // 1, since the test comes after the dump.
  if (limit && *limit <= index + 1) {
    diagnostics::write("  QUELLON_DUMP_LIMIT reached, stopping\n");
    // _exit runs no destructors or atexit handlers and flushes no stdio buffers, so buffered
    // output would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return {};
}

}  // namespace dump
}  // namespace quellon::fd
