// Renormalisation against closed-form networks (a mismatched load, a transmission line
// seen at another reference) and round trips; Touchstone files byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <fstream>
#include <random>
#include <sstream>

#include "fd/network.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

using C = std::complex<double>;

// Copies the list into the matrix's storage in order, with no length check, so the caller must
// pass exactly n * n values. The lists used below are symmetric, so no result depends on which
// index runs first.
SMatrix matrix(std::size_t n, std::initializer_list<C> rowwise) {
  SMatrix m(n);
  std::size_t k = 0;
  for (const C v : rowwise) m.values[k++] = v;
  return m;
}

// Binary mode keeps the line ends as written, which the byte-for-byte comparisons need. A file
// that cannot be opened reads as an empty string, so it shows up as a text mismatch in the caller.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This process's folder of written files, removed when the process ends.
struct NetworkRoot {
  // The process id keeps test processes that run at the same time out of each other's folder.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quellon-network-" + std::to_string(::getpid()));
  // The error_code overload is used because an exception leaving a destructor would end the
  // process. If no test wrote a file, the folder does not exist and there is nothing to remove.
  ~NetworkRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};
const NetworkRoot network_root;

// The folder is created on first use, and later calls find it already there. The same name gives
// the same path, so a test that reuses a name overwrites its earlier file.
std::filesystem::path temp_file(const std::string& name) {
  std::filesystem::create_directories(network_root.path);
  return network_root.path / name;
}

// Writes and reads back in one step because every call shares the same t.snp: the text must be
// taken before the next call replaces it. The check is EXPECT, since ASSERT cannot be used in a
// function that returns a value; after a failed write the caller's comparison still runs.
std::string touchstone(std::vector<double> f, std::vector<SMatrix> s, TouchstoneFormat fmt, double z0) {
  const auto path = temp_file("t.snp");
  const Status st = network::write_touchstone(f, s, path.string(), fmt, z0);
  EXPECT_TRUE(st.ok()) << st.error().message;
  return read_file(path);
}

}  // namespace

TEST(Renormalize, MatchedLoadSeenFromAnotherReference) {
  // A 50 ohm load is matched at 50 ohm and reflects (50-100)/(50+100) at 100 ohm.
  const std::vector<SMatrix> s{matrix(1, {0.0})};
  // Old references are one row per frequency with one entry per port; the new ones are a single
  // row used for every frequency.
  const std::vector<std::vector<double>> old{{50.0}};
  const auto r = network::renormalize(s, old, std::vector<double>{100.0});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NEAR(std::abs(r.value()[0].at(0, 0) - C(-1.0 / 3.0)), 0.0, 1e-15);
}

TEST(Renormalize, TransmissionLineAtAnotherReference) {
  // A matched 50 ohm line of electrical length theta, seen at R = 100 ohm.
  const double z0 = 50.0, rr = 100.0;
  // The angles cover the sign combinations: cosine and sine both positive at 0.3 and 1.0, only the
  // cosine negative at 2.5, both negative at 4.0. A wrong sign in the phase would therefore show.
  for (const double theta : {0.3, 1.0, 2.5, 4.0}) {
    SCOPED_TRACE(theta);
    // At its own reference the line reflects nothing and only turns the phase by theta, so S11 =
    // S22 = 0 and S21 = S12 = exp(-j theta).
    const C t = std::exp(C(0.0, -theta));
    const std::vector<SMatrix> s{matrix(2, {0.0, t, t, 0.0})};
    const std::vector<std::vector<double>> old{{z0, z0}};
    const auto r = network::renormalize(s, old, std::vector<double>{rr});
    ASSERT_TRUE(r.ok());
    // Closed form of the line between two R ohm ports. As a check, at theta = pi/2 the denominator
    // is 12500j, so S11 = -7500 / 12500 = -0.6. That agrees with a quarter wave turning 100 ohm
    // into 50 * 50 / 100 = 25 ohm: (25 - 100) / (25 + 100) = -0.6.
    const C den = 2.0 * z0 * rr * std::cos(theta) + C(0.0, (z0 * z0 + rr * rr) * std::sin(theta));
    const C s11 = C(0.0, (z0 * z0 - rr * rr) * std::sin(theta)) / den;
    const C s21 = 2.0 * z0 * rr / den;
    const SMatrix& m = r.value()[0];
    EXPECT_LT(std::abs(m.at(0, 0) - s11), 1e-13);
    EXPECT_LT(std::abs(m.at(1, 1) - s11), 1e-13);
    EXPECT_LT(std::abs(m.at(1, 0) - s21), 1e-13);
    EXPECT_LT(std::abs(m.at(0, 1) - s21), 1e-13);
  }
}

TEST(Renormalize, RoundTripsAndPerPortReferences) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.4, 0.4);
  std::vector<SMatrix> s;
  std::vector<std::vector<double>> old;
  for (int k = 0; k < 3; ++k) {
    SMatrix m(3);
    for (C& v : m.values) v = C(u(rng), u(rng));
    s.push_back(m);
    // The references differ from port to port, and two of them from frequency to frequency (40,
    // 75, 499, then 50, 75, 498, then 60, 75, 497), so using the wrong port's or frequency's value
    // changes the result.
    old.push_back({40.0 + 10 * k, 75.0, 499.0 - k});
  }
  // To the old references: unchanged up to the two inversions.
  for (std::size_t k = 0; k < s.size(); ++k) {
    // The new references hold for all frequencies of a call, but old[k] belongs to frequency k
    // alone. Each frequency therefore goes through its own call, on spans of length one.
    const auto same = network::renormalize(std::span(s).subspan(k, 1), std::span(old).subspan(k, 1), old[k]);
    ASSERT_TRUE(same.ok());
    for (std::size_t e = 0; e < 9; ++e) EXPECT_LT(std::abs(same.value()[0].values[e] - s[k].values[e]), 1e-13);
  }
  // Per-port new references, then back.
  const std::vector<double> fresh{50.0, 25.0, 100.0};
  const auto there = network::renormalize(s, old, fresh);
  ASSERT_TRUE(there.ok());
  for (std::size_t k = 0; k < s.size(); ++k) {
    // On the way back the roles swap: fresh is now the old reference, wrapped as a one-row table,
    // and old[k] is the target. The tolerance is ten times wider than above because two
    // conversions add their rounding.
    const auto back = network::renormalize(std::span(there.value()).subspan(k, 1),
                                           std::vector<std::vector<double>>{fresh}, old[k]);
    ASSERT_TRUE(back.ok());
    for (std::size_t e = 0; e < 9; ++e) EXPECT_LT(std::abs(back.value()[0].values[e] - s[k].values[e]), 1e-12);
  }
  // One value applies to every port.
  const auto one = network::renormalize(s, old, std::vector<double>{50.0});
  const auto each = network::renormalize(s, old, std::vector<double>{50.0, 50.0, 50.0});
  ASSERT_TRUE(one.ok() && each.ok());
  // No tolerance here: a single value must lead to the same arithmetic as the same value repeated
  // for each port.
  for (std::size_t k = 0; k < s.size(); ++k) EXPECT_EQ(one.value()[k].values, each.value()[k].values);
}

TEST(Renormalize, Refusals) {
  const std::vector<std::vector<double>> z50{{50.0}};
  struct Case {
    std::vector<SMatrix> s;
    std::vector<std::vector<double>> old;
    std::vector<double> fresh;
    std::string message;
  };
  // S = 1 is an open circuit, so I - S is zero and no impedance exists. In the second case
  // frequency 0 passes (S = 0.5, Z = 3, Z' = -3, Z' + 1 = -2) and only frequency 1 fails, which
  // pins the index in the message. In the fourth, the single new value is already expanded to two
  // ports when it is counted, hence "got 1 and 2".
  const std::vector<Case> cases{
      {{matrix(1, {1.0})}, z50, {50.0}, "frequency 0: singular matrix, the S-parameters cannot be renormalized"},
      // Z' = -1: Z' + I is singular.
      {{matrix(1, {0.5}), matrix(1, {0.0})},
       {{50.0}, {50.0}},
       {-50.0},
       "frequency 1: singular matrix, the S-parameters cannot be renormalized"},
      {{matrix(2, {0, 0, 0, 0})},
       {{50.0, 50.0}},
       {50.0, 50.0, 50.0},
       "frequency 0: a 2-port S-matrix needs 2 old and 2 new reference impedances, got 2 and 3"},
      {{matrix(2, {0, 0, 0, 0})},
       {{50.0}},
       {50.0},
       "frequency 0: a 2-port S-matrix needs 2 old and 2 new reference impedances, got 1 and 2"},
      {{matrix(1, {0.0}), matrix(1, {0.0})}, z50, {50.0}, "2 frequencies of S-parameters but 1 of reference impedances"},
  };
  for (const Case& c : cases) {
    const auto r = network::renormalize(c.s, c.old, c.fresh);
    // ASSERT ends the test here, so that error() is not read from a result that succeeded.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Renormalize, EmptyNegativeAndInfiniteReferences) {
  // No ports: an empty matrix.
  const auto empty = network::renormalize(std::vector<SMatrix>{SMatrix(0)}, std::vector<std::vector<double>>{{}},
                                          std::vector<double>{50.0});
  ASSERT_TRUE(empty.ok());
  // The frequency itself is kept: the result still has one matrix, of size zero.
  EXPECT_EQ(empty.value()[0].n, 0u);

  // A negative impedance takes the imaginary root: a = j sqrt(50), b = sqrt(50) gives
  // Z' = -Z, so a matched port (Z = 1) reads (-1 - 1) / (-1 + 1)... which is singular;
  // S = 0.5 (Z = 3) reads (-3 - 1) / (-3 + 1) = 2.
  const auto neg = network::renormalize(std::vector<SMatrix>{matrix(1, {0.5})},
                                        std::vector<std::vector<double>>{{-50.0}}, std::vector<double>{50.0});
  ASSERT_TRUE(neg.ok()) << neg.error().message;
  // A magnitude above 1 is the expected answer for a negative reference, not a sign of lost
  // accuracy.
  EXPECT_LT(std::abs(neg.value()[0].at(0, 0) - C(2.0)), 1e-14);

  // A waveguide port below cut-off (infinite reference, no wave) is an open end of
  // the new reference; the other port is re-referenced alone.
  const std::vector<SMatrix> s{matrix(2, {C(0.3, 0.1), 0.0, 0.0, 0.0})};
  const std::vector<std::vector<double>> old{{50.0, std::numeric_limits<double>::infinity()}};
  const auto r = network::renormalize(s, old, std::vector<double>{50.0});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Port 1 goes from 50 to 50 ohm, so its reflection must come back unchanged up to rounding,
  // whatever happens at port 2.
  EXPECT_LT(std::abs(r.value()[0].at(0, 0) - C(0.3, 0.1)), 1e-14);
  // The open port is compared exactly: full reflection on the diagonal and no coupling in either
  // direction.
  EXPECT_EQ(r.value()[0].at(1, 1), C(1.0));
  EXPECT_EQ(r.value()[0].at(0, 1), C(0.0));
  EXPECT_EQ(r.value()[0].at(1, 0), C(0.0));
  EXPECT_TRUE(std::isfinite(r.value()[0].at(0, 0).real()));

  // Same references, but now port 2 exchanges waves with port 1. Such a wave has no meaning at an
  // infinite reference, so the call must refuse. The message counts ports from 1 but frequencies
  // from 0.
  const std::vector<SMatrix> coupled{matrix(2, {0.0, 0.5, 0.5, 0.0})};
  const auto bad = network::renormalize(coupled, old, std::vector<double>{50.0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "frequency 0: port 2 has an infinite reference impedance but carries a wave, the S-parameters cannot be "
            "renormalized");
}

TEST(Touchstone, OnePortInEveryFormat) {
  const std::vector<double> f{1e9, 2e9};
  // Both values have magnitude 0.5, at 0 and -90 degrees, so the two data lines differ only in
  // angle in the MA and DB formats, and swap real and imaginary parts in RI.
  const std::vector<SMatrix> s{matrix(1, {0.5}), matrix(1, {C(0.0, -0.5)})};
  const std::string head = "! Touchstone file written by quellon\n! n_ports = 1, n_freq = 2\n";
  EXPECT_EQ(touchstone(f, s, TouchstoneFormat::Ma, 50.0),
            head + "# HZ S MA R 50\n1.000000e9 5.000000e-1 0.000000e0\n2.000000e9 5.000000e-1 -9.000000e1\n");
  // The reference of 50.5 also checks that the option line keeps a fraction, while a whole number
  // is written without a decimal point.
  EXPECT_EQ(touchstone(f, s, TouchstoneFormat::Ri, 50.5),
            head + "# HZ S RI R 50.5\n1.000000e9 5.000000e-1 0.000000e0\n2.000000e9 0.000000e0 -5.000000e-1\n");
  // 20 log10(0.5) = -6.0206 dB; the angle stays in degrees as in MA. For a zero entry the
  // logarithm would be minus infinity, and the finite -600 dB expected below equals a magnitude of
  // 1e-30.
  EXPECT_EQ(touchstone(f, s, TouchstoneFormat::Db, 50.0),
            head + "# HZ S DB R 50\n1.000000e9 -6.020600e0 0.000000e0\n2.000000e9 -6.020600e0 -9.000000e1\n");
  // An exact zero is -600 dB.
  EXPECT_EQ(touchstone({1e9}, {matrix(1, {0.0})}, TouchstoneFormat::Db, 50.0),
            "! Touchstone file written by quellon\n! n_ports = 1, n_freq = 1\n# HZ S DB R 50\n"
            "1.000000e9 -6.000000e2 0.000000e0\n");
}

TEST(Touchstone, LayoutsByPortCount) {
  // Entry (i, j) holds i + 1 + (j + 1) / 10 so that the order can be read back.
  auto numbered = [](std::size_t n) {
    // For example, row 0, column 1 holds 1.2 and row 1, column 0 holds 2.1, so a transposed layout
    // is visible in the text.
    SMatrix m(n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) m.at(i, j) = C(static_cast<double>(i + 1) + (j + 1) / 10.0, 0.0);
    return m;
  };
  // Two ports are the exception in the format: S21 comes before S12, so 2.1 stands ahead of 1.2,
  // all on one line.
  const std::string two = touchstone({1e9}, {numbered(2)}, TouchstoneFormat::Ri, 50.0);
  EXPECT_NE(two.find("1.000000e9 1.100000e0 0.000000e0 2.100000e0 0.000000e0 1.200000e0 0.000000e0 2.200000e0 "
                     "0.000000e0\n"),
            std::string::npos)
      << two;

  // From three ports on the order is by rows, each starting a new line. Only the first line
  // carries the frequency; the others begin with a space.
  const std::string three = touchstone({1e9}, {numbered(3)}, TouchstoneFormat::Ri, 50.0);
  EXPECT_NE(three.find("\n1.000000e9 1.100000e0 0.000000e0 1.200000e0 0.000000e0 1.300000e0 0.000000e0\n"
                       " 2.100000e0 0.000000e0 2.200000e0 0.000000e0 2.300000e0 0.000000e0\n"
                       " 3.100000e0 0.000000e0 3.200000e0 0.000000e0 3.300000e0 0.000000e0\n"),
            std::string::npos)
      << three;

  // Five ports: each row on two lines (four entries, then one), ten lines per frequency.
  const std::string five = touchstone({1e9, 2e9}, {numbered(5), numbered(5)}, TouchstoneFormat::Ri, 50.0);
  std::vector<std::string> lines;
  std::stringstream ss(five);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // Three header lines, then 2 frequencies * 5 rows * 2 lines. The second frequency thus starts at
  // index 3 + 10 = 13.
  ASSERT_EQ(lines.size(), 3u + 20u);
  EXPECT_EQ(lines[3], "1.000000e9 1.100000e0 0.000000e0 1.200000e0 0.000000e0 1.300000e0 0.000000e0 1.400000e0 "
                      "0.000000e0");
  EXPECT_EQ(lines[4], " 1.500000e0 0.000000e0");
  EXPECT_EQ(lines[5], " 2.100000e0 0.000000e0 2.200000e0 0.000000e0 2.300000e0 0.000000e0 2.400000e0 0.000000e0");
  EXPECT_EQ(lines[13], "2.000000e9 1.100000e0 0.000000e0 1.200000e0 0.000000e0 1.300000e0 0.000000e0 1.400000e0 "
                       "0.000000e0");
}

TEST(Touchstone, EmptySweepAndFileErrors) {
  EXPECT_EQ(touchstone({}, {}, TouchstoneFormat::Ri, 50.0),
            "! Touchstone file written by quellon\n! n_ports = 0, n_freq = 0\n# HZ S RI R 50\n");
  // An empty sweep is accepted, as shown just above, so the error here can only come from opening
  // a file in a folder that does not exist. The system's error number must reach the caller.
  const Status st = network::write_touchstone({}, {}, "/nonexistent-quellon-dir/x.s1p", TouchstoneFormat::Ri, 50.0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Os);
  EXPECT_EQ(st.error().os_errno, ENOENT);
}

TEST(Touchstone, AsSolvedWithPortImpedancesPerFrequency) {
  // Two guide ports whose impedances fall with the frequency, the first below cut-off
  // (+inf, S = 0) at the first frequency: the option line takes the first finite one.
  const std::vector<double> f{1e9, 2e9};
  const std::vector<SMatrix> s{matrix(2, {0.0, 0.0, 0.0, 0.0}), matrix(2, {0.1, 0.9, 0.9, 0.1})};
  const double inf = std::numeric_limits<double>::infinity();
  // Rows are frequencies and columns are ports. The scan passes over the infinite entry of port 1
  // and takes 600 from port 2 at the same frequency.
  const std::vector<std::vector<double>> z{{inf, 600.0}, {500.0, 500.0}};
  EXPECT_EQ(network::as_solved_reference(f, z), 600.0);
  const auto path = temp_file("solved.s2p");
  const Status st =
      network::write_touchstone(f, s, path.string(), TouchstoneFormat::Ri, network::as_solved_reference(f, z), z);
  ASSERT_TRUE(st.ok()) << st.error().message;
  // The option line has room for one reference only, so 600 cannot describe the 500 ohm of the
  // second frequency; the comment line after each frequency's data carries the real values. An
  // infinite impedance is written as plain "inf".
  EXPECT_EQ(read_file(path),
            "! Touchstone file written by quellon\n! n_ports = 2, n_freq = 2\n"
            "! As solved: each port is referenced to its own impedance, given after each frequency's data as "
            "(real, imaginary) ohm per port\n"
            "# HZ S RI R 600\n"
            "1.000000e9 0.000000e0 0.000000e0 0.000000e0 0.000000e0 0.000000e0 0.000000e0 0.000000e0 0.000000e0\n"
            "! Port Impedance inf 0.000000e0 6.000000e2 0.000000e0\n"
            "2.000000e9 1.000000e-1 0.000000e0 9.000000e-1 0.000000e0 9.000000e-1 0.000000e0 1.000000e-1 0.000000e0\n"
            "! Port Impedance 5.000000e2 0.000000e0 5.000000e2 0.000000e0\n");
  // Ports that share one impedance make a plain file at it; nothing finite gives 50.
  const std::vector<double> one{1e9}, two{1e9, 2e9};
  EXPECT_EQ(network::as_solved_reference(one, std::vector<std::vector<double>>{{50.14, 50.14}}), 50.14);
  // Zero is finite but is passed over as well, so the default of 50 is used.
  EXPECT_EQ(network::as_solved_reference(two, std::vector<std::vector<double>>{{inf}, {0.0}}), 50.0);
  EXPECT_EQ(network::as_solved_reference({}, {}), 50.0);
  // A sweep given falling: the file's first frequency is the lowest, and so is the
  // impedance its option line declares.
  const std::vector<double> falling{12e9, 8e9, 10e9, 8e9};
  // Taking the first row as given would yield 420, the value at 12 GHz. The lowest frequency, 8
  // GHz, appears twice with the same 500, so the result does not depend on which duplicate is
  // picked.
  EXPECT_EQ(network::as_solved_reference(falling, std::vector<std::vector<double>>{{420.0}, {500.0}, {440.0}, {500.0}}),
            500.0);
}
