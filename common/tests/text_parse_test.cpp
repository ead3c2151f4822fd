/*
 * Table-driven checks of number parsing and of UTF-8 lower-casing. Accepted texts are paired with
 * the exact value or bytes expected, and rejected texts must give an empty optional. The failing
 * text is streamed into the table checks, so a broken row names itself.
 */
#include "common/text_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/utf8.hpp"

using namespace quellon;

TEST(TextParse, Reals) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, double> good[] = {
      {"0.4000", 0.4},   {"-183.75", -183.75}, {"1E10", 1e10},   {".5", 0.5},   {"5.", 5.0},
      {"+2e-3", 2e-3},   {"1e999", inf},       {"-1e999", -inf}, {"1e-400", 0.0},
      {"INF", inf},      {"-infinity", -inf},  {"1000000000000000000000e-10", 1e11},
  };
  for (const auto& [t, want] : good) {
    const auto v = text::parse_f64(t);
    // ASSERT ends the test here, because the next line would otherwise dereference an empty
    // optional.
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_EQ(*v, want) << t;
  }
  // Negative zero equals 0.0, so a table row could not notice a lost sign.
  EXPECT_TRUE(std::signbit(*text::parse_f64("-1e-400")));
  // NaN is unequal to itself and needs its own check.
  EXPECT_TRUE(std::isnan(*text::parse_f64("NaN")));
  for (const char* bad : {"", "+", "-", ".", "e5", "1e", "4,1", " 1", "1 ", "nan(1)", "0x10", "--1",
                          "+-1", "1.2.3", "infinit"})
    EXPECT_FALSE(text::parse_f64(bad).has_value()) << bad;
}

TEST(TextParse, Integers) {
  EXPECT_EQ(text::parse_integer<std::int32_t>("+8"), 8);
  EXPECT_EQ(text::parse_integer<std::int32_t>("-3"), -3);
  EXPECT_EQ(text::parse_integer<std::int32_t>("2147483647"), 2147483647);
  // 2147483648 is one past the 32-bit maximum; "8.0" and "1e3" start with valid digits but leave
  // characters unread.
  for (const char* bad : {"", "+", "-", "8.0", "2147483648", "99999999999", "+-3", " 1", "1e3"})
    EXPECT_FALSE(text::parse_integer<std::int32_t>(bad).has_value()) << bad;
  EXPECT_FALSE(text::parse_integer<std::uint32_t>("-1").has_value());
}

TEST(Utf8Lower, FullMappings) {
  // "MM" takes the pure ASCII shortcut, while a single non-ASCII character, as in the last row,
  // sends the whole string through the code point path.
  const std::pair<const char*, const char*> cases[] = {
      {"MM", "mm"},
      {"\xC2\xB5m", "\xC2\xB5m"},                      // the micro sign is lower case already
      {"\xC3\x89TAIN", "\xC3\xA9tain"},                  // É
      {"\xE2\x84\xAA", "k"},                             // Kelvin sign
      {"\xC4\xB0", "i\xCC\x87"},                         // İ: i and a combining dot
      {"\xCE\xA3", "\xCF\x83"},                          // a lone Σ: σ
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},          // ΟΣ: final ς
      {"\xCE\x9F\xCE\xA3\xCE\x91", "\xCE\xBF\xCF\x83\xCE\xB1"},  // ΟΣΑ: σ inside a word
      {"\xCE\x9F\xCE\xA3'.", "\xCE\xBF\xCF\x82'."},      // case-ignorable marks after it
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},          // Deseret, four bytes
      {"Abc-\xD0\x96", "abc-\xD0\xB6"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8::to_lower(in), want) << in;
}
