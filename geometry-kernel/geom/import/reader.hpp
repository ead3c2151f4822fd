#pragma once
// Closed triangle surfaces from files: binary and ASCII STL and OBJ ("v" and "f" lines
// only), read whole and in the file's own units, then grouped into smooth faces by
// faceted_from_triangles (soup.hpp). Triangles keep the file's corner order and
// coordinates; nothing is reoriented or scaled.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/geom/faceted.hpp"

namespace tessark::import {

// Why a surface could not be imported. Shown as "io error: ", "parse error: " or
// "surface not closed: " followed by the message.
struct ImportError {
  enum class Kind { Io, Parse, NotClosed };
  Kind kind = Kind::Parse;
  std::string message;
  int os_errno = 0;  // the system's error number of an Io error it reported, else 0

  static ImportError io(std::string m, int os_errno = 0) { return {Kind::Io, std::move(m), os_errno}; }
  static ImportError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static ImportError not_closed(std::string m) { return {Kind::NotClosed, std::move(m)}; }
  std::string text() const;
  bool operator==(const ImportError&) const = default;
};

using ImportResult = quellon::Result<FacetedSolid, ImportError>;
using TrianglesResult = quellon::Result<std::vector<Tri>, ImportError>;

// Whether the path names an STL file: its file name has an extension of exactly the
// three letters stl in any case (".stl" alone, "a.stl.txt" and ".." have none).
bool is_stl_path(std::string_view path);

// The triangles of an STL file's bytes: binary when the size is 84 + 50 n with n the
// count at offset 80, else UTF-8 ASCII ("vertex" and "endloop" lines, lower case). A
// file of 84 bytes or more that is no ASCII STL is binary with a count that disagrees
// with its size: taken when fewer than 50 bytes follow the last record, else refused
// ("binary stl with {} facets (the count at byte 80) is {} bytes long, not {}").
TrianglesResult parse_stl(std::string_view bytes);
// The triangles of an OBJ file's bytes ("v" and "f" lines; faces cut into fans around
// their first corner; a corner's reference is its text before "/", negative counting
// back from the last vertex read). Bytes that are not UTF-8 are an I/O error.
TrianglesResult parse_obj(std::string_view bytes);

// The triangles of the file at `path`, by the reader its extension picks.
TrianglesResult read_triangles(const std::string& path);

// The solid of the file, its triangles grouped with the crease angle `crease_deg`.
ImportResult read_surface(const std::string& path, double crease_deg);
ImportResult read_stl(const std::string& path, double crease_deg);
ImportResult read_obj(const std::string& path, double crease_deg);

}  // namespace tessark::import
