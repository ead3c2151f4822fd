/*
 * Moves S-matrices from one set of port impedances to another and writes them out as Touchstone
 * text. Re-referencing works on one frequency at a time: ports with an infinite old reference are
 * set aside, the rest go through a normalised impedance matrix and back, and the full matrix is
 * put together again. Writing goes by positions rather than by sorted copies, so a frequency, its
 * matrix and its impedance row stay matched. The choice of an as-solved reference uses the same
 * ordering as the writer, so both agree on which frequency comes first.
 */
#include "fd/network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>

#include "common/file_writer.hpp"
#include "common/text_format.hpp"

namespace quellon::fd::network {
namespace {

using Complex = std::complex<double>;

// Dense n x n complex matrices, row-major.
struct Dense {
  std::size_t n = 0;
  std::vector<Complex> a;

  // The vector value-initialises its entries to zero; identity and product both build on that.
  explicit Dense(std::size_t size) : n(size), a(size * size) {}
  Complex& at(std::size_t i, std::size_t j) { return a[i * n + j]; }
  const Complex& at(std::size_t i, std::size_t j) const { return a[i * n + j]; }
};

Dense identity(std::size_t n) {
  Dense m(n);
  for (std::size_t i = 0; i < n; ++i) m.at(i, i) = 1.0;
  return m;
}

// Only the size of x is read, so both operands must have the same n; the same holds for minus and
// product.
Dense plus(const Dense& x, const Dense& y) {
  Dense m(x.n);
  for (std::size_t k = 0; k < m.a.size(); ++k) m.a[k] = x.a[k] + y.a[k];
  return m;
}

Dense minus(const Dense& x, const Dense& y) {
  Dense m(x.n);
  for (std::size_t k = 0; k < m.a.size(); ++k) m.a[k] = x.a[k] - y.a[k];
  return m;
}

Dense product(const Dense& x, const Dense& y) {
  const std::size_t n = x.n;
  Dense m(n);
  // The i, k, j order walks the rows of y and m contiguously in their row-major storage.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      const Complex xik = x.at(i, k);
      for (std::size_t j = 0; j < n; ++j) m.at(i, j) += xik * y.at(k, j);
    }
  return m;
}

// Gauss-Jordan with partial pivoting (the last of equal moduli wins); none when a
// pivot is exactly zero or not finite.
std::optional<Dense> inverse(Dense a) {
  const std::size_t n = a.n;
  // Each row operation on a is repeated on x, so x holds the inverse once a has become the
  // identity.
  Dense x = identity(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    // Below any modulus, so even a column of zeros picks a row and is then refused by the pivot
    // test. NaN moduli fail the comparison; if all are NaN, p stays k and the same test refuses.
    double best = -1.0;
    for (std::size_t r = k; r < n; ++r) {
      const double m = std::hypot(a.at(r, k).real(), a.at(r, k).imag());
      if (m >= best) {
        best = m;
        p = r;
      }
    }
    // Held as a copy: the division below overwrites a(k, k) at j = k while later columns still
    // need the pivot.
    const Complex pivot = a.at(p, k);
    if (pivot == Complex(0.0, 0.0) || !std::isfinite(pivot.real()) || !std::isfinite(pivot.imag()))
      return std::nullopt;
    if (p != k)
      for (std::size_t j = 0; j < n; ++j) {
        std::swap(a.at(k, j), a.at(p, j));
        std::swap(x.at(k, j), x.at(p, j));
      }
    for (std::size_t j = 0; j < n; ++j) {
      a.at(k, j) /= pivot;
      x.at(k, j) /= pivot;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      // Copied for the same reason as the pivot: the loop clears a(i, k) on its way along the row.
      const Complex f = a.at(i, k);
      if (f == Complex(0.0, 0.0)) continue;
      for (std::size_t j = 0; j < n; ++j) {
        a.at(i, j) -= f * a.at(k, j);
        x.at(i, j) -= f * x.at(k, j);
      }
    }
  }
  return x;
}

// sqrt(x), or j sqrt(-x) when the sign bit is set.
Complex root(double x) { return std::signbit(x) ? Complex(0.0, std::sqrt(-x)) : Complex(std::sqrt(x), 0.0); }

// The number in the message is the position in the caller's list, counted from 0, not a value in
// hertz.
std::string singular(std::size_t k) {
  return fmt::format("frequency {}: singular matrix, the S-parameters cannot be renormalized", k);
}

// One frequency's S re-referenced from `old_z` to `new_z` (all finite or negative).
Result<Dense> renormalize_one(std::size_t k, const Dense& s, std::span<const double> old_z,
                              std::span<const double> new_z) {
  // Goes through the normalised impedance matrix z = (I + S)(I - S)^-1 and returns by (z - I)(z +
  // I)^-1. A matched port, S = 0, taken from 50 to 100 ohm has z = 1, rescaled to 0.5, and ends at
  // (0.5 - 1) / (0.5 + 1) = -1/3.
  const std::size_t n = s.n;
  const Dense eye = identity(n);
  // An ideal open, S = 1 on a one-port, has no impedance matrix: I - S is zero and the call fails
  // here, even if the old and new references are equal.
  const auto inv_1ms = inverse(minus(eye, s));
  if (!inv_1ms) return fail(Error::value(singular(k)));
  Dense z = product(plus(eye, s), *inv_1ms);
  // The old roots turn a normalised entry into ohms, the new ones normalise it again; a mutual
  // term takes one root from each of its two ports.
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c)
      z.at(r, c) = root(old_z[r]) * z.at(r, c) * root(old_z[c]) / (root(new_z[r]) * root(new_z[c]));
  const auto inv_zpi = inverse(plus(z, eye));
  if (!inv_zpi) return fail(Error::value(singular(k)));
  return product(minus(z, eye), *inv_zpi);
}

// Only +inf counts; a negative infinity or a NaN is handled as an ordinary reference.
bool infinite_reference(double z) { return std::isinf(z) && z > 0.0; }

// The blank comes before the number, so values can be appended straight after a frequency or a
// label.
void append_number(std::string& out, double x) {
  out += ' ';
  out += text::exponent(x, 6);
}

void append_entry(std::string& out, Complex s, TouchstoneFormat format) {
  const double x = s.real(), y = s.imag();
  switch (format) {
    case TouchstoneFormat::Ri:
      append_number(out, x);
      append_number(out, y);
      return;
    case TouchstoneFormat::Ma:
      append_number(out, std::hypot(x, y));
      // atan2 gives radians and the factor turns them into degrees: an entry of j is written as
      // magnitude 1, angle 90.
      append_number(out, std::atan2(y, x) * 57.29577951308232);
      return;
    case TouchstoneFormat::Db: {
      double mag = std::hypot(x, y);
      // The floor keeps the logarithm of a zero entry finite: it is written as -600 dB.
      if (std::isnan(mag) || mag < 1e-30) mag = 1e-30;
      append_number(out, 20.0 * std::log10(mag));
      append_number(out, std::atan2(y, x) * 57.29577951308232);
      return;
    }
  }
}

// The positions of the frequencies in the order a file lists them: increasing (a
// Touchstone reader takes a falling frequency in a 2-port file for the start of its
// noise data), a frequency given twice once, at its first position.
std::vector<std::size_t> increasing_order(std::span<const double> frequencies) {
  std::vector<std::size_t> order(frequencies.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // NaN last, so the order stays strict and weak whatever the values.
  const auto before = [&](std::size_t a, std::size_t b) {
    const double x = frequencies[a], y = frequencies[b];
    return std::isnan(y) ? !std::isnan(x) : x < y;
  };
  // Stability keeps equal frequencies in the order given, so unique, which keeps the first of each
  // run, keeps the first position. Frequencies 2, 1, 2 sort to positions 1, 0, 2 and leave 1, 0.
  std::stable_sort(order.begin(), order.end(), before);
  order.erase(std::unique(order.begin(), order.end(),
                          [&](std::size_t a, std::size_t b) { return frequencies[a] == frequencies[b]; }),
              order.end());
  return order;
}

// The decimals of the frequencies' exponent form: 6, more where two neighbours would
// print alike (a sweep in steps of 1 kHz about 10 GHz), up to the 16 that tell every
// two doubles apart.
int frequency_decimals(std::span<const double> frequencies, std::span<const std::size_t> order) {
  // One count serves the whole file. For 10 GHz and 10 GHz + 1 kHz, six decimals give 1.000000
  // twice; the seventh separates 1.0000000 from 1.0000001.
  int decimals = 6;
  for (std::size_t k = 1; k < order.size(); ++k)
    while (decimals < 16 &&
           text::exponent(frequencies[order[k - 1]], decimals) == text::exponent(frequencies[order[k]], decimals))
      ++decimals;
  return decimals;
}

}  // namespace

const char* format_word(TouchstoneFormat format) {
  switch (format) {
    case TouchstoneFormat::Ri:
      return "RI";
    case TouchstoneFormat::Ma:
      return "MA";
    case TouchstoneFormat::Db:
      return "DB";
  }
  // Reached only by a value outside the three enumerators.
  return "RI";
}

Result<std::vector<SMatrix>> renormalize(std::span<const SMatrix> s, std::span<const std::vector<double>> old_z,
                                         std::span<const double> new_z) {
  if (s.size() != old_z.size())
    return fail(Error::value(
        fmt::format("{} frequencies of S-parameters but {} of reference impedances", s.size(), old_z.size())));
  std::vector<SMatrix> out;
  out.reserve(s.size());
  std::vector<double> fresh;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const SMatrix& sk = s[k];
    const std::size_t n = sk.n;
    // A single value is spread over the ports of this frequency's matrix; a longer list must match
    // its port count, which the next test checks.
    if (new_z.size() == 1)
      fresh.assign(n, new_z[0]);
    else
      fresh.assign(new_z.begin(), new_z.end());
    // Has to come before the loops below, which index the impedances and the matrix by port
    // without further checks.
    if (old_z[k].size() != n || fresh.size() != n || sk.values.size() != n * n)
      return fail(Error::value(fmt::format(
          "frequency {}: a {}-port S-matrix needs {} old and {} new reference impedances, got {} and {}", k, n, n, n,
          old_z[k].size(), fresh.size())));

    // Ports at an infinite old reference carry no wave; the others are
    // re-referenced among themselves and those ports become open ends.
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < n; ++i) {
      if (!infinite_reference(old_z[k][i])) {
        live.push_back(i);
        continue;
      }
      // The test is exact, with no tolerance, and covers the port's own reflection as well, at j =
      // i.
      for (std::size_t j = 0; j < n; ++j)
        if (sk.at(i, j) != Complex(0.0, 0.0) || sk.at(j, i) != Complex(0.0, 0.0))
          return fail(Error::value(fmt::format(
              "frequency {}: port {} has an infinite reference impedance but carries a wave, the S-parameters "
              "cannot be renormalized",
              k, i + 1)));
    }
    // With three ports and the second at infinity, live is {0, 2} and sub(1, 0) is taken from S(2,
    // 0). With no live port the matrices are empty and pass through without a failure.
    const std::size_t m = live.size();
    Dense sub(m);
    std::vector<double> old_live(m), new_live(m);
    for (std::size_t a = 0; a < m; ++a) {
      old_live[a] = old_z[k][live[a]];
      new_live[a] = fresh[live[a]];
      for (std::size_t b = 0; b < m; ++b) sub.at(a, b) = sk.at(live[a], live[b]);
    }
    QUELLON_TRY(renormed, renormalize_one(k, sub, old_live, new_live));
    SMatrix result(n);
    // An open end reflects everything, hence 1; if the new reference is infinite too, the port
    // keeps the 0 that such a reference demands.
    for (std::size_t i = 0; i < n; ++i)
      if (infinite_reference(old_z[k][i])) result.at(i, i) = infinite_reference(fresh[i]) ? 0.0 : 1.0;
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t b = 0; b < m; ++b) result.at(live[a], live[b]) = renormed.at(a, b);
    out.push_back(std::move(result));
  }
  return out;
}

// Given frequencies 2 and 1 GHz with rows {50} and {75}, the answer is 75, since 1 GHz comes first
// in the file. Zero, negative, infinite and NaN impedances are passed over.
double as_solved_reference(std::span<const double> frequencies,
                           std::span<const std::vector<double>> port_impedances) {
  for (const std::size_t k : increasing_order(frequencies.first(std::min(frequencies.size(), port_impedances.size()))))
    for (const double z : port_impedances[k])
      if (z > 0.0 && std::isfinite(z)) return z;
  return 50.0;
}

Status write_touchstone(std::span<const double> frequencies, std::span<const SMatrix> s, const std::string& path,
                        TouchstoneFormat format, double z0, std::span<const std::vector<double>> port_impedances) {
  QUELLON_TRY(file, FileWriter::create(path));
  const std::size_t n_ports = s.empty() ? 0 : s.front().n;
  // Cutting to the shorter span keeps s[k] in range; n_freq then counts what is left after
  // repeated frequencies are dropped.
  const std::vector<std::size_t> order = increasing_order(frequencies.first(std::min(frequencies.size(), s.size())));
  const std::size_t n_freq = order.size();
  const int decimals = frequency_decimals(frequencies, order);
  const bool as_solved = !port_impedances.empty();
  std::string out = "! Touchstone file written by quellon\n";
  out += fmt::format("! n_ports = {}, n_freq = {}\n", n_ports, n_freq);
  // A comment that began "! Port" would read as a port name to scikit-rf.
  if (as_solved)
    out += "! As solved: each port is referenced to its own impedance, given after each frequency's data "
           "as (real, imaginary) ohm per port\n";
  // Positional where that is short (50, 0.001); a reference of 1e-300 ohm would write
  // 300 digits.
  const bool short_plain = std::fabs(z0) >= 1e-4 && std::fabs(z0) < 1e16;
  // Zero, infinity and NaN also fail the range test and take the exponent form.
  out += fmt::format("# HZ S {} R {}\n", format_word(format), short_plain ? text::plain(z0) : text::exponent(z0));
  QUELLON_TRY_STATUS(file.write(out));
  for (const std::size_t k : order) {
    const SMatrix& m = s[k];
    out.clear();
    out += text::exponent(frequencies[k], decimals);
    // Touchstone 1.0 lists a 2-port matrix column by column, but other sizes row by row.
    if (m.n == 2) {
      // Two ports: S11 S21 S12 S22 on one line.
      for (const Complex v : {m.at(0, 0), m.at(1, 0), m.at(0, 1), m.at(1, 1)}) append_entry(out, v, format);
    } else {
      for (std::size_t r = 0; r < m.n; ++r)
        for (std::size_t c = 0; c < m.n; ++c) {
          // Starts a line at each row and after every four entries, so a 5-port row takes lines of
          // four and one. The first entry stays on the frequency's line.
          if ((r != 0 || c != 0) && c % 4 == 0) out += '\n';
          append_entry(out, m.at(r, c), format);
        }
    }
    out += '\n';
    // A frequency without an impedance row gets its data but no impedance comment.
    if (as_solved && k < port_impedances.size()) {
      out += "! Port Impedance";
      for (const double z : port_impedances[k]) {
        append_number(out, z);
        append_number(out, 0.0);
      }
      out += '\n';
    }
    QUELLON_TRY_STATUS(file.write(out));
  }
  // Reached only after every write has succeeded.
  return file.commit();
}

}  // namespace quellon::fd::network
