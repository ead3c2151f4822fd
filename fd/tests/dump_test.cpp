// Matrix dump files: the lower triangle of triplets, the file read back field by
// field, names, the directory made on demand, the limit that ends the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "fd/dump.hpp"
#include "fd/tests/support/problem.hpp"

using namespace quellon;
using namespace quellon::fd;
using test_problems::ScopedEnv;

namespace {

using C = std::complex<double>;

// This process's folder of dumps, removed when the process ends.
struct DumpRoot {
  // The process id in the name keeps test processes that run side by side out of each other's
  // files.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quellon-dump-" + std::to_string(::getpid()));
  ~DumpRoot() {
    std::error_code ignored;
    // The overload with an error code reports failure without throwing; an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(path, ignored);
  }
};
// Static lifetime delays the removal until normal process exit, after the tests have run.
const DumpRoot dump_root;

// Clears what an earlier use left but does not create the directory, so a dump into it has to do
// so itself.
std::filesystem::path fresh_dir(const std::string& name) {
  const auto dir = dump_root.path / name;
  std::filesystem::remove_all(dir);
  return dir;
}

std::vector<char> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream buffer iterators keep whitespace bytes. A file that cannot be opened gives an empty
  // vector, which a size check then catches.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the bytes out, so the offset needs no alignment. T must be trivially copyable and the
// range must lie inside the buffer, which is not checked here.
template <class T>
T read_at(const std::vector<char>& b, std::size_t offset) {
  T x;
  std::memcpy(&x, b.data() + offset, sizeof x);
  return x;
}

}  // namespace

TEST(Dump, LowerTriangleDropsUpperAndSumsRepeats) {
  const std::vector<std::size_t> rows{2, 1, 2, 2, 0};
  const std::vector<std::size_t> cols{1, 2, 2, 2, 0};
  const std::vector<C> vals{C(1, 1), C(9, 9), C(2, 0), C(3, 0.5), C(4, 0)};
  // Entry (1, 2) lies above the diagonal and is dropped; the two entries at (2, 2) add up to 5 +
  // 0.5i. Each column is left with one entry.
  const LowerCsc a = dump::lower_triangle(3, rows, cols, vals);
  EXPECT_EQ(a.col_ptr, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(a.row_idx, (std::vector<std::uint64_t>{0, 2, 2}));
  EXPECT_EQ(a.values, (std::vector<C>{C(4, 0), C(1, 1), C(5, 0.5)}));

  // Against a dense accumulation of random triplets (both triangles, repeats).
  std::mt19937 rng(3);
  const std::size_t n = 40;
  std::uniform_int_distribution<std::size_t> idx(0, n - 1);
  std::vector<std::size_t> r, c;
  std::vector<C> v;
  std::vector<C> dense(n * n);
  // 2000 draws over 40 x 40 = 1600 positions are certain to repeat some. The values are small
  // whole numbers, so their sums are exact and the comparison below can ask for equality whatever
  // the order of summation.
  for (int k = 0; k < 2000; ++k) {
    r.push_back(idx(rng));
    c.push_back(idx(rng));
    v.push_back(C(k, -k));
    if (r.back() >= c.back()) dense[r.back() * n + c.back()] += v.back();
  }
  const LowerCsc b = dump::lower_triangle(n, r, c, v);
  std::vector<C> back(n * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t p = b.col_ptr[j]; p < b.col_ptr[j + 1]; ++p) {
      EXPECT_GE(b.row_idx[p], j);
      if (p > b.col_ptr[j]) {
        // Strictly rising rows within a column also prove that repeats were merged, so plain
        // assignment is enough to rebuild the matrix.
        EXPECT_GT(b.row_idx[p], b.row_idx[p - 1]);
      }
      back[b.row_idx[p] * n + j] = b.values[p];
    }
  EXPECT_EQ(back, dense);
}

TEST(Dump, FileNamesAndSettings) {
  // The index is padded to two digits, and longer numbers are kept whole.
  EXPECT_EQ(dump::file_name("quellon", 0), "quellon_f00.veldor");
  EXPECT_EQ(dump::file_name("t", 7), "t_f07.veldor");
  EXPECT_EQ(dump::file_name("t", 123), "t_f123.veldor");
  {
    ScopedEnv dir("QUELLON_DUMP_DIR", std::nullopt);
    ScopedEnv tag("QUELLON_DUMP_TAG", std::nullopt);
    const DumpSettings s = DumpSettings::from_env();
    EXPECT_FALSE(s.dir);
    EXPECT_EQ(s.tag, "quellon");
  }
  {
    // An empty directory value still counts as set, unlike the absent one above. The tag's bytes
    // are not valid UTF-8, so it falls back to the default.
    ScopedEnv dir("QUELLON_DUMP_DIR", "");
    ScopedEnv tag("QUELLON_DUMP_TAG", "\xff\xfe");
    const DumpSettings s = DumpSettings::from_env();
    ASSERT_TRUE(s.dir);
    EXPECT_EQ(*s.dir, "");
    EXPECT_EQ(s.tag, "quellon");
  }
}

TEST(Dump, LimitValues) {
  EXPECT_EQ(dump::parse_limit("2"), 2u);
  EXPECT_EQ(dump::parse_limit("+5"), 5u);
  EXPECT_EQ(dump::parse_limit("0"), 0u);
  EXPECT_EQ(dump::parse_limit("18446744073709551615"), UINT64_MAX);
  // Spaces are not trimmed, and a sign needs digits after it. The long number is UINT64_MAX + 1,
  // which must be refused and not wrap to 0.
  for (const char* bad : {"two", "-1", "", "+", " 2", "2 ", "18446744073709551616", "\xff"})
    EXPECT_FALSE(dump::parse_limit(bad)) << bad;
  // A null pointer is what getenv returns for an unset variable.
  EXPECT_FALSE(dump::parse_limit(nullptr));
}

TEST(Dump, FileLayout) {
  // Neither level of this path exists yet, so the write must create both.
  const auto dir = fresh_dir("layout/nested");
  // A limit that does not parse sets none, so the write returns to the test.
  ScopedEnv limit("QUELLON_DUMP_LIMIT", "two");
  DumpSettings s;
  s.dir = dir.string();
  s.tag = "case";
  const std::size_t n = 3;
  const std::vector<std::size_t> rows{0, 1, 1, 2, 2, 0};
  const std::vector<std::size_t> cols{0, 0, 1, 1, 2, 1};
  // The last triplet, at (0, 1), is above the diagonal; its 99s must not reach the file, which
  // leaves 5 entries.
  const std::vector<C> vals{C(1, 2), C(3, 4), C(5, 6), C(7, 8), C(9, 10), C(99, 99)};
  const std::vector<std::vector<C>> rhs{{C(1, 0), C(0, 1), C(2, 2)}, {C(-1, 0), C(0, -1), C(3, 3)}};
  testing::internal::CaptureStderr();
  const Status st = dump::write(s, 1e9, 4, n, rows, cols, vals, rhs);
  // Read before the first assertion, so an early return cannot leave stderr captured.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.error().message;
  const auto path = dir / "case_f04.veldor";
  EXPECT_EQ(err, "  dumped " + path.string() + " (n=3, nnz(lower)=5)\n");
  const std::vector<char> b = read_bytes(path);
  const std::size_t nnz = 5, n_rhs = 2;
  // A 48-byte header, n + 1 column pointers, 8 + 16 bytes per entry and 16 per right-hand-side
  // value: 48 + 32 + 120 + 96 = 296.
  ASSERT_EQ(b.size(), 48 + 8 * (n + 1) + 24 * nnz + 16 * n * n_rhs);
  EXPECT_EQ(std::string(b.data(), 8), "VELDOR02");
  EXPECT_EQ(read_at<std::uint64_t>(b, 8), n);
  EXPECT_EQ(read_at<std::uint64_t>(b, 16), nnz);
  EXPECT_EQ(read_at<std::uint64_t>(b, 24), n_rhs);
  EXPECT_EQ(read_at<std::uint64_t>(b, 32), 0u);
  // The free-space wavenumber 2 pi f / c, about 20.96 per metre at 1 GHz.
  EXPECT_DOUBLE_EQ(read_at<double>(b, 40), 6.283185307179586 * 1e9 / 299792458.0);
  const std::vector<std::uint64_t> col_ptr{0, 2, 4, 5}, row_idx{0, 1, 1, 2, 2};
  for (std::size_t k = 0; k <= n; ++k) EXPECT_EQ(read_at<std::uint64_t>(b, 48 + 8 * k), col_ptr[k]);
  // With these sizes the row indices start at byte 80, the values at 120 and the right-hand sides
  // at 200.
  const std::size_t rows_at = 48 + 8 * (n + 1), vals_at = rows_at + 8 * nnz, rhs_at = vals_at + 16 * nnz;
  for (std::size_t k = 0; k < nnz; ++k) EXPECT_EQ(read_at<std::uint64_t>(b, rows_at + 8 * k), row_idx[k]);
  const std::vector<C> values{C(1, 2), C(3, 4), C(5, 6), C(7, 8), C(9, 10)};
  for (std::size_t k = 0; k < nnz; ++k) EXPECT_EQ(read_at<C>(b, vals_at + 16 * k), values[k]);
  // Right-hand sides are stored one after another: the second begins at 200 + 16 * 3 = 248.
  for (std::size_t j = 0; j < n_rhs; ++j)
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(read_at<C>(b, rhs_at + 16 * (j * n + k)), rhs[j][k]);
}

TEST(Dump, FailuresNameTheirPlace) {
  const auto base = fresh_dir("fail");
  std::filesystem::create_directories(base);
  {
    std::ofstream(base / "file") << "x";
  }
  DumpSettings s;
  // The parent of this path is a regular file, so creating the directory must fail.
  s.dir = (base / "file" / "sub").string();
  const std::vector<std::vector<C>> none;
  const Status st = dump::write(s, 1e9, 0, 0, {}, {}, {}, none);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "dump dir " + *s.dir + ": Not a directory (os error 20)");
}

TEST(DumpDeathTest, LimitEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death tests re-run this test in a child process: it must find the parent's
  // directory, not make one of its own.
  if (!std::getenv("QUELLON_DUMP_TEST_DIR")) ::setenv("QUELLON_DUMP_TEST_DIR", fresh_dir("limit").c_str(), 1);
  const std::filesystem::path dir = std::getenv("QUELLON_DUMP_TEST_DIR");
  DumpSettings s;
  s.dir = dir.string();
  const std::vector<std::vector<C>> none;
  // A limit of 2 lets the first dump pass and ends after the second.
  {
    ScopedEnv limit("QUELLON_DUMP_LIMIT", "2");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(dump::write(s, 1e9, 0, 0, {}, {}, {}, none).ok());
    // Ends the capture, so that the child's stderr is free for the message matched below.
    testing::internal::GetCapturedStderr();
    // The child repeats the write above before it gets here, so this is its second dump too.
    EXPECT_EXIT(dump::write(s, 2e9, 1, 0, {}, {}, {}, none), testing::ExitedWithCode(0),
                "QUELLON_DUMP_LIMIT reached, stopping");
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "quellon_f00.veldor"));
  // The parent never runs the statement inside EXPECT_EXIT, so this file shows that the child
  // wrote its dump before it ended.
  EXPECT_TRUE(std::filesystem::exists(dir / "quellon_f01.veldor"));
  // A limit of 0 ends after the first.
  ScopedEnv limit("QUELLON_DUMP_LIMIT", "+0");
  EXPECT_EXIT(dump::write(s, 1e9, 0, 0, {}, {}, {}, none), testing::ExitedWithCode(0), "reached");
}
