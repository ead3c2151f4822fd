#pragma once
// MeshError: the error of the tetrahedral mesher, a plain value. The kernel's mesh call
// turns it into the user's text with `message`, which names the place of the fault (a
// B-rep face with its surface kind and a point, or a region with a point) and what to
// repair; `fmt` is the short form for log lines.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"

namespace tessark {

// One B-rep face as the user texts read it: its facets (indices into the complex's
// triangles) and the index of its surface.
struct MeshedFace {
  std::span<const std::uint32_t> facets;
  std::uint32_t surface = 0;
};

// The model that was meshed, as far as the user texts read it: the points and triangles
// of its complex, its B-rep faces, and the kind of each of its B-rep surfaces.
struct MeshedModel {
  std::span<const Vec3> points;
  std::span<const PlcTriangle> triangles;
  std::span<const MeshedFace> faces;
  std::span<const SurfaceKind> surface_kinds;
  // What the user calls region r (entry r; none where missing or empty).
  std::span<const std::string> region_labels;
};

// Parts of a model closer together than this share of its size (the diagonal of its
// box) lie below the kernel's resolution.
inline constexpr double kResolutionShare = 1e-6;

// "cannot mesh: parts of the model lie closer together than 1e-6 of its size (4.1e0)
// near (x, y, z): {what}. Draw the faces there on one plane, or move them apart."
std::string too_close_text(double size, const Vec3& at, const std::string& what);

// A length of the model in a message: three significant digits and its unit ("0.00245 m",
// "2.8e-7 m"), so that a size of 5 um does not read 0.000.
std::string length_text(double x);

// "near (x, y, z)" with six decimals each.
std::string near_text(const Vec3& at);

// The refusal of region `region` thinner than kResolutionShare of the model's extent
// `extent` (the diagonal of its box), named with a point `at` of it: "cannot mesh:
// region 1 (object 0) is thinner than the kernel's resolution near (x, y, z): it is
// 1e-07 m thick, 14 times thinner than 1.41e-06 m, 1e-6 of the model's extent
// (1.41 m). Make it at least that thick, or draw it as a sheet."
quellon::Error too_thin_error(std::span<const std::string> labels, std::uint32_t region, const Vec3& at,
                              double thickness, double extent);

// "region 3", with the user's name for it in parentheses when `labels` has one (entry
// r for region r).
std::string region_text(std::span<const std::string> labels, std::uint32_t region);

struct MeshError {
  // The surface stage failed.
  struct Surface {
    SurfaceError error;
  };
  // The surface triangles around `region` leave `open_edges` edges open; `at` lies on
  // one of them.
  struct RegionNotClosed {
    std::uint32_t region = 0;
    std::uint64_t open_edges = 0;
    Vec3 at{};
  };
  // The constrained tetrahedralisation of `region` found no apex for an open face.
  struct RegionNotFilled {
    std::uint32_t region = 0;
    CdtStuck failure;
  };
  std::variant<Surface, RegionNotClosed, RegionNotFilled> value;

  // The user's text. Face ids beyond the model's faces read as kind "?"; a facet, point
  // or surface index out of range is a broken model and an internal error.
  std::string message(const MeshedModel& model) const;
  // The short text of log lines: a surface error's own text, "region 3 is not closed (4
  // open edges, one at [0.0, 1.0, 0.5])" or "region 3: no apex for the open face [0, 1,
  // 2] at [0.5, 0.5, 0.0]".
  std::string fmt() const;

  // "face 12 (cylinder) near (0.000000, 1.500000, 2.000000)": the face's surface kind and
  // the centroid of its first facet; "face 99 (?)" past the last face, no location for
  // a face without facets.
  static std::string face_label(const MeshedModel& model, std::uint32_t face);
};

}  // namespace tessark
