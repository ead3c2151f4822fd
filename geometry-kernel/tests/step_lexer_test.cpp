// The lexical readers of STEP text: lists, values and numbers as tables of text ->
// value or message and position, the nesting cap and the values' ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/text_format.hpp"
#include "geometry-kernel/step/lexer.hpp"
#include "geometry-kernel/tests/step_support.hpp"

using namespace tessark;
using tessark::step_test::show;

namespace {

// A list that reads is the whole text; a failure is at `position`.
struct Case {
  std::string text;
  std::string expected;  // the value shown, or the error message
  // Read only for failing cases; a text that reads must end at its own size, so such rows leave
  // this at 0.
  std::size_t position = 0;
};

// Reads a list from the text; "at N: message" for a failure.
std::string list_outcome(const std::string& text, std::size_t* position) {
  // The arena is local, so the values die on return; show() has to turn them into an owned string
  // first. Position gets the cursor's end on success and the error's offset on failure.
  Part21Cursor cursor{text, 0};
  Part21Arena arena;
  auto list = part21::read_list(cursor, arena);
  *position = list ? cursor.position : list.error().position;
  if (!list) return list.error().message;
  return show(*list);
}

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::size_t position = 0;
    EXPECT_EQ(list_outcome(c.text, &position), c.expected) << c.text;
    // A leading '(' in the expected text marks a case that reads, since shown lists start with it
    // and no error message in the tables does. The cursor must then stand at the very end of the
    // text, so a reader that stops early fails here too.
    EXPECT_EQ(position, c.expected.starts_with("(") ? c.text.size() : c.position) << c.text;
  }
}

TEST(StepPart21, ListsAndSeparators) {
  expect_cases({
      {"()", "()"},
      {"( )", "()"},
      {"(/* c */)", "()"},
      {" \t\r\n\f(1)", "(1)"},
      {"(1,2 , 3 )", "(1,2,3)"},
      {"((),(()))", "((),(()))"},
      {"(1,)", "expected a value", 3},
      {"(,1)", "expected a value", 1},
      {"(1 2)", "expected ',' or ')'", 3},
      {"(1", "expected ',' or ')'", 2},
      {"(", "expected a value", 1},
      {"", "expected '('", 0},
      {"  x", "expected '('", 2},
      {"(1/* open", "expected ',' or ')'", 9},
      {"(/* open", "expected a value", 8},
      {"(1,/* c */2)", "(1,2)"},
      {"(@)", "expected a value", 1},
      {"(_A(1))", "expected a value", 1},
  });
}

TEST(StepPart21, Strings) {
  expect_cases({
      {"('it''s')", "('it's')"},
      {"('')", "('')"},
      {"('''')", "(''')"},
      {"('a\\X\\E9b')", "('a\\X\\E9b')"},
      {"('a/* b */c')", "('a/* b */c')"},
      {"('line\nbreak')", "('line\nbreak')"},
      {"('open", "unterminated string", 6},
      {"('ends''", "unterminated string", 8},
      {"(\"0A1\")", "('0A1')"},
      {"(\"0A1", "unterminated string", 5},
      {"('\xC3\xA9')", "('\xC3\xA9')"},
  });
}

// Ill-formed UTF-8 in a string: one U+FFFD per maximal subpart, as Python's
// bytes.decode('utf-8', 'replace') gives (the expected texts are its results).
TEST(StepPart21, IllFormedUtf8InStrings) {
  const std::string fffd = "\xEF\xBF\xBD";
  // F4 allows only 80..8F as its next byte, so in F4 90 80 80 no two bytes belong together and
  // four replacements come out. E2 82 is a proper start of a sequence, so cut off by an x it gives
  // one, and the x is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x80", fffd},
      {"a\xC3", "a" + fffd},
      {"\xC0\xAF", fffd + fffd},                        // overlong lead
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // E0 needs A0..BF next
      {"\xE0\xA0", fffd},                               // a cut three-byte sequence
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF0\x9F\x98", fffd},                           // a cut four-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},         // U+1F600
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF5x", fffd + "x"},
      {"\xE2\x82x\xE2\x82\xAC", fffd + "x\xE2\x82\xAC"},
      {"\xFF\xFE", fffd + fffd},
  };
  for (const auto& [bytes, text] : cases) {
    const std::string source = "('" + bytes + "')";
    Part21Cursor cursor{source, 0};
    Part21Arena arena;
    auto list = part21::read_list(cursor, arena);
    // Ill-formed bytes are replaced, not reported, so the read must succeed; the assertion also
    // guards the dereference below.
    ASSERT_TRUE(list.ok());
    EXPECT_EQ((*list)[0].text(), text);
  }
}

// A point or an exponent makes a number real, so 1E3 shows as 1000.0; plain digits must fit a
// signed 64-bit integer and do not fall back to a real. Overflow is an error, while underflow
// gives zero with its sign kept. A bad number is reported past its last character: 1.2.3 starts at
// 1 and fails at 6. A point without a digit after it starts an enumeration, hence the keyword
// messages.
TEST(StepPart21, Numbers) {
  expect_cases({
      {"(1.E3)", "(1000.0)"},
      {"(1.e3)", "(1000.0)"},
      {"(1E3)", "(1000.0)"},
      {"(-.5)", "(-0.5)"},
      {"(+7)", "(7)"},
      {"(007)", "(7)"},
      {"(5.)", "(5.0)"},
      {"(+1.5E+2)", "(150.0)"},
      {"(-0.0)", "(-0.0)"},
      {"(9223372036854775807)", "(9223372036854775807)"},
      {"(-9223372036854775808)", "(-9223372036854775808)"},
      {"(1.2.3)", "bad number 1.2.3", 6},
      {"(12345678901234567890)", "bad number 12345678901234567890", 21},
      {"(-9223372036854775809)", "bad number -9223372036854775809", 21},
      {"(1-2)", "expected ',' or ')'", 2},
      {"(1E)", "bad number 1E", 3},
      {"(.)", "expected a keyword", 2},
      {"(.E3)", "expected '.'", 4},
      {"(-)", "bad number -", 2},
      {"(+.)", "bad number +.", 3},
      {"(1E999)", "bad number 1E999", 6},
      {"(-1.5E400)", "bad number -1.5E400", 9},
      {"(0.000E999)", "(0.0)"},
      {"(1E-400)", "(0.0)"},
      {"(-1E-400)", "(-0.0)"},
      {"(0.0000001E-320)", "(0.0)"},
      {"(1E99999999999999999999)", "bad number 1E99999999999999999999", 23},
      {"(1E-99999999999999999999)", "(0.0)"},
      {"(4.9E-324)", "(5e-324)"},
      {"(1.7976931348623157E308)", "(1.7976931348623157e308)"},
      {"(1.8E308)", "bad number 1.8E308", 8},
  });
}

// References stop at 4294967295, the largest 32-bit unsigned value; 4294967297 would become #1 if
// it were merely cut to 32 bits. Twenty nines already exceed the 64-bit integer, so the number
// reader's message comes first.
TEST(StepPart21, References) {
  expect_cases({
      {"(#12)", "(#12)"},
      {"(#4294967295)", "(#4294967295)"},
      {"(# 12)", "bad number ", 2},
      {"(#-1)", "bad reference", 4},
      {"(#1.0)", "bad reference", 5},
      {"(#4294967296)", "bad reference", 12},
      {"(#4294967297)", "bad reference", 12},
      {"(#99999999999999999999)", "bad number 99999999999999999999", 22},
  });
}

// A typed value with one argument holds it directly; with none or several it holds a list, so
// A(1,2) shows as A((1,2)).
TEST(StepPart21, TypedValuesEnumerationsAndSigns) {
  expect_cases({
      {"(LENGTH_MEASURE(2.5))", "(LENGTH_MEASURE(2.5))"},
      {"(A())", "(A(()))"},
      {"(A(1,2))", "(A((1,2)))"},
      {"(A ( (1) ))", "(A((1)))"},
      {"(A(B(#1)))", "(A(B(#1)))"},
      {"(. T .)", "(.T.)"},
      {"(.T.)", "(.T.)"},
      {"(.)", "expected a keyword", 2},
      {"(.T)", "expected '.'", 3},
      {"(ABC)", "expected '('", 4},
      {"(ABC", "expected '('", 4},
      {"($,*)", "($,*)"},
      {"('a',.B.,C($),#4,5,6.0,*)", "('a',.B.,C($),#4,5,6.0,*)"},
  });
}

TEST(StepPart21, NumbersAsF64) {
  // Shared by all calls of the lambda because the values it returns point into the arena and are
  // used after the call.
  Part21Arena arena;
  auto first = [&](const std::string& text) {
    Part21Cursor cursor{text, 0};
    auto list = part21::read_list(cursor, arena);
    EXPECT_TRUE(list.ok()) << text;
    // On a failed read the empty value avoids dereferencing an error, and the test goes on.
    return list ? (*list)[0] : Part21Value();
  };
  EXPECT_EQ(first("(LENGTH_MEASURE(2.5))").as_f64(), 2.5);
  EXPECT_EQ(first("(2.5)").as_f64(), 2.5);
  EXPECT_EQ(first("(2)").as_f64(), 2.0);
  // The number is found through any depth of single-argument types seen here, but not through a
  // list, be it typed as in A(1,2) or bare as in ((1)).
  EXPECT_EQ(first("(A(B(-3)))").as_f64(), -3.0);
  EXPECT_EQ(first("(A(1,2))").as_f64(), std::nullopt);
  EXPECT_EQ(first("(A())").as_f64(), std::nullopt);
  for (const char* other : {"('1')", "(.T.)", "(#1)", "($)", "(*)", "((1))"})
    EXPECT_EQ(first(other).as_f64(), std::nullopt) << other;
}

TEST(StepPart21, Keywords) {
  Part21Cursor cursor{"  /* c */ 2D_ab_9(", 0};
  auto k = part21::read_keyword(cursor);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, "2D_ab_9");
  // Two blanks, a comment of seven bytes, one blank and a keyword of seven make 17, the offset of
  // the '(' left unread.
  EXPECT_EQ(cursor.position, 17u);
  Part21Cursor none{"   (", 0};
  auto e = part21::read_keyword(none);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "expected a keyword");
  EXPECT_EQ(e.error().position, 3u);
  // Skipping blanks has no error of its own: an unclosed comment just ends at the end of the text.
  Part21Cursor swallowed{" /* never closed", 0};
  part21::skip_blank(swallowed);
  EXPECT_EQ(swallowed.position, swallowed.text.size());
}

// Nesting is capped: 256 levels read (and free) fine, the 257th '(' fails there, also
// through typed values; a million '(' end in that error, not in a stack overflow.
TEST(StepPart21, NestingCap) {
  const std::size_t cap = part21::kMaxDepth;
  std::size_t position = 0;
  const std::string deepest = std::string(cap, '(') + "1" + std::string(cap, ')');
  EXPECT_EQ(list_outcome(deepest, &position), deepest);
  const std::string message = "lists nested deeper than 256";
  // The brackets sit at offsets 0 to cap, so the one too many is at offset cap itself.
  EXPECT_EQ(list_outcome(std::string(cap + 1, '(') + "1" + std::string(cap + 1, ')'), &position), message);
  EXPECT_EQ(position, cap);
  // One '(' and cap - 1 times "A(" open exactly cap levels. The B then stands at typed.size() and
  // its bracket, the first beyond the cap, one byte later.
  std::string typed = "(";
  for (std::size_t i = 1; i < cap; ++i) typed += "A(";
  EXPECT_EQ(list_outcome(typed + "B(1" + std::string(cap, ')'), &position), message);
  EXPECT_EQ(position, typed.size() + 1);
  EXPECT_EQ(list_outcome(std::string(1'000'000, '('), &position), message);
  EXPECT_EQ(position, cap);
}

// Values are views into their arena: copies are equal, and they stay valid when the
// arena moves.
TEST(StepPart21, ValuesLiveInTheirArena) {
  Part21Arena arena;
  const Part21Value items[] = {
      Part21Value::string(arena, "a long text of more than a few bytes"),
      Part21Value::typed(arena, "T", Part21Value::list(arena, std::vector{Part21Value::enumeration(arena, "E"),
                                                                          Part21Value::ref(3)})),
  };
  const Part21Value list = Part21Value::list(arena, items);
  Part21Value copy = list;
  EXPECT_EQ(copy, list);
  Part21Arena moved = std::move(arena);
  // Read after the move on purpose: the stored bytes must keep their addresses when the arena
  // object changes hands.
  EXPECT_EQ(show(list), "('a long text of more than a few bytes',T((.E.,#3)))");
  copy = Part21Value::integer(1);
  EXPECT_NE(copy, list);
  // The size also feeds the last check: a million values of 16 bytes are the 16'000'000 bytes
  // expected there.
  EXPECT_EQ(sizeof(Part21Value), 16u);
  // Equality is stricter than that of doubles, where 0.0 == -0.0 holds, and it takes the kind into
  // account, so a string and an enumeration of the same text differ.
  EXPECT_NE(Part21Value::real(0.0), Part21Value::real(-0.0));
  EXPECT_NE(Part21Value::string(moved, "x"), Part21Value::enumeration(moved, "x"));
  EXPECT_EQ(moved.keyword("T").data(), items[1].keyword().data());  // kept once
  // A block larger than a chunk gets one of its own.
  const std::vector<Part21Value> many(1'000'000, Part21Value::integer(7));
  EXPECT_EQ(Part21Value::list(moved, many).items().size(), many.size());
  EXPECT_GE(moved.bytes_held(), 16'000'000u);
}

}  // namespace
