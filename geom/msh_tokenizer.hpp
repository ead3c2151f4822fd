#pragma once
// Line and token reader of the MSH reader. Tokens are handed out lazily from a
// buffer that holds the current token and at most one read chunk besides, so memory
// stays bounded by twice the longest token whatever the length of a line. Lines are
// UTF-8: every byte that is read or skipped is checked, and white space is Unicode
// white space.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quellon::msh::detail {

// Failures of the reader carry only the message; the path is put in front at the end.
template <class T>
using Parsed = Result<T, std::string>;
using Done = Result<void, std::string>;

// At most 64 bytes of `token` (cut at a character boundary), "..." when cut: bad
// tokens and markers are quoted this way in messages.
std::string quote(std::string_view token);

// One line, trimmed of white space, valid until the next read. A line longer than the
// limit passed to `next_line` comes back with `too_long` set and only its first
// `limit` bytes in `text`.
struct Line {
  std::string_view text;
  bool too_long = false;
};

class MshReader {
 public:
  explicit MshReader(std::FILE* f);
  ~MshReader();
  MshReader(const MshReader&) = delete;
  MshReader& operator=(const MshReader&) = delete;

  // Drops what is left of the current line and reads the next one; none at the end of
  // the file. Lines longer than `limit` after trimming come back with too_long set.
  Parsed<std::optional<Line>> next_line(std::size_t limit);

  // The next token, across line ends; the file ending first is an error. The view
  // stays valid until the next read.
  Parsed<std::string_view> next_token();
  // Passes over `n` tokens without keeping them.
  Done skip_tokens(std::uint64_t n);
  // Whether the current line holds another token.
  Parsed<bool> token_on_line();

  // The next token as a number; `what` names the field in the refusal of a token that
  // is not one ("{section}, line {n}: {what} ({range}) expected, not {token}").
  Parsed<std::uint64_t> next_usize(std::string_view what);
  Parsed<std::uint32_t> next_u32(std::string_view what);
  Parsed<std::uint8_t> next_u8(std::string_view what);
  Parsed<std::int64_t> next_i64(std::string_view what);
  Parsed<double> next_f64(std::string_view what);

  // The section the following reads belong to, for the refusals.
  void enter(std::string_view section) { section_ = section; }
  const std::string& section() const { return section_; }
  // The 1-based number of the line the read position is on.
  std::uint64_t line() const { return line_feeds_ + 1; }

  // Reads lines until one equals `marker` after trimming.
  Done skip_to(std::string_view marker);
  // The same; returns how many lines with a token it passed over, not counting the
  // rest of the current line.
  Parsed<std::uint64_t> count_lines_to(std::string_view marker);
  // Passes over one token; false when it is `marker`.
  Parsed<bool> skip_token_unless(std::string_view marker);
  // The token of the last refusal of a next_* call.
  const std::string& refused_token() const { return refused_token_; }

  // Closes the file early (the destructor closes it otherwise).
  void close();

 private:
  template <class T>
  Parsed<T> next_integer(std::string_view what);
  // The refusal of `token` where `what` of `range` is expected.
  std::string not_a(std::string_view what, std::string_view range, std::string_view token);
  // Moves the bytes from `keep` on to the front of the buffer (growing it only when
  // they fill it) and reads more; `keep` and the read position follow the move.
  // False at the end of the file.
  Parsed<bool> more(std::size_t& keep);
  // The code point at the read position: its value and length; an error for a byte
  // sequence that is not UTF-8.
  Parsed<std::pair<char32_t, std::size_t>> code_point(std::size_t& keep);
  // Passes over white space, across line ends when `cross_lines`; stops at a token
  // byte, before a line feed (when not crossing) or at the end of the file.
  Done skip_space(bool cross_lines);
  // Passes over ASCII white space and line feeds from `i` within the buffer; returns
  // the new read position.
  std::size_t skip_ascii_space(std::size_t i);
  // Scans the token at the read position; keeps its bytes when `keep_bytes`.
  Parsed<std::string_view> scan_token(bool keep_bytes);
  Done skip_rest_of_line();
  // Passes over an ASCII token that ends inside the buffer, in place, and returns it;
  // none (nothing passed but white space) for any other.
  std::optional<std::string_view> pass_ascii_token();
  bool at_end() const { return pos_ == end_ && eof_; }

  std::FILE* file_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool line_started_ = false;  // bytes of the current line have been read
  std::uint64_t line_feeds_ = 0;  // passed so far
  std::string section_;
  std::string refused_token_;
  std::string line_;
};

}  // namespace quellon::msh::detail
