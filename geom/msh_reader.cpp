#include "geom/msh_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/os_error.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "geom/msh_volume.hpp"

namespace quellon::msh {
namespace {

// Internal failures carry only the message; the path is put in front at the end.
template <class T>
using Parsed = Result<T, std::string>;
using Done = Result<void, std::string>;

// An optional "+" (or, for signed types, "-") and decimal digits that fit T.
template <class T>
std::optional<T> parse_integer(std::string_view t) {
  bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || (plus && t[0] == '-')) return std::nullopt;
  T v{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// For a well-formed decimal text beyond the double range: whether its magnitude is at
// least 1 (so it overflows) rather than below 1 (so it underflows). Decided from the
// place of the first nonzero mantissa digit and the exponent, since either alone can
// mislead ("1000...0e-10" overflows, "0.000...01" without exponent underflows).
bool at_least_one(std::string_view t) {
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::int64_t lead = -1;  // decimal exponent of the first nonzero digit
  bool found = false;
  for (std::size_t i = 0; i < mantissa.size() && !found; ++i) {
    if (mantissa[i] < '1' || mantissa[i] > '9') continue;
    found = true;
    lead = i < point ? static_cast<std::int64_t>(point - i - 1) : -static_cast<std::int64_t>(i - point);
  }
  if (!found) return false;
  std::int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    const bool negative = !x.empty() && x[0] == '-';
    if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
    // Saturate: any exponent beyond a billion decides the side on its own.
    for (char ch : x) exp = std::min<std::int64_t>(exp * 10 + (ch - '0'), 1'000'000'000);
    if (negative) exp = -exp;
  }
  return lead + exp >= 0;
}

std::optional<double> parse_double(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  // from_chars also takes "nan(...)"; the decimal grammar here does not.
  if (t.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size()) {
    // Correctly rounded overflow and underflow: infinity or zero with the sign.
    v = at_least_one(t) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Buffered line and token reader over one open file.
class MshReader {
 public:
  explicit MshReader(std::FILE* f) : file_(f) {}
  ~MshReader() {
    if (file_) std::fclose(file_);
  }
  MshReader(const MshReader&) = delete;
  MshReader& operator=(const MshReader&) = delete;

  // Drops pending tokens and reads the next line; none at the end of the file.
  Parsed<std::optional<std::string_view>> next_line() {
    tokens_.clear();
    next_token_ = 0;
    line_.clear();
    bool got_any = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) break;
        len_ = std::fread(buf_, 1, sizeof buf_, file_);
        pos_ = 0;
        if (len_ < sizeof buf_) {
          if (std::ferror(file_)) return fail(os_error_text(errno ? errno : EIO));
          eof_ = true;
        }
        if (len_ == 0) break;
      }
      got_any = true;
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        std::size_t n = static_cast<const char*>(nl) - start;
        line_.append(start, n);
        pos_ += n + 1;
        break;
      }
      line_.append(start, len_ - pos_);
      pos_ = len_;
    }
    if (!got_any) return std::optional<std::string_view>{};
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (!utf8::valid(line_)) return fail(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string_view>(line_);
  }

  bool tokens_pending() const { return next_token_ < tokens_.size(); }

  Parsed<std::string_view> next_token() {
    while (!tokens_pending()) {
      auto line = next_line();
      if (!line) return fail(std::move(line).error());
      if (!*line) return fail(std::string("the file ends inside a section"));
      std::string_view lv = **line;
      utf8::split_whitespace(lv, [&](std::size_t b, std::size_t e) { tokens_.push_back(lv.substr(b, e - b)); });
    }
    return tokens_[next_token_++];
  }

  template <class T>
  Parsed<T> next_integer() {
    auto t = next_token();
    if (!t) return fail(std::move(t).error());
    auto v = parse_integer<T>(*t);
    if (!v) return fail(fmt::format("{} is not a number here", *t));
    return *v;
  }
  Parsed<std::uint64_t> next_usize() { return next_integer<std::uint64_t>(); }
  Parsed<std::uint32_t> next_u32() { return next_integer<std::uint32_t>(); }
  Parsed<std::uint8_t> next_u8() { return next_integer<std::uint8_t>(); }
  Parsed<std::int64_t> next_i64() { return next_integer<std::int64_t>(); }
  Parsed<double> next_f64() {
    auto t = next_token();
    if (!t) return fail(std::move(t).error());
    auto v = parse_double(*t);
    if (!v) return fail(fmt::format("{} is not a number here", *t));
    return *v;
  }

  Done skip_tokens(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      auto t = next_token();
      if (!t) return fail(std::move(t).error());
    }
    return {};
  }

  // Reads lines until one equals `marker` after trimming.
  Done skip_to(std::string_view marker) {
    for (;;) {
      auto line = next_line();
      if (!line) return fail(std::move(line).error());
      if (!*line) return fail(fmt::format("no {}", marker));
      if (utf8::trim_whitespace(**line) == marker) return {};
    }
  }

 private:
  std::FILE* file_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  std::string line_;
  std::vector<std::string_view> tokens_;
  std::size_t next_token_ = 0;
};


// Nodes and dimension of a kept element type; none for other types.
struct ElementShape {
  std::uint64_t nodes;
  std::uint8_t dim;
};
std::optional<ElementShape> element_shape(std::uint32_t type) {
  switch (type) {
    case kElementLine: return ElementShape{2, 1};
    case kElementTriangle: return ElementShape{3, 2};
    case kElementTet: return ElementShape{4, 3};
    case kElementPoint: return ElementShape{1, 0};
    default: return std::nullopt;
  }
}

std::string unread_type(std::uint32_t type) {
  return fmt::format("element type {} is not read (points, lines, triangles, tets)", type);
}

bool version_readable(double v) { return v == 2.2 || (v >= 4.1 && v < 4.2); }

class MshParser {
 public:
  explicit MshParser(std::FILE* f) : rd_(f) {}

  Parsed<MshFile> run() {
    for (;;) {
      QUELLON_TRY(line, rd_.next_line());
      if (!line) break;
      std::string_view t = utf8::trim_whitespace(*line);
      if (t == "$MeshFormat") QUELLON_TRY_STATUS(mesh_format());
      else if (t == "$PhysicalNames") QUELLON_TRY_STATUS(physical_names());
      else if (t == "$Entities") QUELLON_TRY_STATUS(entities());
      else if (t == "$Nodes") QUELLON_TRY_STATUS(version_ < 4.0 ? nodes_22() : nodes_41());
      else if (t == "$Elements") QUELLON_TRY_STATUS(version_ < 4.0 ? elements_22() : elements_41());
      else if (t.substr(0, 1) == "$" && t.substr(0, 4) != "$End")
        QUELLON_TRY_STATUS(rd_.skip_to(fmt::format("$End{}", t.substr(1))));
    }
    if (version_ == 0.0) return fail(std::string("no $MeshFormat: not an MSH file"));
    if (version_ == 2.2) out_.entities = std::move(entities_22_);
    return std::move(out_);
  }

 private:
  Done mesh_format() {
    QUELLON_TRY(version, rd_.next_f64());
    QUELLON_TRY(file_type, rd_.next_u32());
    if (file_type != 0) return fail(std::string("binary MSH files are not read; save as ASCII"));
    // 4.0 lays out nodes and elements differently from 4.1; reading it with the 4.1
    // layout would misplace data, so it is refused like any other version.
    if (!version_readable(version))
      return fail(fmt::format("MSH version {} is not read (2.2 or 4.1)", text::plain(version)));
    version_ = version;
    return rd_.skip_to("$EndMeshFormat");
  }

  Done physical_names() {
    QUELLON_TRY(count, rd_.next_usize());
    for (std::uint64_t i = 0; i < count; ++i) {
      QUELLON_TRY(dim, rd_.next_u8());
      QUELLON_TRY(tag, rd_.next_u32());
      QUELLON_TRY(first, rd_.next_token());
      std::string name(first);
      while (!(name.size() >= 2 && name.back() == '"') && rd_.tokens_pending()) {
        QUELLON_TRY(more, rd_.next_token());
        name += ' ';
        name += more;
      }
      std::size_t b = name.find_first_not_of('"');
      name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of('"') - b + 1);
      out_.physical_names[{dim, tag}] = std::move(name);
    }
    return rd_.skip_to("$EndPhysicalNames");
  }

  Done entities() {
    std::uint64_t counts[4];
    for (auto& c : counts) {
      QUELLON_TRY(n, rd_.next_usize());
      c = n;
    }
    for (std::uint8_t dim = 0; dim < 4; ++dim) {
      for (std::uint64_t i = 0; i < counts[dim]; ++i) {
        QUELLON_TRY(tag, rd_.next_u32());
        QUELLON_TRY_STATUS(rd_.skip_tokens(dim == 0 ? 3 : 6));
        QUELLON_TRY(nphys, rd_.next_usize());
        std::vector<std::uint32_t> phys;
        for (std::uint64_t k = 0; k < nphys; ++k) {
          QUELLON_TRY(p, rd_.next_i64());
          phys.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(p)));
        }
        if (dim > 0) {
          QUELLON_TRY(nbound, rd_.next_usize());
          QUELLON_TRY_STATUS(rd_.skip_tokens(nbound));
        }
        out_.entities[{dim, tag}] = std::move(phys);
      }
    }
    return rd_.skip_to("$EndEntities");
  }

  Done push_node(std::uint64_t tag, std::uint8_t dim, std::uint32_t entity) {
    MshNode n;
    n.tag = tag;
    for (double& x : n.position) {
      QUELLON_TRY(v, rd_.next_f64());
      x = v;
    }
    if (!std::isfinite(n.position[0]) || !std::isfinite(n.position[1]) ||
        !std::isfinite(n.position[2]))
      return fail(fmt::format("node {} has a coordinate that is not a finite number", tag));
    n.entity_dim = dim;
    n.entity_tag = entity;
    out_.nodes.push_back(n);
    return {};
  }

  Done nodes_22() {
    QUELLON_TRY(count, rd_.next_usize());
    for (std::uint64_t i = 0; i < count; ++i) {
      QUELLON_TRY(tag, rd_.next_usize());
      QUELLON_TRY_STATUS(push_node(tag, 3, 0));
    }
    return rd_.skip_to("$EndNodes");
  }

  Done nodes_41() {
    QUELLON_TRY(blocks, rd_.next_usize());
    QUELLON_TRY(total, rd_.next_usize());
    (void)total;
    QUELLON_TRY_STATUS(rd_.skip_tokens(2));
    std::vector<std::uint64_t> tags;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      QUELLON_TRY(dim, rd_.next_u8());
      QUELLON_TRY(entity, rd_.next_u32());
      QUELLON_TRY(parametric, rd_.next_u32());
      QUELLON_TRY(n, rd_.next_usize());
      tags.clear();
      for (std::uint64_t i = 0; i < n; ++i) {
        QUELLON_TRY(tag, rd_.next_usize());
        tags.push_back(tag);
      }
      for (std::uint64_t tag : tags) {
        QUELLON_TRY_STATUS(push_node(tag, dim, entity));
        if (parametric != 0) QUELLON_TRY_STATUS(rd_.skip_tokens(dim));
      }
    }
    return rd_.skip_to("$EndNodes");
  }

  Done read_node_tags(MshElement& e, std::uint64_t n) {
    for (std::uint64_t k = 0; k < n; ++k) {
      QUELLON_TRY(tag, rd_.next_usize());
      e.node_tags.push_back(tag);
    }
    return {};
  }

  Done elements_22() {
    QUELLON_TRY(count, rd_.next_usize());
    std::vector<std::uint32_t> tags;
    for (std::uint64_t i = 0; i < count; ++i) {
      QUELLON_TRY_STATUS(rd_.skip_tokens(1));
      QUELLON_TRY(type, rd_.next_u32());
      QUELLON_TRY(ntags, rd_.next_usize());
      tags.clear();
      for (std::uint64_t k = 0; k < ntags; ++k) {
        QUELLON_TRY(t, rd_.next_u32());
        tags.push_back(t);
      }
      auto shape = element_shape(type);
      if (!shape) return fail(unread_type(type));
      MshElement e;
      e.element_type = type;
      e.entity_dim = shape->dim;
      e.entity_tag = tags.size() >= 2 ? tags[1] : 0;
      QUELLON_TRY_STATUS(read_node_tags(e, shape->nodes));
      if (!tags.empty()) {
        auto& phys = entities_22_[{e.entity_dim, e.entity_tag}];
        if (tags[0] != 0 && std::find(phys.begin(), phys.end(), tags[0]) == phys.end())
          phys.push_back(tags[0]);
      }
      out_.elements.push_back(std::move(e));
    }
    return rd_.skip_to("$EndElements");
  }

  Done elements_41() {
    QUELLON_TRY(blocks, rd_.next_usize());
    QUELLON_TRY_STATUS(rd_.skip_tokens(3));
    for (std::uint64_t b = 0; b < blocks; ++b) {
      QUELLON_TRY(dim, rd_.next_u8());
      QUELLON_TRY(entity, rd_.next_u32());
      QUELLON_TRY(type, rd_.next_u32());
      QUELLON_TRY(n, rd_.next_usize());
      auto shape = element_shape(type);
      if (!shape) return fail(unread_type(type));
      for (std::uint64_t i = 0; i < n; ++i) {
        QUELLON_TRY_STATUS(rd_.skip_tokens(1));
        MshElement e;
        e.element_type = type;
        e.entity_dim = dim;
        e.entity_tag = entity;
        QUELLON_TRY_STATUS(read_node_tags(e, shape->nodes));
        out_.elements.push_back(std::move(e));
      }
    }
    return rd_.skip_to("$EndElements");
  }

  MshReader rd_;
  MshFile out_;
  double version_ = 0.0;
  std::map<DimTag, std::vector<std::uint32_t>> entities_22_;
};

}  // namespace

Result<MshFile> read_msh_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(Error::value(fmt::format("{}: {}", path, os_error_text(errno))));
  MshParser parser(f);
  auto r = parser.run();
  if (!r) return fail(Error::value(fmt::format("{}: {}", path, std::move(r).error())));
  return std::move(r).value();
}

Result<tessark::VolumeMesh> read_msh(const std::string& path) {
  auto file = read_msh_file(path);
  if (!file) return fail(std::move(file).error());
  auto mesh = build_volume_mesh(std::move(file).value());
  if (!mesh) return fail(Error::value(fmt::format("{}: {}", path, std::move(mesh).error())));
  return std::move(mesh).value();
}

}  // namespace quellon::msh
