/*
 * Reads parenthesised STEP parameter lists into values that own their contents, and gives checked
 * access to those contents. A value is a kind plus 64 bits: a number held inline, or the address
 * of a heap block, which copying clones and move assignment hands over. ListReader::read drives
 * the reading: it opens and closes lists and typed values itself and passes each other value to
 * read_scalar, which picks a reader by the first byte. The readers share one cursor, advance it
 * past what they consumed, and report failures with a byte offset. A ListReader reuses its buffers
 * from call to call, so it can serve only one read at a time.
 */
#include "geometry-kernel/step/part21.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "common/internal_error.hpp"
#include "common/utf8.hpp"

namespace tessark {

// ---- values -------------------------------------------------------------------
//
// Blocks: a text is its byte count followed by its bytes; a list its item count
// followed by the items; a typed value its inner value, then its keyword as a text.

namespace {

using Kind = Part21Value::Kind;

// The payload starts right after the count, so it is aligned only as a size_t; make_list asserts
// that this is enough for its items. Whoever holds the block must free it with plain ::operator
// delete, as release() does.
std::size_t* allocate_block(std::size_t payload_bytes) {
  return static_cast<std::size_t*>(::operator new(sizeof(std::size_t) + payload_bytes));
}

// A text block, or 0 for the empty text.
std::uint64_t make_text(std::string_view text) {
  // Zero stands for "no block" throughout: text_of and items_of turn it back into an empty view,
  // and release() has nothing to free.
  if (text.empty()) return 0;
  std::size_t* block = allocate_block(text.size());
  block[0] = text.size();
  std::memcpy(block + 1, text.data(), text.size());
  return reinterpret_cast<std::uint64_t>(block);
}

// The view points into the block, so it lasts only until the owning value is released or assigned
// to.
std::string_view text_of(std::uint64_t bits) {
  if (bits == 0) return {};
  const auto* block = reinterpret_cast<const std::size_t*>(bits);
  return {reinterpret_cast<const char*>(block + 1), block[0]};
}

std::span<Part21Value> items_of(std::uint64_t bits) {
  if (bits == 0) return {};
  auto* block = reinterpret_cast<std::size_t*>(bits);
  return {reinterpret_cast<Part21Value*>(block + 1), block[0]};
}

// A list block holding `count` values built by make(i), or 0 for none.
template <class Make>
std::uint64_t make_list(std::size_t count, Make&& make) {
  if (count == 0) return 0;
  static_assert(alignof(Part21Value) <= alignof(std::size_t));
  std::size_t* block = allocate_block(count * sizeof(Part21Value));
  block[0] = count;
  auto* items = reinterpret_cast<Part21Value*>(block + 1);
  // The block is raw memory, so each item is constructed in place; release() has to destroy the
  // items one by one before it frees the block.
  for (std::size_t i = 0; i < count; ++i) new (items + i) Part21Value(make(i));
  return reinterpret_cast<std::uint64_t>(block);
}

}  // namespace

// Unlike the text and list blocks this is a real object made with new, so it is freed with delete,
// which also destroys the inner value. The keyword is a separate block that the struct does not
// free by itself.
struct Part21Value::TypedBlock {
  Part21Value inner;
  std::uint64_t keyword;  // a text block
};

Part21Value Part21Value::ref(std::uint32_t id) { return {Kind::Ref, id}; }
// Negative numbers survive the round trip through the unsigned bits: -1 is stored as all ones and
// integer_value() casts it back to -1.
Part21Value Part21Value::integer(std::int64_t v) { return {Kind::Integer, static_cast<std::uint64_t>(v)}; }
Part21Value Part21Value::real(double v) {
  // The bits are copied, not converted: 1.0 is held as 0x3FF0000000000000. real_value() reverses
  // this, and operator== relies on it.
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return {Kind::Real, bits};
}
Part21Value Part21Value::string(std::string_view text) { return {Kind::String, make_text(text)}; }
Part21Value Part21Value::enumeration(std::string_view text) { return {Kind::Enum, make_text(text)}; }
Part21Value Part21Value::derived() { return {Kind::Derived, 0}; }

// The items are moved out, not copied, so the caller's span is left with emptied values that
// should only be destroyed or assigned to.
Part21Value Part21Value::list(std::span<Part21Value> items) {
  return {Kind::List, make_list(items.size(), [&](std::size_t i) { return std::move(items[i]); })};
}

Part21Value Part21Value::typed(std::string_view keyword, Part21Value inner) {
  const std::uint64_t text = make_text(keyword);
  auto* block = new TypedBlock{std::move(inner), text};
  return {Kind::Typed, reinterpret_cast<std::uint64_t>(block)};
}

// The copied bits are already right for numbers, references and the two markers. For the other
// kinds they still name the source's block, so the switch replaces them with a deep clone;
// otherwise both values would free the same block.
Part21Value::Part21Value(const Part21Value& other) : kind_(other.kind_), bits_(other.bits_) {
  switch (kind_) {
    case Kind::String:
    case Kind::Enum:
      bits_ = make_text(text_of(other.bits_));
      break;
    case Kind::List: {
      std::span<Part21Value> from = items_of(other.bits_);
      bits_ = make_list(from.size(), [&](std::size_t i) { return Part21Value(from[i]); });
      break;
    }
    case Kind::Typed: {
      const auto* from = reinterpret_cast<const TypedBlock*>(other.bits_);
      bits_ = reinterpret_cast<std::uint64_t>(new TypedBlock{from->inner, make_text(text_of(from->keyword))});
      break;
    }
    default:
      break;
  }
}

Part21Value& Part21Value::operator=(const Part21Value& other) {
  // The full copy exists before the old contents are released. If an allocation throws, this value
  // is unchanged, and the source may even lie inside this value, as in v = v.items()[0].
  if (this != &other) *this = Part21Value(other);
  return *this;
}

Part21Value& Part21Value::operator=(Part21Value&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    // The source keeps its kind but loses its block, so releasing it later frees nothing.
    bits_ = std::exchange(other.bits_, 0);
  }
  return *this;
}

// Frees the block; the depth of nested lists bounds the recursion (the reader keeps
// it at kMaxDepth).
void Part21Value::release() noexcept {
  // Covers empty texts and lists as well as the markers. A number that happens to be zero also
  // leaves here, which is harmless because it has no block.
  if (bits_ == 0) return;
  switch (kind_) {
    case Kind::String:
    case Kind::Enum:
      ::operator delete(reinterpret_cast<void*>(bits_));
      break;
    case Kind::List:
      // Destroying an item releases its own block, which is where the recursion into nested lists
      // happens.
      for (Part21Value& item : items_of(bits_)) item.~Part21Value();
      ::operator delete(reinterpret_cast<void*>(bits_));
      break;
    case Kind::Typed: {
      auto* block = reinterpret_cast<TypedBlock*>(bits_);
      // The keyword has to go first, since its address is read from the block that the next line
      // deletes.
      if (block->keyword != 0) ::operator delete(reinterpret_cast<void*>(block->keyword));
      delete block;
      break;
    }
    default:
      break;
  }
  bits_ = 0;
}

// Guards every payload accessor: without it, a number's bits could be taken for an address.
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
  // Enum and String share one layout, so both pass. Any other kind goes on to expect(), whose
  // error then names String as the kind asked for.
  if (kind_ != Kind::Enum) expect(Kind::String);
  return text_of(bits_);
}
std::span<const Part21Value> Part21Value::items() const {
  expect(Kind::List);
  return items_of(bits_);
}
std::string_view Part21Value::keyword() const {
  expect(Kind::Typed);
  return text_of(reinterpret_cast<const TypedBlock*>(bits_)->keyword);
}
const Part21Value& Part21Value::inner() const {
  expect(Kind::Typed);
  return reinterpret_cast<const TypedBlock*>(bits_)->inner;
}

std::optional<double> Part21Value::as_f64() const {
  // Walks down typed values in a loop, so nesting depth costs no stack. Integers beyond 2^53 are
  // rounded to a double: 9007199254740993 gives 9007199254740992.
  const Part21Value* v = this;
  while (v->kind_ == Kind::Typed) v = &v->inner();
  if (v->kind_ == Kind::Integer) return static_cast<double>(v->integer_value());
  if (v->kind_ == Kind::Real) return v->real_value();
  return std::nullopt;
}

bool operator==(const Part21Value& a, const Part21Value& b) {
  // Kinds are never converted for the comparison: the Integer 1 differs from the Real 1.0, and a
  // String differs from an Enum with the same text.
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
      // The four-iterator form also compares the lengths, so a list never equals its own prefix.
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

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_keyword_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

Part21Error error_at(std::size_t position, std::string message) { return {std::move(message), position}; }

std::string expected(char c) { return fmt::format("expected '{}'", c); }

// The number a text of the form [sign] digits [. digits] [E [sign] digits] (a digit on
// at least one side of the point) stands for, rounded to the nearest double; none for
// another form or a value beyond the doubles (one that rounds to an infinity). A value
// below the smallest subnormal reads as zero of its sign.
std::optional<double> parse_real(std::string_view t) {
  // The form is checked by hand first, because from_chars would stop at the first odd character
  // and the positions found here are needed again below. In "-12.5E3" the integer digits are 12,
  // the fraction digits 5 and the exponent 3.
  std::size_t i = 0;
  const bool negative = i < t.size() && t[i] == '-';
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t int_begin = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  const bool point = i < t.size() && t[i] == '.';
  if (point) {
    frac_begin = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    frac_end = i;
  }
  // Refuses ".", "-" and "E5". It also guarantees that the text is not empty, which the later read
  // of t[0] depends on.
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    const bool exp_negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t exp_begin = i;
    // Digits past the cap are still consumed, so the form check stays exact, but they no longer
    // count. The largest exponent kept is 9,999,999,999, far from overflowing 64 bits.
    for (; i < t.size() && is_digit(t[i]); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Anything left over makes the whole text invalid, as with "1.2.3" or "1E5E2".
  if (i != t.size()) return std::nullopt;

  // from_chars takes no '+', and a point right before the exponent gets a 0 after it
  // (most numbers need neither and are read in place).
  const bool plus = t[0] == '+';
  const bool bare_point = point && frac_begin == frac_end && frac_end < t.size();
  // Declared out here because `digits` may view it until from_chars has run.
  std::string buffer;
  std::string_view digits = t;
  if (plus || bare_point) {
    buffer.assign(t.substr(plus ? 1 : 0));
    // The place is counted from the end, so a dropped '+' does not shift it. For "+1.E5" the
    // buffer is "1.E5" and two characters follow the point, so the 0 goes in at 4 - 2 = 2 and
    // gives "1.0E5".
    if (bare_point) buffer.insert(buffer.size() - (t.size() - frac_end), "0");
    digits = buffer;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An out-of-range number still has its whole pattern matched, so it passes this test and is
  // sorted out by the error code below.
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the doubles or below them: the decimal exponent of the leading digit
    // tells which (an overflow needs it at 308 or more, an underflow at -324 or less).
    std::int64_t lead = exponent;
    // Finds the first non-zero digit and adds its place to the exponent. "1234.5E400" leads at 400
    // + 3 = 403 and is an overflow; "0.00012E-400" has three zeros after the point, leads at -400
    // - 4 = -404 and becomes zero.
    std::size_t k = int_begin;
    while (k < int_end && t[k] == '0') ++k;
    if (k < int_end) {
      lead += static_cast<std::int64_t>(int_end - k) - 1;
    } else {
      k = frac_begin;
      while (k < frac_end && t[k] == '0') ++k;
      lead -= static_cast<std::int64_t>(k - frac_begin) + 1;
    }
    if (lead > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_integer(std::string_view t) {
  // from_chars accepts '-' but not '+'. A value outside 64 bits gives none, which read_number
  // reports as a bad number rather than falling back to a Real.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t == "-") return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

void skip_blank(Part21Cursor& cursor) {
  const std::string_view text = cursor.text;
  std::size_t p = cursor.position;
  while (p < text.size()) {
    if (is_blank(text[p])) {
      ++p;
    } else if (text[p] == '/' && p + 1 < text.size() && text[p + 1] == '*') {
      const std::size_t close = text.find("*/", p + 2);
      p = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      break;
    }
  }
  cursor.position = p;
}

Part21Result<std::string> read_keyword(Part21Cursor& cursor) {
  skip_blank(cursor);
  const std::size_t begin = cursor.position;
  std::size_t p = begin;
  while (p < cursor.text.size() && is_keyword_char(cursor.text[p])) ++p;
  // The blanks stay skipped on failure, so the offset is that of the offending byte. A digit or
  // '_' may come first here, whereas ListReader::read takes a typed value's keyword only if it
  // starts with a letter.
  if (p == begin) return quellon::fail(error_at(begin, "expected a keyword"));
  cursor.position = p;
  return std::string(cursor.text.substr(begin, p - begin));
}

Part21Result<Part21Value> read_number(Part21Cursor& cursor) {
  const std::string_view text = cursor.text;
  const std::size_t begin = cursor.position;
  std::size_t p = begin;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
  // A point or an exponent letter anywhere in the run makes it a Real, so "1." and "1E2" are never
  // Integers, even though their values are whole.
  bool real = false;
  while (p < text.size()) {
    const char c = text[p];
    if (is_digit(c)) {
      ++p;
    } else if (c == '.' || c == 'E' || c == 'e') {
      real = true;
      // The run is taken greedily and judged as a whole afterwards: "1.2.3" is consumed entirely
      // and fails as one bad number. In "1-2" the run ends before the '-', which is left for the
      // caller.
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
    if (auto v = parse_real(number)) return Part21Value::real(*v);
  } else if (auto v = parse_integer(number)) {
    return Part21Value::integer(*v);
  }
  return quellon::fail(error_at(p, fmt::format("bad number {}", number)));
}

Part21Result<std::uint32_t> read_id(Part21Cursor& cursor, const char* message) {
  // The caller must have seen the '#' already; it is stepped over unchecked.
  ++cursor.position;  // '#'
  auto number = read_number(cursor);
  // A malformed run, as in "#1.2.3", or one beyond 64 bits keeps the "bad number" error. `message`
  // is for well-formed numbers of the wrong kind or range, such as "#1.0", "#-1" or "#4294967296".
  if (!number) return quellon::fail(std::move(number).error());
  if (!number->is(Kind::Integer) || number->integer_value() < 0 ||
      number->integer_value() > std::numeric_limits<std::uint32_t>::max())
    return quellon::fail(error_at(cursor.position, message));
  return static_cast<std::uint32_t>(number->integer_value());
}

// The reader and its buffers last for this one call; code that reads many lists should keep a
// ListReader and call read() on it.
Part21Result<std::vector<Part21Value>> read_list(Part21Cursor& cursor) { return ListReader().read(cursor); }

// A string after its opening apostrophe: two apostrophes stand for one, nothing else
// is an escape; the bytes are decoded as UTF-8 with U+FFFD for ill-formed parts.
Part21Result<Part21Value> ListReader::read_string(Part21Cursor& cursor) {
  const std::string_view text = cursor.text;
  // The cursor now marks the first byte of the contents and stays there until the closing
  // apostrophe is found, while p moves along from piece to piece.
  std::size_t p = ++cursor.position;
  raw_.clear();
  bool doubled = false;
  for (;;) {
    const std::size_t quote = text.find('\'', p);
    if (quote == std::string_view::npos) {
      cursor.position = text.size();
      return quellon::fail(error_at(text.size(), "unterminated string"));
    }
    if (quote + 1 < text.size() && text[quote + 1] == '\'') {
      // Appends the piece with the first apostrophe of the pair and skips the second. For 'it''s'
      // this puts "it'" in raw_, and the closing branch adds "s".
      raw_.append(text.substr(p, quote + 1 - p));
      doubled = true;
      p = quote + 2;
      continue;
    }
    // Without doubled apostrophes the contents are viewed directly in the file text, and raw_ is
    // not needed.
    std::string_view bytes = text.substr(cursor.position, quote - cursor.position);
    if (doubled) {
      raw_.append(text.substr(p, quote - p));
      bytes = raw_;
    }
    cursor.position = quote + 1;
    // The value copies the bytes into its own block, so raw_ and decoded_ are free for the next
    // string.
    if (quellon::utf8::valid(bytes)) return Part21Value::string(bytes);
    decoded_.clear();
    quellon::utf8::append_replacing_invalid(decoded_, bytes);
    return Part21Value::string(decoded_);
  }
}

// A value that is not a list: its kind follows from its first byte.
Part21Result<Part21Value> ListReader::read_scalar(Part21Cursor& cursor) {
  const std::string_view text = cursor.text;
  // The cursor must not be at the end of the text; read() checks that before it calls.
  const char c = cursor.peek();
  switch (c) {
    case '$':
      ++cursor.position;
      return Part21Value::omitted();
    case '*':
      ++cursor.position;
      return Part21Value::derived();
    case '#': {
      auto id = read_id(cursor, "bad reference");
      if (!id) return quellon::fail(std::move(id).error());
      return Part21Value::ref(*id);
    }
    case '\'':
      return read_string(cursor);
    case '"': {
      // A binary literal stays its hexadecimal text (checked as UTF-8 like a string).
      const std::size_t close = text.find('"', cursor.position + 1);
      if (close == std::string_view::npos) {
        cursor.position = text.size();
        return quellon::fail(error_at(text.size(), "unterminated string"));
      }
      const std::string_view bytes = text.substr(cursor.position + 1, close - cursor.position - 1);
      cursor.position = close + 1;
      // The result is an ordinary String value: "0FF" in quotes and '0FF' in apostrophes compare
      // equal afterwards.
      if (quellon::utf8::valid(bytes)) return Part21Value::string(bytes);
      decoded_.clear();
      quellon::utf8::append_replacing_invalid(decoded_, bytes);
      return Part21Value::string(decoded_);
    }
    case '.': {
      ++cursor.position;
      // Blanks and comments are allowed on both sides of the name, so ". T ." reads as the Enum T.
      auto name = read_keyword(cursor);
      if (!name) return quellon::fail(std::move(name).error());
      skip_blank(cursor);
      if (cursor.at_end() || cursor.peek() != '.') return quellon::fail(error_at(cursor.position, expected('.')));
      ++cursor.position;
      return Part21Value::enumeration(*name);
    }
    default:
      // A Real without a leading digit gets here only behind a sign: "-.5" is a number, while ".5"
      // goes to the '.' case and fails for want of a closing point.
      if (is_digit(c) || c == '+' || c == '-') return read_number(cursor);
      return quellon::fail(error_at(cursor.position, "expected a value"));
  }
}

// Lists and typed values are read without recursion: the items of every open list
// wait in `values_`, and closing a list replaces its items there by the list.
Part21Result<std::vector<Part21Value>> ListReader::read(Part21Cursor& cursor) {
  const std::string_view text = cursor.text;
  // A call that failed may have left lists open, so both stacks are emptied on entry.
  values_.clear();
  open_.clear();
  auto fail_at = [&](std::size_t position, std::string message) {
    cursor.position = position;
    values_.clear();
    return quellon::fail(error_at(position, std::move(message)));
  };
  // Opens the list whose '(' is at the position.
  auto open = [&](std::string_view typed_keyword, bool typed) -> bool {
    // The outermost list counts as one level. On refusal the cursor still stands at the '(', which
    // is the offset reported.
    if (open_.size() == kMaxDepth) return false;
    // The start is kept as an index because values_ may reallocate as it grows. The keyword is a
    // view of the file text, so it stays good until the list closes.
    open_.push_back({values_.size(), typed_keyword, typed});
    ++cursor.position;
    return true;
  };
  static const std::string deep = fmt::format("lists nested deeper than {}", kMaxDepth);

  skip_blank(cursor);
  if (cursor.at_end() || cursor.peek() != '(') return fail_at(cursor.position, expected('('));
  // Cannot be refused, since nothing is open yet.
  open({}, false);
  bool just_opened = true;
  for (;;) {
    skip_blank(cursor);
    if (cursor.at_end()) return fail_at(text.size(), "expected a value");
    const char c = cursor.peek();
    bool have_value = false;
    // A ')' counts only directly after '('. After a comma the flag is false, so "(1,)" reaches
    // read_scalar and fails with "expected a value".
    if (just_opened && c == ')') {
      have_value = true;  // an empty list: closed below
    } else if (c == '(') {
      if (!open({}, false)) return fail_at(cursor.position, deep);
      just_opened = true;
      continue;
    } else if (is_letter(c)) {
      // Only the keyword and the '(' are handled here; the arguments are read like any other list,
      // and the keyword is applied when that list closes.
      auto keyword_begin = cursor.position;
      while (cursor.position < text.size() && is_keyword_char(text[cursor.position])) ++cursor.position;
      const std::string_view keyword = text.substr(keyword_begin, cursor.position - keyword_begin);
      skip_blank(cursor);
      if (cursor.at_end() || cursor.peek() != '(') return fail_at(cursor.position, expected('('));
      if (!open(keyword, true)) return fail_at(cursor.position, deep);
      just_opened = true;
      continue;
    } else {
      auto value = read_scalar(cursor);
      if (!value) return fail_at(value.error().position, std::move(value).error().message);
      values_.push_back(std::move(*value));
    }
    // After a value (or at the ')' of an empty list): a ',' or the ')' of the
    // innermost open list, which may close several lists in a row.
    just_opened = false;
    if (!have_value) skip_blank(cursor);
    for (;;) {
      if (cursor.at_end()) return fail_at(text.size(), "expected ',' or ')'");
      if (cursor.peek() == ',') {
        ++cursor.position;
        break;
      }
      if (cursor.peek() != ')') return fail_at(cursor.position, "expected ',' or ')'");
      ++cursor.position;
      // Copied, because pop_back ends the life of the element.
      const Open list = open_.back();
      open_.pop_back();
      // For "(1,(2,3),$)", values_ holds 1, 2, 3 when the inner list closes; that list starts at
      // index 1, so its items are 2 and 3. They are then replaced by one List value, leaving 1 and
      // the list.
      const std::span<Part21Value> items(values_.data() + list.first, values_.size() - list.first);
      // The outermost list is returned as a plain vector, not wrapped in a value, with the cursor
      // just past its ')'. Whatever follows is left to the caller.
      if (open_.empty()) {
        std::vector<Part21Value> out(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        values_.clear();
        return out;
      }
      // A single argument becomes the inner value itself; none or several are wrapped in a List.
      // KEY(2.5) thus holds the Real 2.5 and KEY() an empty List, while KEY(1,2) and KEY((1,2))
      // give equal values.
      Part21Value closed = !list.typed           ? Part21Value::list(items)
                           : items.size() == 1   ? Part21Value::typed(list.typed_keyword, std::move(items[0]))
                                                 : Part21Value::typed(list.typed_keyword, Part21Value::list(items));
      // Must come after `closed` is built, since `items` points into values_.
      values_.resize(list.first);
      values_.push_back(std::move(closed));
      // The new value is itself an item of the list around it, so the loop goes on to look for
      // that list's ',' or ')'.
      skip_blank(cursor);
    }
  }
}

}  // namespace part21
}  // namespace tessark
