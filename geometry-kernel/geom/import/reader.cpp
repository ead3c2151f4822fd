#include "geometry-kernel/geom/import/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/file_reader.hpp"
#include "common/text_parse.hpp"
#include "common/utf8.hpp"
#include "geometry-kernel/geom/import/soup.hpp"
#include "geometry-kernel/geom/magnitude.hpp"

namespace tessark::import {
namespace {

using quellon::fail;

// Calls on_line(line, number) for every line, numbered from 1: lines end at a line
// feed, a carriage return before it is dropped, and a final line feed opens no line.
template <class F>
std::optional<ImportError> for_each_line(std::string_view text, F&& on_line) {
  std::size_t number = 0, start = 0;
  while (start < text.size()) {
    const void* hit = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    std::string_view line = text.substr(start, end - start);
    if (hit && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = on_line(line, ++number)) return e;
    start = end + 1;
  }
  return std::nullopt;
}

// The three finite numbers after a "vertex" or "v" statement; tokens after them are
// ignored.
std::optional<Vec3> read_point(std::string_view line, std::size_t pos) {
  Vec3 p{};
  for (double& x : p) {
    const std::optional<double> value = quellon::text::parse_f64(quellon::utf8::next_token(line, pos));
    if (!value || !std::isfinite(*value)) return std::nullopt;
    x = *value;
  }
  return p;
}

// A vertex beyond the kernel's coordinate range.
std::optional<ImportError> vertex_range_error(const Vec3& p, std::size_t line) {
  for (double x : p)
    if (auto e = magnitude::coordinate_error(x)) return ImportError::parse(fmt::format("vertex on line {}: {}", line, *e));
  return std::nullopt;
}

// A surface whose extent leaves a facet too small for double precision to place (a
// vertex thrown far from the rest), or a surface of no extent.
std::optional<ImportError> surface_scale_error(const std::vector<Tri>& triangles) {
  if (triangles.empty()) return std::nullopt;
  Vec3 lo = triangles[0].v[0], hi = lo;
  for (const Tri& t : triangles)
    for (const Vec3& p : t.v)
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  // hypot: the squares of a tiny model's spans would underflow to a zero extent.
  const double extent = std::hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
  if (auto e = magnitude::extent_error(extent)) return ImportError::parse("the surface " + *e);
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const auto& v = triangles[i].v;
    double longest = 0.0;
    for (int k = 0; k < 3; ++k) longest = std::max(longest, vec3::norm(vec3::sub(v[(k + 1) % 3], v[k])));
    if (longest == 0.0) continue;  // collapsed: dropped when the faces are formed
    if (auto e = magnitude::relative_error(longest, extent))
      return ImportError::parse(fmt::format("facet {}'s extent {}", i, *e));
  }
  return std::nullopt;
}

std::uint32_t u32_le(const char* b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

float f32_le(const char* b) { return std::bit_cast<float>(u32_le(b)); }

TrianglesResult parse_binary_stl(std::string_view bytes, std::uint64_t n) {
  std::vector<Tri> triangles;
  triangles.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const char* record = bytes.data() + 84 + 50 * i + 12;
    Tri t;
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) {
        const double x = f32_le(record + 12 * c + 4 * k);
        if (!std::isfinite(x)) return fail(ImportError::parse(fmt::format("non-finite vertex in facet {}", i)));
        t.v[c][k] = x;
      }
    triangles.push_back(t);
  }
  return triangles;
}

TrianglesResult parse_ascii_stl(std::string_view text) {
  if (!quellon::utf8::valid(text)) return fail(ImportError::parse("ascii stl is not valid utf-8"));
  std::vector<Tri> triangles;
  Vec3 pending[3];
  std::size_t pending_count = 0;
  auto error = for_each_line(text, [&](std::string_view line, std::size_t number) -> std::optional<ImportError> {
    std::size_t pos = 0;
    const std::string_view statement = quellon::utf8::next_token(line, pos);
    if (statement == "vertex") {
      const std::optional<Vec3> p = read_point(line, pos);
      if (!p) return ImportError::parse(fmt::format("bad vertex on line {}", number));
      if (auto e = vertex_range_error(*p, number)) return e;
      if (pending_count < 3) pending[pending_count] = *p;
      ++pending_count;
    } else if (statement == "endloop") {
      if (pending_count != 3)
        return ImportError::parse(fmt::format("facet with {} vertices on line {}", pending_count, number));
      triangles.push_back(Tri{{pending[0], pending[1], pending[2]}});
      pending_count = 0;
    }
    return std::nullopt;
  });
  if (error) return fail(std::move(*error));
  if (triangles.empty()) return fail(ImportError::parse("no facets found"));
  // A file cut short in its last facet would lose that facet without a word.
  if (pending_count != 0)
    return fail(ImportError::parse(fmt::format("the last facet's {} vertices are not closed by endloop", pending_count)));
  return triangles;
}

ImportResult solid_of(TrianglesResult triangles, double crease_deg) {
  if (!triangles) return fail(std::move(triangles).error());
  if (auto e = surface_scale_error(*triangles)) return fail(std::move(*e));
  return faceted_from_triangles(std::move(triangles).value(), crease_deg);
}

quellon::Result<std::string, ImportError> file_bytes(const std::string& path) {
  auto bytes = quellon::read_whole_file(path);
  if (!bytes) {
    const quellon::Error& e = bytes.error();
    return fail(ImportError::io(e.message, e.kind == quellon::ErrorKind::Os ? e.os_errno : 0));
  }
  return std::move(bytes).value();
}

}  // namespace

std::string ImportError::text() const {
  switch (kind) {
    case Kind::Io: return "io error: " + message;
    case Kind::Parse: return "parse error: " + message;
    case Kind::NotClosed: return "surface not closed: " + message;
  }
  return message;
}

bool is_stl_path(std::string_view path) {
  // The last component as a path library names it: trailing separators and "."
  // components do not count, ".." is no file name.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && (ext[0] | 0x20) == 's' && (ext[1] | 0x20) == 't' && (ext[2] | 0x20) == 'l';
}

TrianglesResult parse_stl(std::string_view bytes) {
  if (bytes.size() < 84) return parse_ascii_stl(bytes);
  const std::uint64_t n = u32_le(bytes.data() + 80);
  const std::uint64_t need = 84 + 50 * n;
  if (bytes.size() == need) return parse_binary_stl(bytes, n);
  // A count that disagrees with the size. Fewer bytes past the last record than a
  // record takes are padding some writers leave (other readers pass over them too);
  // anything else is a truncated file or a wrong count, which would drop or invent
  // facets.
  const bool padded = bytes.size() > need && bytes.size() - need < 50;
  const auto mismatch = [&] {
    return ImportError::parse(fmt::format("binary stl with {} facets (the count at byte 80) is {} bytes long, not {}",
                                          n, bytes.size(), need));
  };
  if (!quellon::utf8::valid(bytes)) return padded ? parse_binary_stl(bytes, n) : fail(mismatch());
  // Text that reads as ASCII STL is taken as such; binary records may be text by chance.
  auto ascii = parse_ascii_stl(bytes);
  if (ascii || bytes.substr(0, 5) == "solid") return ascii;
  return padded ? parse_binary_stl(bytes, n) : fail(mismatch());
}

TrianglesResult parse_obj(std::string_view text) {
  if (!quellon::utf8::valid(text)) return fail(ImportError::io("stream did not contain valid UTF-8"));
  std::vector<Vec3> vertices;
  std::vector<Tri> triangles;
  std::vector<std::uint32_t> face;
  auto error = for_each_line(text, [&](std::string_view line, std::size_t number) -> std::optional<ImportError> {
    std::size_t pos = 0;
    const std::string_view statement = quellon::utf8::next_token(line, pos);
    if (statement == "v") {
      const std::optional<Vec3> p = read_point(line, pos);
      if (!p) return ImportError::parse(fmt::format("bad vertex on line {}", number));
      if (auto e = vertex_range_error(*p, number)) return e;
      vertices.push_back(*p);
    } else if (statement == "f") {
      const auto known = static_cast<std::int64_t>(vertices.size());
      face.clear();
      for (std::string_view corner = quellon::utf8::next_token(line, pos); !corner.empty();
           corner = quellon::utf8::next_token(line, pos)) {
        const std::optional<std::int64_t> r =
            quellon::text::parse_integer<std::int64_t>(corner.substr(0, corner.find('/')));
        if (!r) return ImportError::parse(fmt::format("bad face index on line {}", number));
        if (*r == 0) return ImportError::parse(fmt::format("face index 0 on line {}", number));
        const std::int64_t index = *r > 0 ? *r - 1 : known + *r;
        if (index < 0 || index >= known)
          return ImportError::parse(fmt::format("face index out of range on line {}", number));
        face.push_back(static_cast<std::uint32_t>(index));
      }
      if (face.size() < 3) return ImportError::parse(fmt::format("face with {} corners on line {}", face.size(), number));
      for (std::size_t k = 1; k + 1 < face.size(); ++k)
        triangles.push_back(Tri{{vertices[face[0]], vertices[face[k]], vertices[face[k + 1]]}});
    }
    return std::nullopt;
  });
  if (error) return fail(std::move(*error));
  if (triangles.empty()) return fail(ImportError::parse("no faces found"));
  return triangles;
}

TrianglesResult read_triangles(const std::string& path) {
  auto bytes = file_bytes(path);
  if (!bytes) return fail(std::move(bytes).error());
  return is_stl_path(path) ? parse_stl(bytes.value()) : parse_obj(bytes.value());
}

ImportResult read_surface(const std::string& path, double crease_deg) {
  return solid_of(read_triangles(path), crease_deg);
}

ImportResult read_stl(const std::string& path, double crease_deg) {
  auto bytes = file_bytes(path);
  if (!bytes) return fail(std::move(bytes).error());
  return solid_of(parse_stl(bytes.value()), crease_deg);
}

ImportResult read_obj(const std::string& path, double crease_deg) {
  auto bytes = file_bytes(path);
  if (!bytes) return fail(std::move(bytes).error());
  return solid_of(parse_obj(bytes.value()), crease_deg);
}

}  // namespace tessark::import
