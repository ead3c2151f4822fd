/*
 * Turns the bytes of an open file into tokens, numbers and trimmed lines while checking that they
 * are UTF-8. Reads share one buffer: pos_ is the read position, end_ the end of the loaded bytes,
 * and more() slides or grows the buffer when they run out, so views into it last until the next
 * read. ASCII text is handled in place; multi-byte characters and tokens cut by the buffer's end
 * go through code_point() and scan_token(). Token and line calls can be mixed, because
 * line_started_ tells next_line() whether a partly read line must be dropped first.
 */
#include "geom/msh_tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/cancel.hpp"
#include "common/os_error.hpp"
#include "common/text_parse.hpp"
#include "common/utf8.hpp"

namespace quellon::msh::detail {
namespace {

// Bytes asked of the file per read.
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kQuoteBytes = 64;

// Byte classes: ASCII token byte, ASCII white space other than the line feed, the
// line feed, and bytes of multi-byte sequences (decoded on the slow path).
enum : std::uint8_t { kToken = 0, kSpace = 1, kLineFeed = 2, kHigh = 3 };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> c{};
  for (int b = 0; b < 256; ++b) {
    // The line feed lies inside the range 0x09 to 0x0D, so it has to be tested before the white
    // space range.
    if (b >= 0x80) c[b] = kHigh;
    else if (b == '\n') c[b] = kLineFeed;
    else if (b == ' ' || (b >= 0x09 && b <= 0x0D)) c[b] = kSpace;
    else c[b] = kToken;
  }
  return c;
}
constexpr std::array<std::uint8_t, 256> kClass = make_classes();

// Plain char may be signed; without the cast a byte from 0x80 up could index before the table.
std::uint8_t class_of(char b) { return kClass[static_cast<unsigned char>(b)]; }

const std::string kBadUtf8 = "stream did not contain valid UTF-8";

}  // namespace

std::string quote(std::string_view token) {
  if (token.size() <= kQuoteBytes) return std::string(token);
  // The token is longer than n here, so token[n] can be read. With a three-byte character at bytes
  // 63 to 65, n goes from 64 to 63 and the whole character is left out.
  std::size_t n = kQuoteBytes;
  // Back up over continuation bytes so that no character is cut in two.
  while (n > 0 && (static_cast<unsigned char>(token[n]) & 0xC0) == 0x80) --n;
  return std::string(token.substr(0, n)) + "...";
}

// Takes ownership of `f`, which must be open and not yet read from: setvbuf has to come before any
// other operation on the stream.
MshReader::MshReader(std::FILE* f) : file_(f), buf_(kChunk) {
  // Reads go straight to the descriptor: the buffer here is the only one.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

MshReader::~MshReader() { close(); }

void MshReader::close() {
  if (file_) std::fclose(file_);
  // Cleared so that the destructor does not close the file a second time after an early close().
  file_ = nullptr;
}

// Callers pass the first byte they still need, at or before pos_, and must take indices and
// pointers into the buffer afresh afterwards. At the end of the file nothing moves.
Parsed<bool> MshReader::more(std::size_t& keep) {
  if (eof_) return false;
  if (keep > 0) {
    std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
    pos_ -= keep;
    end_ -= keep;
    keep = 0;
  }
  // Leaves room for at least one chunk. Keeping 100 bytes of a 65536-byte buffer leaves 65436
  // free, so the buffer doubles to 131072.
  if (buf_.size() - end_ < kChunk) buf_.resize(std::max(buf_.size() * 2, end_ + kChunk));
  const std::size_t got = std::fread(buf_.data() + end_, 1, buf_.size() - end_, file_);
  // fread comes back short on an error or at the end of the file. Bytes that arrive with the end
  // still count, so true can be returned with eof_ already set.
  if (got < buf_.size() - end_) {
    if (std::ferror(file_)) return fail(os_error_text(errno ? errno : EIO));
    eof_ = true;
  }
  end_ += got;
  return got > 0;
}

Parsed<std::pair<char32_t, std::size_t>> MshReader::code_point(std::size_t& keep) {
  // Four bytes are the longest sequence. Near the end of the file fewer may remain, and the length
  // check below then refuses a sequence that is cut off.
  while (end_ - pos_ < 4 && !eof_) {
    QUELLON_TRY(got, more(keep));
    if (!got) break;
  }
  const auto c = static_cast<unsigned char>(buf_[pos_]);
  std::size_t len;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
  else return fail(kBadUtf8);
  if (end_ - pos_ < len) return fail(kBadUtf8);
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(buf_[pos_ + k]) & 0xC0) != 0x80) return fail(kBadUtf8);
  std::size_t decoded;
  const char32_t cp = utf8::decode(std::string_view(buf_.data() + pos_, len), 0, decoded);
  // The minimum refuses overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. Surrogates, such as ED A0 80, and values past 0x10FFFF, such as F4 90 80 80, are
  // refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(kBadUtf8);
  return std::pair{cp, len};
}

std::size_t MshReader::skip_ascii_space(std::size_t i) {
  const char* b = buf_.data();
  for (; i < end_; ++i) {
    const std::uint8_t c = class_of(b[i]);
    if (c == kSpace) line_started_ = true;
    else if (c == kLineFeed) line_started_ = false, ++line_feeds_;
    else break;
  }
  pos_ = i;
  return i;
}

// Reaching the end of the file is a success here, so callers test at_end() before they look at
// buf_[pos_].
Done MshReader::skip_space(bool cross_lines) {
  for (;;) {
    if (pos_ == end_) {
      std::size_t keep = pos_;
      QUELLON_TRY(got, more(keep));
      if (!got) return {};
    }
    switch (class_of(buf_[pos_])) {
      case kSpace: ++pos_; line_started_ = true; break;
      case kLineFeed:
        if (!cross_lines) return {};
        ++pos_;
        ++line_feeds_;
        line_started_ = false;
        break;
      case kToken: return {};
      default: {
        std::size_t keep = pos_;
        QUELLON_TRY(cp, code_point(keep));
        if (!utf8::is_whitespace(cp.first)) return {};
        pos_ += cp.second;
        line_started_ = true;
      }
    }
  }
}

Parsed<std::string_view> MshReader::scan_token(bool keep_bytes) {
  std::size_t start = pos_;
  line_started_ = true;
  for (;;) {
    const char* b = buf_.data();
    while (pos_ < end_ && class_of(b[pos_]) == kToken) ++pos_;
    if (pos_ < end_) {
      if (class_of(b[pos_]) != kHigh) break;
      // When the bytes are kept, the token's start is what must survive a move of the buffer;
      // otherwise the part already scanned may be dropped, which keeps a long skipped token from
      // growing the buffer. The view returned then covers just the tail.
      std::size_t keep = keep_bytes ? start : pos_;
      QUELLON_TRY(cp, code_point(keep));
      start = keep_bytes ? keep : pos_;
      if (utf8::is_whitespace(cp.first)) break;
      pos_ += cp.second;
      continue;
    }
    std::size_t keep = keep_bytes ? start : pos_;
    QUELLON_TRY(got, more(keep));
    start = keep_bytes ? keep : pos_;
    if (!got) break;
  }
  return std::string_view(buf_.data() + start, pos_ - start);
}

Parsed<std::string_view> MshReader::next_token() {
  QUELLON_TRY_STATUS(skip_space(true));
  if (at_end()) return fail(std::string("the file ends inside a section"));
  return scan_token(true);
}

std::optional<std::string_view> MshReader::pass_ascii_token() {
  const char* b = buf_.data();
  const std::size_t start = skip_ascii_space(pos_);
  std::size_t j = start;
  while (j < end_ && class_of(b[j]) == kToken) ++j;
  // A token touching the buffer's end may go on in the next chunk, and a high byte may be a letter
  // or white space. Both are left to the slow path, with pos_ still at the token's start.
  if (j == start || j == end_ || class_of(b[j]) == kHigh) return std::nullopt;
  pos_ = j;
  line_started_ = true;
  return std::string_view(b + start, j - start);
}

Done MshReader::skip_tokens(std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (pass_ascii_token()) continue;
    QUELLON_TRY_STATUS(skip_space(true));
    if (at_end()) return fail(std::string("the file ends inside a section"));
    QUELLON_TRY_STATUS(scan_token(false));
  }
  return {};
}

Parsed<bool> MshReader::token_on_line() {
  QUELLON_TRY_STATUS(skip_space(false));
  return !at_end() && class_of(buf_[pos_]) != kLineFeed;
}

Done MshReader::skip_rest_of_line() {
  for (;;) {
    if (pos_ == end_) {
      std::size_t keep = pos_;
      QUELLON_TRY(got, more(keep));
      if (!got) break;
    }
    // Token and space bytes have the classes below kLineFeed, so this scan depends on the order of
    // the enum values.
    const char* b = buf_.data();
    while (pos_ < end_ && class_of(b[pos_]) < kLineFeed) ++pos_;
    if (pos_ == end_) continue;
    if (class_of(b[pos_]) == kLineFeed) {
      ++pos_;
      ++line_feeds_;
      break;
    }
    // Skipped text is decoded as well, so invalid UTF-8 in the rest of a line is an error.
    std::size_t keep = pos_;
    QUELLON_TRY(cp, code_point(keep));
    pos_ += cp.second;
  }
  line_started_ = false;
  return {};
}

Parsed<std::optional<Line>> MshReader::next_line(std::size_t limit) {
  if (line_started_) QUELLON_TRY_STATUS(skip_rest_of_line());
  if (pos_ == end_) {
    std::size_t keep = pos_;
    QUELLON_TRY(got, more(keep));
    if (!got) return std::optional<Line>{};
  }
  // Bytes from the first non-white character on are counted; the first `limit` of them
  // are kept, and the trimmed length is where the last non-white character ends.
  line_.clear();
  bool started = false;
  std::size_t length = 0, trimmed = 0;
  // Leading white space is dropped; later white space is stored but moves `trimmed` only once a
  // non-white character follows. With limit 4, "ab  " stores four bytes and gives "ab", while
  // "abcde" stores "abcd" with trimmed 5 and is too long.
  auto take = [&](const char* p, std::size_t n, bool white) {
    if (!white) started = true;
    if (!started) return;
    if (length < limit) line_.append(p, std::min(n, limit - length));
    length += n;
    if (!white) trimmed = length;
  };
  for (;;) {
    if (pos_ == end_) {
      std::size_t keep = pos_;
      QUELLON_TRY(got, more(keep));
      if (!got) break;
    }
    const char c = buf_[pos_];
    const std::uint8_t cls = class_of(c);
    if (cls == kLineFeed) {
      ++pos_;
      ++line_feeds_;
      break;
    }
    if (cls != kHigh) {
      take(&c, 1, cls == kSpace);
      ++pos_;
      continue;
    }
    std::size_t keep = pos_;
    QUELLON_TRY(cp, code_point(keep));
    // The address is taken after code_point(), which may have moved the buffer.
    take(buf_.data() + pos_, cp.second, utf8::is_whitespace(cp.first));
    pos_ += cp.second;
  }
  line_started_ = false;
  Line line;
  line.too_long = trimmed > limit;
  line.text = line.too_long ? std::string_view(line_) : std::string_view(line_).substr(0, trimmed);
  return std::optional<Line>(line);
}

Done MshReader::skip_to(std::string_view marker) {
  QUELLON_TRY_STATUS(count_lines_to(marker));
  return {};
}

Parsed<std::uint64_t> MshReader::count_lines_to(std::string_view marker) {
  std::uint64_t lines = 0, passed = 0;
  for (;;) {
    // The marker's own length is limit enough: a longer line cannot equal it, and no more of the
    // line is stored.
    QUELLON_TRY(line, next_line(marker.size()));
    if (!line) return fail(fmt::format("no {}", quote(marker)));
    if (!line->too_long && line->text == marker) return lines;
    // Blank lines are not counted; a line that is too long has text and counts as one.
    lines += line->too_long || !line->text.empty();
    if ((++passed & 0xFFFF) == 0) cancel::check();
  }
}

Parsed<bool> MshReader::skip_token_unless(std::string_view marker) {
  if (const auto t = pass_ascii_token()) return *t != marker;
  QUELLON_TRY(t, next_token());
  return t != marker;
}

std::string MshReader::not_a(std::string_view what, std::string_view range, std::string_view token) {
  refused_token_ = quote(token);
  // scan_token() stops before the line feed, so line() is still the line of the refused token.
  return fmt::format("{}, line {}: {} ({}) expected, not {}", section_.empty() ? "before any section" : section_,
                     line(), what, range, quote(token));
}

template <class T>
Parsed<T> MshReader::next_integer(std::string_view what) {
  if constexpr (std::is_unsigned_v<T>) {
    // Plain decimal digits after ASCII white space, ending inside the buffer: parsed in
    // place. Anything else (a sign, another character, a token cut by the buffer's
    // end, more than 19 digits) goes the general way below from the same position.
    const char* b = buf_.data();
    std::size_t i = skip_ascii_space(pos_);
    std::size_t j = i;
    std::uint64_t v = 0;
    while (j < end_ && j - i < 19 && static_cast<unsigned>(b[j] - '0') < 10) v = v * 10 + static_cast<unsigned>(b[j++] - '0');
    // Nineteen digits stay below 2^64, so v cannot wrap; a twentieth is a token byte and fails
    // this test. So does "12a", and for next_u8 a value such as 256. Only white space has been
    // passed by then, so next_token() below sees the whole token.
    if (j > i && j < end_ && class_of(b[j]) != kToken && class_of(b[j]) != kHigh &&
        v <= std::numeric_limits<T>::max()) {
      pos_ = j;
      line_started_ = true;
      return static_cast<T>(v);
    }
  }
  QUELLON_TRY(t, next_token());
  auto v = text::parse_integer<T>(t);
  if (v) return *v;
  // The range is worded by type: signed types get none, 64-bit unsigned ones just the lower bound,
  // and narrower ones both, such as 0 to 255 for next_u8.
  if constexpr (std::is_signed_v<T>) return fail(not_a(what, "a whole number", t));
  else if constexpr (sizeof(T) == 8) return fail(not_a(what, "a whole number from 0", t));
  else return fail(not_a(what, fmt::format("a whole number from 0 to {}", std::numeric_limits<T>::max()), t));
}

Parsed<std::uint64_t> MshReader::next_usize(std::string_view what) { return next_integer<std::uint64_t>(what); }
Parsed<std::uint32_t> MshReader::next_u32(std::string_view what) { return next_integer<std::uint32_t>(what); }
Parsed<std::uint8_t> MshReader::next_u8(std::string_view what) { return next_integer<std::uint8_t>(what); }
Parsed<std::int64_t> MshReader::next_i64(std::string_view what) { return next_integer<std::int64_t>(what); }

Parsed<double> MshReader::next_f64(std::string_view what) {
  QUELLON_TRY(t, next_token());
  auto v = text::parse_f64(t);
  if (!v) return fail(not_a(what, "a decimal number", t));
  return *v;
}

}  // namespace quellon::msh::detail
