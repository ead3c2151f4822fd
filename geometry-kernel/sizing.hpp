#pragma once
// MeshSizing: the sizes one mesh is made to (target sizes per region, edge, face
// and point, the global size and the size field's settings), and the operations the
// mesher runs on it: region sizes from `cells_across` and rescaling by one factor.
// Built from a kernel model (MeshSizing::from_model), completed by the mesh call, read
// everywhere in the mesher.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/brep/thickness.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/model/kernel_model.hpp"

namespace tessark {

// A matched pair of periodic faces: the slave face is the master moved by `translation`.
struct PeriodicPair {
  Vec3 translation{};
  std::uint32_t master = 0;
  std::uint32_t slave = 0;
  bool operator==(const PeriodicPair&) const = default;
};

// (id, value) entries of a size list.
using SizeList = std::vector<std::pair<std::uint32_t, double>>;

// What a mesh call sets in place of the model's defaults; an absent value keeps the
// model's.
struct SizingOverrides {
  std::optional<double> maxh;
  std::optional<double> grading;
  std::optional<double> edge_curvature_default;
  std::optional<double> face_curvature_default;
  std::optional<double> limit_1;
  std::optional<double> limit_2;
  std::optional<double> limit_3;
};

// Fields in their fixed order. The comment on each says what `scaled(f)` does with it.
// Unset sizes and limits are +inf.
struct MeshSizing {
  // Per region id (×f).
  SizeList solid_sizes;
  // From the model's two stored size maps: per sheet number, per key (×f).
  SizeList sheet_sizes;
  SizeList keyed_sizes;
  // A target size h at a point: h ×f, the point unchanged.
  std::vector<SizePoint> size_points;
  // Per edge id: sizes (×f) and curvature values (×f²).
  SizeList edge_sizes;
  SizeList edge_curvature;
  // Per face id: sizes (×f) and curvature values (×f²).
  SizeList face_sizes;
  SizeList face_curvature;
  // Unchanged.
  std::vector<PeriodicPair> periodic_pairs;
  // The global target size (×f).
  double maxh = std::numeric_limits<double>::infinity();
  // The count limit of each region's volume refinement (unchanged).
  std::uint64_t volume_limit = std::numeric_limits<std::uint64_t>::max();
  // 1e9 when grading is off (unchanged).
  double grading = 0.5;
  // The model's curvature defaults unless the mesh options override them (×f).
  double edge_curvature_default = 0.05;
  double face_curvature_default = 0.05;
  // The coefficient of the size field's thickness rule, 0 off (×f² in modes 0 and 1,
  // ×f⁴ above).
  double thickness_coefficient = 0.0;
  // Caps: edge sizes, face sizes, the volume refinement's sizes (×f).
  double limit_1 = std::numeric_limits<double>::infinity();
  double limit_2 = std::numeric_limits<double>::infinity();
  double limit_3 = std::numeric_limits<double>::infinity();
  // The floor of the surface stage's smallest size, set by the mesh call (unchanged).
  double setting_1 = 0.0;
  // Face meshing's minimum angle in degrees; not above 0 means 28 (unchanged).
  double surface_min_angle = 0.0;
  // Unchanged.
  double setting_3 = 0.0;
  // Cells across every region's thickness; not above 0 is off (unchanged).
  double cells_across = 0.0;
  std::uint8_t sizing_mode = 1;

  // The model's sizes (model/sizing.cpp): its object sizes, sheet and keyed sizes and
  // size points, and its size rules resolved on its topology into per-solid, per-face and
  // per-edge sizes and curvature values, a later rule replacing an earlier one; the
  // model's defaults unless overridden. The only error is the B-rep's message.
  static quellon::Result<MeshSizing> from_model(const KernelModel& model, const SizingOverrides& overrides = {});

  // A copy with every size multiplied by f, as the fields' comments say.
  MeshSizing scaled(double f) const;

  bool operator==(const MeshSizing&) const = default;
};

namespace sizing {

// A copy in which every region of `plc` with a positive volume and boundary area has a
// size of at most thickness / cells_across (thickness = 2 volume / area): a region's
// smaller own size stays, a region without one gets an entry appended, ascending by
// region. With cells_across not above 0, a region thinner than its size allows (the thin
// regions below, measured with `sides`) gets THIN_SIZE_PER_THICKNESS times its thickness
// instead.
MeshSizing apply_cells_across(const MeshSizing& sizing, const Plc& plc,
                              std::span<const brep::SideThickness> sides = {});

// Elements across a layer are as flat as the layer is thin against their size: in a
// 0.4 um passivation under 100 um elements the smallest dihedral angle is 0.2 degrees,
// at 50 times its thickness 1.2, at 30 times 2.4 to 2.7. A thin region is meshed no
// coarser than this many thicknesses.
inline constexpr double THIN_SIZE_PER_THICKNESS = 30.0;

// A region whose size, its own or the global one, exceeds THIN_SIZE_PER_THICKNESS times
// its thickness (none when cells_across is above 0, which sizes every region). Its
// thickness is 2 volume / area or, with `sides` (brep::side_thickness of `plc`), the
// area-weighted median of the thickness measured into it from its boundary where that
// is more: a line 0.36 thick and 1.26 wide is 0.28 thick by 2 V / A, its sides counting
// as thinness.
struct ThinRegion {
  std::uint32_t region = 0;
  double thickness = 0.0;
  double size = 0.0;
};
std::vector<ThinRegion> thin_regions(const MeshSizing& sizing, const Plc& plc,
                                     std::span<const brep::SideThickness> sides = {});

// A place where a region is locally thinner than its size allows (a fin on a block, the
// wall between a hole and a face): the triangle of the complex it was measured from,
// the region on the measured side, its thickness there and the size it would take
// otherwise (the least of the global size and its regions' sizes).
struct ThinPart {
  std::uint32_t triangle = 0;
  std::uint32_t region = 0;
  double thickness = 0.0;
  double size = 0.0;
  // The size the thin rule gives it.
  double capped() const { return THIN_SIZE_PER_THICKNESS * thickness; }
};

// The thin parts of `plc` at the sizing `completed` (thin regions already capped, as
// apply_cells_across leaves them), from the thickness on the sides of its triangles
// (one entry per triangle): each side whose thickness is below the size over
// THIN_SIZE_PER_THICKNESS and not below the floor of the thin regions, in triangle
// order, the front side first. None when cells_across is above 0.
std::vector<ThinPart> thin_parts(const MeshSizing& completed, const Plc& plc,
                                 std::span<const brep::SideThickness> thickness);

// Per triangle of a complex of `triangles` triangles: the least capped size of the parts
// measured from it, +inf elsewhere (the size field's extra caps).
std::vector<double> part_caps(std::span<const ThinPart> parts, std::size_t triangles);

// Every value multiplied by `factor`, in the same order.
SizeList scale_weights(const SizeList& list, double factor);

// The global size the mesher's stages take when a sizing's maxh is not finite: an
// eighth of the longest side of the box around `plc`'s vertices (0 without vertices).
double fallback_maxh(const Plc& plc);

}  // namespace sizing
}  // namespace tessark
