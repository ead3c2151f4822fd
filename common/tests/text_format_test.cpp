/*
 * Pins the text forms of doubles: the shortest forms that read back exactly, the forms rounded to
 * given digits, and the quoting of strings. Tables fix the places where a form switches between
 * plain and exponent notation, along with signed zeros, NaN and infinities. Two tests then draw
 * random bit patterns and compare the results with independent readers and writers,
 * std::from_chars, strtod and printf. Their generators have fixed seeds, so a failure repeats.
 */
#include "common/text_format.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using namespace quellon;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  double x;
  const char* want;
};
}  // namespace

TEST(TextFormat, RecordForm) {
  // Plain notation covers 0.0001 up to just below 1e16 and keeps a ".0" on whole numbers; outside
  // that range the exponent form is used, without a ".0". The values next to each switch are
  // 9999999999999998.0, the last double below 1e16, and 0.00009999999999999999.
  const Case cases[] = {
      {0.1, "0.1"},          {1.0, "1.0"},
      {1e16, "1e16"},        {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},    {9999999999999998.0, "9999999999999998.0"},
      {kNaN, "NaN"},         {kInf, "inf"},
      {-kInf, "-inf"},       {0.0, "0.0"},
      {-0.0, "-0.0"},        {25.0, "25.0"},
      {-2.5, "-2.5"},        {0.00009999999999999999, "9.999999999999999e-5"},
      {1e-300, "1e-300"},    {123456789.125, "123456789.125"},
      {2.5e-5, "2.5e-5"},    {1e-12, "1e-12"},
      {4.4, "4.4"},          {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::record(c.x), c.want) << c.want;
}

TEST(TextFormat, PlainForm) {
  // Here no size leads to an exponent: 1e21 is written out with all its zeros. Whole numbers carry
  // no ".0", yet negative zero keeps its sign.
  const Case cases[] = {
      {50.0, "50"},        {0.5, "0.5"},       {1.0, "1"},
      {-2.5, "-2.5"},      {0.0001, "0.0001"}, {1.5e-7, "0.00000015"},
      {-0.0, "-0"},        {0.0, "0"},         {kNaN, "NaN"},
      {-kInf, "-inf"},     {0.35, "0.35"},     {1e21, "1000000000000000000000"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::plain(c.x), c.want) << c.want;
}

TEST(TextFormat, FixedAndExponentForms) {
  EXPECT_EQ(text::exponent(1e9, 6), "1.000000e9");
  EXPECT_EQ(text::exponent(-0.5, 6), "-5.000000e-1");
  EXPECT_EQ(text::exponent(1e9, 4), "1.0000e9");
  EXPECT_EQ(text::exponent(3.7e-5, 1), "3.7e-5");
  EXPECT_EQ(text::exponent(0.0, 2), "0.00e0");
  EXPECT_EQ(text::exponent(1.23e100, 2), "1.23e100");
  EXPECT_EQ(text::exponent(kNaN, 3), "NaN");
  // Without a digit count the shortest digits that identify the value are written, not a fixed
  // number of decimals.
  EXPECT_EQ(text::exponent(1e-12), "1e-12");
  EXPECT_EQ(text::exponent(2.5e-5), "2.5e-5");
  EXPECT_EQ(text::exponent(1e9), "1e9");
  EXPECT_EQ(text::fixed(12.34, 1), "12.3");
  EXPECT_EQ(text::fixed(2.0, 2), "2.00");
  EXPECT_EQ(text::fixed(0.125, 2), "0.12");  // exact tie rounds to even
  EXPECT_EQ(text::fixed(2.5, 0), "2");
  EXPECT_EQ(text::fixed(-0.01, 1), "-0.0");
  EXPECT_EQ(text::fixed(kInf, 3), "inf");
  // 1e300 has 301 digits before the point; the point and one decimal make 303.
  EXPECT_EQ(text::fixed(1e300, 1).size(), 303u);
}

TEST(TextFormat, SignificantForm) {
  struct Case {
    double x;
    int digits;
    const char* text;
  };
  // The value is rounded before the notation is chosen: 9.96e-5 to 2 digits becomes 1.0e-4 and
  // prints as 0.0001, while 9.94e-5 stays 9.9e-5. At the upper end 99950 gives 100000, but 999999
  // rounds to 1e6 and takes the exponent. Zero digits are treated as one, so 123.456 gives 100.
  for (const Case& c : {Case{0.0033333, 2, "0.0033"}, Case{2.8e-7, 3, "2.8e-7"}, Case{3.6449e-7, 2, "3.6e-7"},
                        Case{4195.4, 4, "4195"}, Case{4195.6, 4, "4196"}, Case{1.5e12, 3, "1.5e12"},
                        Case{999999.0, 3, "1e6"}, Case{99950.0, 3, "100000"}, Case{10.0, 4, "10"}, Case{1e-4, 2, "0.0001"},
                        Case{9.96e-5, 2, "0.0001"}, Case{9.94e-5, 2, "9.9e-5"}, Case{-0.25, 1, "-0.2"}, Case{0.0, 3, "0"}, Case{-0.0, 3, "-0"},
                        Case{kNaN, 3, "NaN"}, Case{-kInf, 2, "-inf"}, Case{123.456, 0, "100"}})
    EXPECT_EQ(text::significant(c.x, c.digits), c.text) << c.x << " to " << c.digits;
}

TEST(TextFormat, WithUnit) {
  struct Case {
    double x;
    const char* unit;
    int digits;
    const char* text;
  };
  // The prefix also follows the rounded value: 9.9996e-10 s to 4 digits would be 1000 ps and so
  // reads 1 ns, while 999.4 ps to 3 digits stays 999 ps. Past the last prefix the number itself
  // takes an exponent, as in 2e6 THz for 2e18 Hz.
  for (const Case& c : {Case{5e-12, "s", 3, "5 ps"}, Case{1e3, "Hz", 3, "1 kHz"}, Case{1.25e10, "Hz", 3, "12.5 GHz"},
                        Case{9.9996e-10, "s", 4, "1 ns"}, Case{999.4e-12, "s", 3, "999 ps"},
                        Case{2.5e-5, "m", 3, "25 \u00b5m"}, Case{0.001, "m", 2, "1 mm"}, Case{0.1e-12, "s", 2, "100 fs"},
                        Case{-3e6, "Hz", 2, "-3 MHz"}, Case{42.0, "V", 3, "42 V"}, Case{0.0, "s", 3, "0 s"},
                        Case{kNaN, "s", 3, "NaN s"}, Case{2e18, "Hz", 2, "2e6 THz"}, Case{3e-20, "s", 1, "3e-5 fs"}})
    EXPECT_EQ(text::with_unit(c.x, c.unit, c.digits), c.text) << c.x;
}

// Every record and plain text reads back to the same double.
TEST(TextFormat, RoundTripsRandomDoubles) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike random values from an interval, reach every exponent and both signs; the
    // patterns that are NaN or infinite are skipped below.
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    for (const std::string& s : {text::record(x), text::plain(x), text::exponent(x)}) {
      double y = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), y);
      ASSERT_EQ(r.ec, std::errc{}) << s;
      ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
      // Comparing bytes also tells -0.0 from 0.0, which == would not.
      ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << s;
    }
  }
}

TEST(TextFormat, ShortestDigitSpan) {
  struct Span {
    double x;
    int count, last;
  };
  // count is the number of shortest digits and last the power of ten of the final one: 120.0 has
  // the digits 12, the 2 standing for tens, so 2 and 1; -0.125 has 125 ending at 10^-3. Zeros and
  // non-finite values give 0 and 0.
  for (const Span& c : {Span{0.5, 1, -1}, {120.0, 2, 1}, {-0.125, 3, -3}, {0.1, 1, -1}, {1.0 / 3.0, 16, -16},
                        {1e-300, 1, -300}, {123456.0, 6, 0}, {0.0, 0, 0}, {-0.0, 0, 0}, {kNaN, 0, 0}, {kInf, 0, 0}}) {
    const text::DigitSpan d = text::shortest_digit_span(c.x);
    EXPECT_EQ(d.count, c.count) << c.x;
    EXPECT_EQ(d.last_exponent, c.last) << c.x;
  }
  // Against printf: count - 1 decimals in %e give x back and one fewer do not; the last
  // digit sits count - 1 places below the exponent printf writes.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x) || x == 0.0) continue;
    const text::DigitSpan d = text::shortest_digit_span(x);
    // Must stop the test here: a count of 0 would hand printf a negative precision, which it
    // treats as none given.
    ASSERT_GE(d.count, 1);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", d.count - 1, x);
    EXPECT_EQ(std::strtod(buf, nullptr), x) << buf;
    // For 120.0, "%.1e" writes 1.2e+02, and 2 - (2 - 1) = 1 is the place of the last digit.
    EXPECT_EQ(std::atoi(std::strchr(buf, 'e') + 1) - (d.count - 1), d.last_exponent) << buf;
    if (d.count > 1) {
      std::snprintf(buf, sizeof buf, "%.*e", d.count - 2, x);
      EXPECT_NE(std::strtod(buf, nullptr), x) << buf;
    }
  }
}

TEST(TextFormat, QuotedEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(text::quoted(""), "\"\"");
  EXPECT_EQ(text::quoted("a \"b\" \\c"), R"("a \"b\" \\c")");
  // The length is given because the text holds a NUL, at which a plain literal would end.
  EXPECT_EQ(text::quoted(std::string("\n\r\t\0", 4)), R"("\n\r\t\0")");
  // Controls without a short escape are written in hex with no leading zeros, and 0x7f counts as
  // one of them.
  EXPECT_EQ(text::quoted("\x1b\x01\x7f"), R"("\u{1b}\u{1}\u{7f}")");
  EXPECT_EQ(text::quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // UTF-8 passes as it is
}
