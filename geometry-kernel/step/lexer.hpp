#pragma once
// The lexical layer of the STEP reader: blanks and comments, keywords, parameter
// lists with every value kind, and numbers of ISO 10303-21 exchange-structure text.
// It reads the whole file text in place (borrowed, never copied) and reports every
// syntax error with the byte offset where it was found. Lists are read with an
// explicit stack and nest at most kMaxDepth deep, whatever the input.
//
// Values keep their texts and lists in a Part21Arena: a file of a million values
// costs a few large allocations, not a million small ones, and is released at once.
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

class Part21Arena;

// One parameter value, sixteen bytes: numbers and references inline, texts, lists and
// typed values as a reference into the arena that made them. A value is a view: it
// is valid while that arena lives, and copying it copies the reference.
class Part21Value {
 public:
  enum class Kind : std::uint8_t { Ref, Integer, Real, String, Enum, List, Typed, Omitted, Derived };

  // `$`.
  Part21Value() = default;
  static Part21Value ref(std::uint32_t id);
  static Part21Value integer(std::int64_t v);
  static Part21Value real(double v);
  static Part21Value string(Part21Arena& arena, std::string_view text);
  static Part21Value enumeration(Part21Arena& arena, std::string_view text);
  static Part21Value list(Part21Arena& arena, std::span<const Part21Value> items);
  static Part21Value typed(Part21Arena& arena, std::string_view keyword, Part21Value inner);
  static Part21Value omitted() { return {}; }
  static Part21Value derived() { return {Kind::Derived, 0}; }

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

  // Same kind and same contents (reals by bit pattern, lists item by item).
  friend bool operator==(const Part21Value& a, const Part21Value& b);

 private:
  struct TypedBlock;
  Part21Value(Kind kind, std::uint64_t bits) : kind_(kind), bits_(bits) {}
  void expect(Kind k) const;

  Kind kind_ = Kind::Omitted;
  // The number's bits, or the address of the block in the arena (0 for none).
  std::uint64_t bits_ = 0;
};

// The storage of values' texts and lists: blocks carved from large chunks, released
// all at once with the arena. Keywords are kept once each. Moving an arena keeps
// every block where it is.
class Part21Arena {
 public:
  Part21Arena() = default;
  Part21Arena(Part21Arena&&) noexcept = default;
  Part21Arena& operator=(Part21Arena&&) noexcept = default;

  // `bytes` of storage aligned for a Part21Value.
  void* allocate(std::size_t bytes);
  // The keyword, stored once however often it is asked for.
  std::string_view keyword(std::string_view text);
  // The stored keyword equal to the text, if there is one (a view of the same
  // characters as every other request for it got).
  std::optional<std::string_view> kept_keyword(std::string_view text) const;
  // The bytes held by the arena's chunks.
  std::size_t bytes_held() const { return held_; }

 private:
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0, held_ = 0;
  absl::flat_hash_set<std::string_view> keywords_;
  // The keywords asked for last, by a hash of their length and ends: most files use
  // a few dozen keywords, so most requests end here.
  std::array<std::string_view, 256> recent_{};
};

namespace part21 {

// Lists and typed values nested deeper than this fail with "lists nested deeper than
// 256" at the '(' that goes one level too deep.
inline constexpr std::size_t kMaxDepth = 256;

namespace detail {
void skip_blank_slow(Part21Cursor& cursor);
}

// Advances over blanks (tab, line feed, form feed, carriage return, space) and
// comments; an unterminated comment swallows the rest of the text.
inline void skip_blank(Part21Cursor& cursor) {
  if (cursor.at_end()) return;
  const char c = cursor.peek();
  if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '/') detail::skip_blank_slow(cursor);
}

// Blanks, then the longest run of letters, digits and '_' (case as written); the
// keyword is a view of the text.
Part21Result<std::string_view> read_keyword(Part21Cursor& cursor);

// An Integer or Real at the position (no blanks skipped): an optional sign, then the
// longest run of digits, '.', 'E', 'e' and a sign right after 'E' or 'e'.
Part21Result<Part21Value> read_number(Part21Cursor& cursor);

// The '#' at the position and the number right after it (no blanks between) as an
// id of 32 bits; a number that is not an integer in 0..2^32-1 fails with `message` at
// the byte after it ("bad reference", "bad instance id").
Part21Result<std::uint32_t> read_id(Part21Cursor& cursor, const char* message);

// Blanks, then one parenthesised list of values, kept in the arena.
Part21Result<std::span<const Part21Value>> read_list(Part21Cursor& cursor, Part21Arena& arena);

// read_list with buffers kept from one call to the next (a file has many lists).
class ListReader {
 public:
  Part21Result<std::span<const Part21Value>> read(Part21Cursor& cursor, Part21Arena& arena);

 private:
  // A list being read: where its items start in `values_`, and the keyword of the
  // typed value it belongs to.
  struct Open {
    std::size_t first;
    std::string_view typed_keyword;
    bool typed;
  };
  // The value at the cursor into `out`, or false with `error_` set (no Result on
  // this path: it runs once per value of a file).
  bool read_scalar(Part21Cursor& cursor, Part21Arena& arena, Part21Value& out);
  bool read_string(Part21Cursor& cursor, Part21Arena& arena, Part21Value& out);
  // A string value of the bytes, each ill-formed UTF-8 part U+FFFD.
  Part21Value repaired_string(Part21Arena& arena, std::string_view bytes);

  std::vector<Part21Value> values_;
  std::vector<Open> open_;
  std::string raw_, decoded_;
  Part21Error error_;
};

}  // namespace part21
}  // namespace tessark
