/*
 * Turns STEP text into values that live in an arena. A value is 16 bytes: a kind and 8 bytes that
 * hold a number, an id or the address of a block in the arena, so values copy freely but must not
 * outlive it. The readers move a cursor along the text and stop at the first error, giving its
 * byte position. ListReader does the nested parameter lists: scalars collect on a stack, and each
 * inner list that closes is copied to the arena and takes the place of its items.
 */
#include "geometry-kernel/step/lexer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "common/internal_error.hpp"
#include "common/text_parse.hpp"
#include "common/utf8.hpp"

namespace tessark {

// ---- values and their arena ------------------------------------------------------------
//
// Blocks: a text is its byte count followed by its bytes; a list its item count
// followed by the items; a typed value its inner value and its keyword.

namespace {

using Kind = Part21Value::Kind;

constexpr std::size_t kAlign = alignof(Part21Value);
static_assert(alignof(std::size_t) <= kAlign && sizeof(Part21Value) == 16);

// A block of a count and `payload` bytes after it, or 0 for an empty payload.
std::size_t* count_block(Part21Arena& arena, std::size_t count, std::size_t payload) {
  auto* block = static_cast<std::size_t*>(arena.allocate(sizeof(std::size_t) + payload));
  block[0] = count;
  return block;
}

// Copies the bytes, so the value doesn't depend on the buffer read from. Empty text takes no
// block: its bits are 0, which text_of reads back as empty, and lists do the same.
std::uint64_t make_text(Part21Arena& arena, std::string_view text) {
  if (text.empty()) return 0;
  std::size_t* block = count_block(arena, text.size(), text.size());
  std::memcpy(block + 1, text.data(), text.size());
  return reinterpret_cast<std::uint64_t>(block);
}

std::string_view text_of(std::uint64_t bits) {
  if (bits == 0) return {};
  const auto* block = reinterpret_cast<const std::size_t*>(bits);
  return {reinterpret_cast<const char*>(block + 1), block[0]};
}

// The copy is shallow: a nested list or string stays in its own block and only the 16 bytes that
// point to it are copied.
std::uint64_t make_list(Part21Arena& arena, std::span<const Part21Value> items) {
  if (items.empty()) return 0;
  std::size_t* block = count_block(arena, items.size(), items.size_bytes());
  std::memcpy(static_cast<void*>(block + 1), items.data(), items.size_bytes());
  return reinterpret_cast<std::uint64_t>(block);
}

std::span<const Part21Value> items_of(std::uint64_t bits) {
  if (bits == 0) return {};
  const auto* block = reinterpret_cast<const std::size_t*>(bits);
  return {reinterpret_cast<const Part21Value*>(block + 1), block[0]};
}

}  // namespace

struct Part21Value::TypedBlock {
  Part21Value inner;
  const char* keyword;
  std::size_t keyword_size;
};

void* Part21Arena::allocate(std::size_t bytes) {
  // Rounding the size up keeps next_ aligned for the block after: at an alignment of 8, a text of
  // 3 bytes with its 8-byte count needs 11 and is given 16.
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  if (bytes > left_) {
    // Chunks double from 64 KiB to 4 MiB; a block of more than a quarter of the next
    // chunk gets a chunk of its own, and the current chunk stays in use.
    const std::size_t chunk = std::min<std::size_t>(std::size_t{64} << 10 << std::min<std::size_t>(chunks_.size(), 6),
                                                    std::size_t{4} << 20);
    // The first chunk is 64 KiB, so a block of 20 KiB arriving first gets its own. next_ and left_
    // stay as they were, but the extra chunk counts in chunks_.size() and so moves the doubling
    // on.
    if (bytes > chunk / 4) {
      chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
      held_ += bytes;
      return chunks_.back().get();
    }
    // What is left of the old chunk stays unused from here on.
    chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(chunk));
    held_ += chunk;
    next_ = chunks_.back().get();
    left_ = chunk;
  }
  void* block = next_;
  next_ += bytes;
  left_ -= bytes;
  return block;
}

// Gives the arena's one copy of a keyword, so equal keywords share their bytes and outlive the
// text. recent_ is a small cache in front of the set, with a slot mixed from the length and three
// characters; two keywords that share a slot only cost a lookup in keywords_, because the slot's
// text is compared. The mask needs recent_.size() to be a power of two.
std::string_view Part21Arena::keyword(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t slot =
      (text.size() * 131 + static_cast<unsigned char>(text[0]) * 31 + static_cast<unsigned char>(text.back()) +
       static_cast<unsigned char>(text[text.size() / 2]) * 7) & (recent_.size() - 1);
  if (recent_[slot] == text) return recent_[slot];
  auto it = keywords_.find(text);
  if (it == keywords_.end()) {
    auto* copy = static_cast<char*>(allocate(text.size()));
    std::memcpy(copy, text.data(), text.size());
    // The set holds views, so it must get the arena's copy and not the caller's text, which may go
    // away first.
    it = keywords_.insert(std::string_view(copy, text.size())).first;
  }
  return recent_[slot] = *it;
}

std::optional<std::string_view> Part21Arena::kept_keyword(std::string_view text) const {
  auto it = keywords_.find(text);
  if (it == keywords_.end()) return std::nullopt;
  return *it;
}

Part21Value Part21Value::ref(std::uint32_t id) { return {Kind::Ref, id}; }
Part21Value Part21Value::integer(std::int64_t v) { return {Kind::Integer, static_cast<std::uint64_t>(v)}; }
Part21Value Part21Value::real(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return {Kind::Real, bits};
}
Part21Value Part21Value::string(Part21Arena& arena, std::string_view text) {
  return {Kind::String, make_text(arena, text)};
}
Part21Value Part21Value::enumeration(Part21Arena& arena, std::string_view text) {
  return {Kind::Enum, make_text(arena, text)};
}
Part21Value Part21Value::list(Part21Arena& arena, std::span<const Part21Value> items) {
  return {Kind::List, make_list(arena, items)};
}
Part21Value Part21Value::typed(Part21Arena& arena, std::string_view keyword, Part21Value inner) {
  const std::string_view kept = arena.keyword(keyword);
  auto* block = new (arena.allocate(sizeof(TypedBlock))) TypedBlock{inner, kept.data(), kept.size()};
  return {Kind::Typed, reinterpret_cast<std::uint64_t>(block)};
}

// Reading a value as another kind is a mistake of the caller and not of the file, so it is an
// internal error; check the kind before calling an accessor.
void Part21Value::expect(Kind k) const {
  if (kind_ != k)
    quellon::internal_error(fmt::format("a STEP value of kind {} read as kind {}", static_cast<int>(kind_),
                                        static_cast<int>(k)));
}

std::uint32_t Part21Value::ref_id() const {
  expect(Kind::Ref);
  return static_cast<std::uint32_t>(bits_);
}
std::int64_t Part21Value::integer_value() const {
  expect(Kind::Integer);
  return static_cast<std::int64_t>(bits_);
}
double Part21Value::real_value() const {
  expect(Kind::Real);
  double v;
  std::memcpy(&v, &bits_, sizeof v);
  return v;
}
std::string_view Part21Value::text() const {
  if (kind_ != Kind::Enum) expect(Kind::String);
  return text_of(bits_);
}
std::span<const Part21Value> Part21Value::items() const {
  expect(Kind::List);
  return items_of(bits_);
}
std::string_view Part21Value::keyword() const {
  expect(Kind::Typed);
  const auto* block = reinterpret_cast<const TypedBlock*>(bits_);
  return {block->keyword, block->keyword_size};
}
const Part21Value& Part21Value::inner() const {
  expect(Kind::Typed);
  return reinterpret_cast<const TypedBlock*>(bits_)->inner;
}

// Looks through typed values, nested ones too: LENGTH_MEASURE(2) gives 2.0. An integer beyond 2^53
// may be rounded; other kinds give none.
std::optional<double> Part21Value::as_f64() const {
  const Part21Value* v = this;
  while (v->kind_ == Kind::Typed) v = &v->inner();
  if (v->kind_ == Kind::Integer) return static_cast<double>(v->integer_value());
  if (v->kind_ == Kind::Real) return v->real_value();
  return std::nullopt;
}

// Compares contents and not addresses, so values of different arenas can be equal. The kind
// counts: integer 1 differs from real 1.0. Lists and typed values recurse, to the depth of their
// nesting.
bool operator==(const Part21Value& a, const Part21Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Ref:
    case Kind::Integer:
    case Kind::Real:  // bit patterns: -0.0 differs from 0.0, as a file's text does
      return a.bits_ == b.bits_;
    case Kind::String:
    case Kind::Enum:
      return a.text() == b.text();
    case Kind::List: {
      auto x = a.items(), y = b.items();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case Kind::Typed:
      return a.keyword() == b.keyword() && a.inner() == b.inner();
    case Kind::Omitted:
    case Kind::Derived:
      return true;
  }
  return false;
}

// ---- lexical readers ------------------------------------------------------------

namespace part21 {
namespace {

// Byte classes, looked up in one table.
enum : std::uint8_t { kBlank = 1, kDigit = 2, kLetter = 4, kUnderscore = 8 };
// A byte has one class at most, which lets the tests below compare with ==; bytes outside the
// classes, those above 127 among them, stay 0.
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : {' ', '\n', '\r', '\t', '\f'}) t[c] = kBlank;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + 'a' - 'A'] = kLetter;
  t['_'] = kUnderscore;
  return t;
}();
// A plain char can be negative, so without the cast a byte above 127 could index before the table.
std::uint8_t class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }
bool is_blank(char c) { return class_of(c) == kBlank; }
bool is_digit(char c) { return class_of(c) == kDigit; }
bool is_letter(char c) { return class_of(c) == kLetter; }
bool is_keyword_char(char c) { return (class_of(c) & (kDigit | kLetter | kUnderscore)) != 0; }

Part21Error lexer_error_at(std::size_t position, std::string message) { return {std::move(message), position}; }

std::string expected(char c) { return fmt::format("expected '{}'", c); }

// The common short reals: at most 19 digits whose value stays below 2^53, and a power
// of ten of at most 22 either way, so that one multiplication or division of two exact
// doubles rounds correctly. None when the text is of another form (the general reader
// then decides).
std::optional<double> parse_short_real(std::string_view t) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  // t must not be empty; scan_number calls this only after a '.' or an exponent letter was seen.
  const bool negative = t[0] == '-';
  if (t[0] == '+' || t[0] == '-') ++i;
  std::uint64_t mantissa = 0;
  int digits = 0, fraction_digits = 0;
  // From the twentieth digit on the mantissa may wrap; the digits > 19 test below then discards
  // it. 19 digits fit in 64 bits.
  for (; i < t.size() && is_digit(t[i]); ++i, ++digits) mantissa = mantissa * 10 + (t[i] - '0');
  if (i < t.size() && t[i] == '.')
    for (++i; i < t.size() && is_digit(t[i]); ++i, ++digits, ++fraction_digits)
      mantissa = mantissa * 10 + (t[i] - '0');
  int exponent = 0;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    const bool exp_negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t exp_begin = i;
    // At most four exponent digits are taken, which keeps the int from overflowing; a fifth leaves
    // i short of the end and the text goes to the general reader.
    for (; i < t.size() && is_digit(t[i]) && i - exp_begin < 4; ++i) exponent = exponent * 10 + (t[i] - '0');
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != t.size() || digits == 0 || digits > 19 || mantissa >= (std::uint64_t{1} << 53)) return std::nullopt;
  // Each digit after the point lowers the exponent by one: "-1.25E1" is 125 with exponent 1 − 2 =
  // −1, so 125 / 10 = 12.5, negated at the end. It divides by 10 because 0.1 isn't exact in a
  // double.
  exponent -= fraction_digits;
  if (exponent < -22 || exponent > 22) return std::nullopt;
  double value = static_cast<double>(mantissa);
  value = exponent < 0 ? value / kPowers[-exponent] : value * kPowers[exponent];
  return negative ? -value : value;
}

}  // namespace

namespace detail {

void skip_blank_slow(Part21Cursor& cursor) {
  const std::string_view text = cursor.text;
  std::size_t p = cursor.position;
  while (p < text.size()) {
    if (is_blank(text[p])) {
      ++p;
    } else if (text[p] == '/' && p + 1 < text.size() && text[p + 1] == '*') {
      // The search starts after both opening characters, so a slash right behind them doesn't
      // close the comment. An unclosed comment runs to the end of the text, where the next reader
      // finds nothing left.
      const std::size_t close = text.find("*/", p + 2);
      p = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      break;
    }
  }
  cursor.position = p;
}

}  // namespace detail

Part21Result<std::string_view> read_keyword(Part21Cursor& cursor) {
  skip_blank(cursor);
  const std::size_t begin = cursor.position;
  std::size_t p = begin;
  while (p < cursor.text.size() && is_keyword_char(cursor.text[p])) ++p;
  if (p == begin) return quellon::fail(lexer_error_at(begin, "expected a keyword"));
  cursor.position = p;
  return cursor.text.substr(begin, p - begin);
}

namespace {

// read_number and read_id without a Result: true with the value, or false with the
// error.
bool scan_number(Part21Cursor& cursor, Part21Value& out, Part21Error& error) {
  // Takes the longest run that could be a number and judges it afterwards, so "1.2.3" is one run
  // and not two numbers. A '.' or an exponent makes it a real, even in "5."; a sign inside counts
  // only after E, so "1-2" ends at the '-'. The cursor passes the run on failure too.
  const std::string_view text = cursor.text;
  const std::size_t begin = cursor.position;
  std::size_t p = begin;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
  bool real = false;
  while (p < text.size()) {
    const char c = text[p];
    if (is_digit(c)) {
      ++p;
    } else if (c == '.' || c == 'E' || c == 'e') {
      real = true;
      ++p;
    } else if ((c == '+' || c == '-') && p > begin && (text[p - 1] == 'E' || text[p - 1] == 'e')) {
      ++p;
    } else {
      break;
    }
  }
  cursor.position = p;
  const std::string_view number = text.substr(begin, p - begin);
  if (real) {
    if (auto v = parse_short_real(number)) {
      out = Part21Value::real(*v);
      return true;
    }
    // A real rounding to an infinity is refused; one below the subnormals reads as zero.
    if (auto v = quellon::text::parse_f64(number); v && std::isfinite(*v)) {
      out = Part21Value::real(*v);
      return true;
    }
  } else if (auto v = quellon::text::parse_integer<std::int64_t>(number)) {
    out = Part21Value::integer(*v);
    return true;
  }
  error = lexer_error_at(p, fmt::format("bad number {}", number));
  return false;
}

// The cursor must be on the '#', which is skipped unchecked. `message` is for a number that can't
// be an id, such as #1.5, #-3 or one above 4294967295; text that isn't a number keeps
// scan_number's own error.
bool scan_id(Part21Cursor& cursor, const char* message, std::uint32_t& id, Part21Error& error) {
  ++cursor.position;  // '#'
  Part21Value number;
  if (!scan_number(cursor, number, error)) return false;
  if (!number.is(Kind::Integer) || number.integer_value() < 0 ||
      number.integer_value() > std::numeric_limits<std::uint32_t>::max()) {
    error = lexer_error_at(cursor.position, message);
    return false;
  }
  id = static_cast<std::uint32_t>(number.integer_value());
  return true;
}

}  // namespace

Part21Result<Part21Value> read_number(Part21Cursor& cursor) {
  Part21Value out;
  Part21Error error;
  if (!scan_number(cursor, out, error)) return quellon::fail(std::move(error));
  return out;
}

Part21Result<std::uint32_t> read_id(Part21Cursor& cursor, const char* message) {
  std::uint32_t id = 0;
  Part21Error error;
  if (!scan_id(cursor, message, id, error)) return quellon::fail(std::move(error));
  return id;
}

Part21Result<std::span<const Part21Value>> read_list(Part21Cursor& cursor, Part21Arena& arena) {
  return ListReader().read(cursor, arena);
}

// Text that isn't valid UTF-8 is stored with its bad bytes replaced, so a stored string can be
// taken as UTF-8.
Part21Value ListReader::repaired_string(Part21Arena& arena, std::string_view bytes) {
  if (quellon::utf8::valid(bytes)) return Part21Value::string(arena, bytes);
  decoded_.clear();
  quellon::utf8::append_replacing_invalid(decoded_, bytes);
  return Part21Value::string(arena, decoded_);
}

// A string after its opening apostrophe: two apostrophes stand for one, nothing else
// is an escape.
bool ListReader::read_string(Part21Cursor& cursor, Part21Arena& arena, Part21Value& out) {
  const std::string_view text = cursor.text;
  // cursor.position stays on the first byte of the content while p moves on, so a string with no
  // doubled apostrophe is taken straight from the text without filling raw_.
  std::size_t p = ++cursor.position;
  raw_.clear();
  bool doubled = false;
  for (;;) {
    const std::size_t quote = text.find('\'', p);
    if (quote == std::string_view::npos) {
      cursor.position = text.size();
      error_ = lexer_error_at(text.size(), "unterminated string");
      return false;
    }
    if (quote + 1 < text.size() && text[quote + 1] == '\'') {
      // Takes the piece with one of the two apostrophes: 'It''s' adds "It'" here and "s" at the
      // closing quote.
      raw_.append(text.substr(p, quote + 1 - p));
      doubled = true;
      p = quote + 2;
      continue;
    }
    std::string_view bytes = text.substr(cursor.position, quote - cursor.position);
    if (doubled) {
      raw_.append(text.substr(p, quote - p));
      bytes = raw_;
    }
    cursor.position = quote + 1;
    out = repaired_string(arena, bytes);
    return true;
  }
}

// The cursor must be on a character, which read makes sure of, as peek is called at once. A
// failure is left in error_.
bool ListReader::read_scalar(Part21Cursor& cursor, Part21Arena& arena, Part21Value& out) {
  const std::string_view text = cursor.text;
  const char c = cursor.peek();
  switch (c) {
    case '$':
      ++cursor.position;
      out = Part21Value::omitted();
      return true;
    case '*':
      ++cursor.position;
      out = Part21Value::derived();
      return true;
    case '#': {
      std::uint32_t id = 0;
      if (!scan_id(cursor, "bad reference", id, error_)) return false;
      out = Part21Value::ref(id);
      return true;
    }
    case '\'':
      return read_string(cursor, arena, out);
    case '"': {
      // A binary literal stays its hexadecimal text (checked as UTF-8 like a string).
      const std::size_t close = text.find('"', cursor.position + 1);
      if (close == std::string_view::npos) {
        cursor.position = text.size();
        error_ = lexer_error_at(text.size(), "unterminated string");
        return false;
      }
      const std::string_view bytes = text.substr(cursor.position + 1, close - cursor.position - 1);
      cursor.position = close + 1;
      out = repaired_string(arena, bytes);
      return true;
    }
    // Blanks are allowed inside the points, and the points aren't kept: .T. gives T. As '.' opens
    // an enumeration here, a real has to begin with a digit or a sign.
    case '.': {
      ++cursor.position;
      auto name = read_keyword(cursor);
      if (!name) {
        error_ = std::move(name).error();
        return false;
      }
      skip_blank(cursor);
      if (cursor.at_end() || cursor.peek() != '.') {
        error_ = lexer_error_at(cursor.position, expected('.'));
        return false;
      }
      ++cursor.position;
      out = Part21Value::enumeration(arena, *name);
      return true;
    }
    default:
      if (is_digit(c) || c == '+' || c == '-') return scan_number(cursor, out, error_);
      error_ = lexer_error_at(cursor.position, "expected a value");
      return false;
  }
}

// Lists and typed values are read without recursion: the items of every open list
// wait in `values_`, and closing a list replaces its items there by the list.
Part21Result<std::span<const Part21Value>> ListReader::read(Part21Cursor& cursor, Part21Arena& arena) {
  const std::string_view text = cursor.text;
  // A read that failed may have left items behind, so both stacks start empty.
  values_.clear();
  open_.clear();
  auto fail_at = [&](std::size_t position, std::string message) {
    cursor.position = position;
    return quellon::fail(lexer_error_at(position, std::move(message)));
  };
  // Opens the list whose '(' is at the position.
  auto open = [&](std::string_view typed_keyword, bool typed) -> bool {
    // Typed values open a level like lists, so both count towards kMaxDepth.
    if (open_.size() == kMaxDepth) return false;
    open_.push_back({values_.size(), typed_keyword, typed});
    ++cursor.position;
    return true;
  };
  static const std::string deep = fmt::format("lists nested deeper than {}", kMaxDepth);

  skip_blank(cursor);
  if (cursor.at_end() || cursor.peek() != '(') return fail_at(cursor.position, expected('('));
  open({}, false);
  bool just_opened = true;
  for (;;) {
    skip_blank(cursor);
    if (cursor.at_end()) return fail_at(text.size(), "expected a value");
    const char c = cursor.peek();
    // A ')' is accepted here only right after its '(': in (1,) just_opened is already false, so
    // the ')' reaches read_scalar and gives "expected a value".
    if (just_opened && c == ')') {
      // an empty list: closed below
    } else if (c == '(') {
      if (!open({}, false)) return fail_at(cursor.position, deep);
      just_opened = true;
      continue;
    } else if (is_letter(c)) {
      const std::size_t keyword_begin = cursor.position;
      while (cursor.position < text.size() && is_keyword_char(text[cursor.position])) ++cursor.position;
      const std::string_view keyword = text.substr(keyword_begin, cursor.position - keyword_begin);
      skip_blank(cursor);
      if (cursor.at_end() || cursor.peek() != '(') return fail_at(cursor.position, expected('('));
      if (!open(keyword, true)) return fail_at(cursor.position, deep);
      just_opened = true;
      continue;
    } else {
      // The reference into values_ stays good because read_scalar adds nothing to values_.
      Part21Value& value = values_.emplace_back();
      if (!read_scalar(cursor, arena, value)) return fail_at(error_.position, std::move(error_.message));
      skip_blank(cursor);
    }
    // After a value (or at the ')' of an empty list): a ',' or the ')' of the
    // innermost open list, which may close several lists in a row.
    just_opened = false;
    for (;;) {
      if (cursor.at_end()) return fail_at(text.size(), "expected ',' or ')'");
      if (cursor.peek() == ',') {
        ++cursor.position;
        break;
      }
      if (cursor.peek() != ')') return fail_at(cursor.position, "expected ',' or ')'");
      ++cursor.position;
      // In (1,(2,3)) the stack is 1, 2, 3 when the inner list closes, and its `first` is 1: 2 and
      // 3 go to the arena, the stack is cut back to one item and the list is pushed, giving two
      // items for the outer one.
      const Open list = open_.back();
      open_.pop_back();
      // A view into values_, so the items must be in the arena before the resize below.
      const std::span<const Part21Value> items(values_.data() + list.first, values_.size() - list.first);
      if (open_.empty()) {  // the items alone: the caller keeps their count
        if (items.empty()) return items;
        auto* kept = static_cast<Part21Value*>(arena.allocate(items.size_bytes()));
        std::memcpy(static_cast<void*>(kept), items.data(), items.size_bytes());
        return std::span<const Part21Value>(kept, items.size());
      }
      Part21Value closed;
      // A single parameter is held directly, so LENGTH_MEASURE(2.5) wraps a real; none or several
      // are put in a list first.
      if (list.typed && items.size() == 1) {
        closed = Part21Value::typed(arena, list.typed_keyword, items[0]);
      } else {
        closed = Part21Value::list(arena, items);
        if (list.typed) closed = Part21Value::typed(arena, list.typed_keyword, closed);
      }
      values_.resize(list.first);
      values_.push_back(closed);
      skip_blank(cursor);
    }
  }
}

}  // namespace part21
}  // namespace tessark
