#pragma once
// The lexical layer of the STEP reader: blanks and comments, keywords, parameter
// lists with every value kind, and numbers of ISO 10303-21 exchange-structure text.
// It reads the whole file text in place (borrowed, never copied) and reports every
// syntax error with the byte offset where it was found. Lists are read with an
// explicit stack and nest at most kMaxDepth deep, so neither reading nor releasing a
// value recurses deeper than that, whatever the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessark {

// A position in the text being read; the readers advance `position` in place.
struct Part21Cursor {
  std::string_view text;
  std::size_t position = 0;

  bool at_end() const { return position >= text.size(); }
  // The byte at the position; the text must not be at its end.
  char peek() const { return text[position]; }
};

// A syntax error: what was expected or found, and the byte offset where.
struct Part21Error {
  std::string message;
  std::size_t position = 0;
};

template <class T>
using Part21Result = quellon::Result<T, Part21Error>;

// One parameter value. Sixteen bytes: numbers and references inline, texts and
// children in one exact-sized block of their own that the value owns (copies are
// deep). An empty text or list holds no block.
class Part21Value {
 public:
  enum class Kind : std::uint8_t { Ref, Integer, Real, String, Enum, List, Typed, Omitted, Derived };

  // `$`.
  Part21Value() noexcept : kind_(Kind::Omitted), bits_(0) {}
  static Part21Value ref(std::uint32_t id);
  static Part21Value integer(std::int64_t v);
  static Part21Value real(double v);
  static Part21Value string(std::string_view text);
  static Part21Value enumeration(std::string_view text);
  // Moves the items into the list.
  static Part21Value list(std::span<Part21Value> items);
  static Part21Value list(std::vector<Part21Value> items) { return list(std::span<Part21Value>(items)); }
  static Part21Value typed(std::string_view keyword, Part21Value inner);
  static Part21Value omitted() { return {}; }
  static Part21Value derived();

  Part21Value(const Part21Value& other);
  Part21Value(Part21Value&& other) noexcept : kind_(other.kind_), bits_(other.bits_) { other.bits_ = 0; }
  Part21Value& operator=(const Part21Value& other);
  Part21Value& operator=(Part21Value&& other) noexcept;
  ~Part21Value() { release(); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The payload of each kind; asking a value of another kind is an internal error.
  std::uint32_t ref_id() const;
  std::int64_t integer_value() const;
  double real_value() const;
  // The text of a String or Enum value.
  std::string_view text() const;
  std::span<const Part21Value> items() const;
  std::string_view keyword() const;  // of a Typed value
  const Part21Value& inner() const;  // of a Typed value

  // The number an Integer, Real or Typed value (to any depth) holds; none otherwise.
  std::optional<double> as_f64() const;

  friend bool operator==(const Part21Value& a, const Part21Value& b);

 private:
  struct TypedBlock;
  Part21Value(Kind kind, std::uint64_t bits) : kind_(kind), bits_(bits) {}
  void release() noexcept;
  void expect(Kind k) const;

  Kind kind_;
  // The number's bits, or the address of the block (0 for none).
  std::uint64_t bits_;
};

namespace part21 {

// Lists and typed values nested deeper than this fail with "lists nested deeper than
// 256" at the '(' that goes one level too deep.
inline constexpr std::size_t kMaxDepth = 256;

// Advances over blanks (tab, line feed, form feed, carriage return, space) and
// comments; an unterminated comment swallows the rest of the text.
void skip_blank(Part21Cursor& cursor);

// Blanks, then the longest run of letters, digits and '_' (case as written).
Part21Result<std::string> read_keyword(Part21Cursor& cursor);

// Blanks, then one parenthesised list of values.
Part21Result<std::vector<Part21Value>> read_list(Part21Cursor& cursor);

// The '#' at the position and the number right after it (no blanks between) as an
// id of 32 bits; a number that is not an integer in 0..2^32-1 fails with `message` at
// the byte after it ("bad reference", "bad instance id").
Part21Result<std::uint32_t> read_id(Part21Cursor& cursor, const char* message);

// read_list with buffers kept from one call to the next (a file has many lists).
class ListReader {
 public:
  Part21Result<std::vector<Part21Value>> read(Part21Cursor& cursor);

 private:
  // A list being read: where its items start in `values_`, and the keyword of the
  // typed value it belongs to.
  struct Open {
    std::size_t first;
    std::string_view typed_keyword;
    bool typed;
  };
  Part21Result<Part21Value> read_scalar(Part21Cursor& cursor);
  Part21Result<Part21Value> read_string(Part21Cursor& cursor);

  std::vector<Part21Value> values_;
  std::vector<Open> open_;
  std::string raw_, decoded_;
};

// An Integer or Real at the position (no blanks skipped): an optional sign, then the
// longest run of digits, '.', 'E', 'e' and a sign right after 'E' or 'e'.
Part21Result<Part21Value> read_number(Part21Cursor& cursor);

}  // namespace part21
}  // namespace tessark
