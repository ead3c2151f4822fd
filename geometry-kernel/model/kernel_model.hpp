#pragma once
// The kernel model: the geometry kernel's whole model of one geometry. The geometry
// model replays its objects into a new one at every edit state: solids with their ids,
// sheets with their numbers and shapes, sizes and size rules, periodic pairs, named
// groups and face names; the B-rep of the assembled scene is built from them once, on
// first use, and every change of the objects or sheets empties that cell.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/brep/topology.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/model/selection.hpp"
#include "geometry-kernel/once_cell.hpp"
#include "geometry-kernel/sheet.hpp"
#include "geometry-kernel/transform_op.hpp"

namespace tessark {

// The shared B-rep record (the assembled complex, its B-rep and what is derived from
// them on first use), defined in brep_cell.hpp.
struct AssembledModel;
struct GroupTable;
struct MeshOptions;
struct MeshOutput;

// The shape a sheet was added with and the moves applied to it since, in order, so
// that the geometry model can rebuild it (to extrude it).
struct SheetSource {
  Sheet sheet;
  std::vector<TransformOp> ops;
};

// A size resolved at mesh time: mode 0 sets the size h, mode 1 a curvature value.
struct SizeRule {
  Selection selection;
  std::uint8_t mode = 0;
  double h = 0.0;
};

// A periodic pair as the geometry asks for it, resolved to faces at mesh time; the
// offset carries side a onto side b. (The matched faces are sizing.hpp's PeriodicPair.)
struct PeriodicRequest {
  Selection side_a;
  Selection side_b;
  Vec3 offset{};
};

// A periodic pair whose sides the caller has resolved to topology face ids itself (the
// geometry model resolves its own face keys); matched like a request's selections.
struct PeriodicFaces {
  std::vector<std::uint32_t> side_a;
  std::vector<std::uint32_t> side_b;
  Vec3 offset{};
};

// The names of one object's faces, indexed by the face's index inside the object.
struct FaceNames {
  std::vector<std::string> roles;
  std::optional<std::string> name;  // none when made by add_object
  std::uint32_t solid_id = 0;
};

struct SizePoint {
  Vec3 at{};
  double h = 0.0;
  bool operator==(const SizePoint&) const = default;
};

struct ObjectSize {
  std::uint32_t solid_id = 0;
  double h = 0.0;
};

struct NamedSelection {
  std::string name;
  Selection selection;
};

struct NamedIds {
  std::string name;
  std::vector<std::uint32_t> ids;
};

// The content of the B-rep cell once filled: the shared record, or the error of its
// failed construction.
using BrepValue = std::variant<std::shared_ptr<const AssembledModel>, quellon::Error>;

// The fixed role lists that the geometry model copies into face-name records; the
// names of faces 0, 1, 2, … as the primitive builder numbers them.
enum class RoleList : std::uint8_t {
  Box,                // "-z", "+z", "-y", "+y", "-x", "+x"
  CylinderOrCone,     // "side", "top", "bottom"
  PolygonExtrusion,   // "bottom", "top"
};
std::vector<std::string> role_names(RoleList list);

// Solid ids start at 1 and are never reused; after fuse several objects share one id,
// and together they form one region when the scene is assembled.
struct KernelModel {
  std::optional<double> maxh;
  std::vector<FacetedSolid> objects;
  std::vector<std::uint32_t> ids;  // parallel to objects
  std::vector<SheetEntry> sheets;  // numbered by the geometry model's object index plus one
  std::uint32_t last_id = 0;
  std::vector<ObjectSize> object_sizes;
  std::vector<SizePoint> size_points;
  std::vector<SizeRule> size_rules;
  double edge_curvature_default = 0.05;
  double face_curvature_default = 0.05;
  double limit_1 = std::numeric_limits<double>::infinity();
  double limit_2 = std::numeric_limits<double>::infinity();
  double limit_3 = std::numeric_limits<double>::infinity();
  std::vector<PeriodicRequest> periodic_pairs;
  std::vector<NamedSelection> group_selections;
  std::vector<FaceNames> face_names;  // one per object added with add_object
  std::vector<NamedIds> face_groups;
  std::vector<NamedIds> volume_groups;
  std::map<std::string, std::uint32_t> named_ids;
  std::vector<SheetSource> sheet_sources;  // parallel to sheets
  // Empty until the B-rep is first asked for (brep()).
  OnceCell<BrepValue> brep_cell;
  double grading = 0.5;
  std::map<std::uint32_t, double> sheet_sizes;  // per sheet number, the smallest size
  std::map<std::uint32_t, double> keyed_sizes;

  // An empty model (the defaults above) with the model-wide size `maxh`.
  explicit KernelModel(std::optional<double> model_maxh = std::nullopt) : maxh(model_maxh) {}

  // Takes the solid under a new id, with the names of its faces and its own size; the
  // id and the index of its face-name record.
  std::pair<std::uint32_t, std::size_t> add_object(FacetedSolid solid, std::vector<std::string> face_roles,
                                                   std::optional<double> object_maxh);
  // Gives every solid of `solid_ids` the first one's id (objects, sizes and face-name
  // records); the first id. One id changes nothing; none is an error. Ids no object
  // carries are passed over.
  quellon::Result<std::uint32_t> fuse(std::span<const std::uint32_t> solid_ids);
  // Names face `face` of the object of face-name record `record`, first padding the
  // record's list with empty names; a record or a face the object does not have is
  // refused and nothing changes.
  quellon::Result<void> set_name(std::size_t record, std::uint32_t face, std::string name);
  // Facets `sheet` into a one-face sheet (model/sheets.cpp) filed under `number`, keeps
  // a copy of the shape in sheet_sources and lowers the number's sheet size to `size`;
  // (the entry's index, number). A disc with a zero axis, a polygon whose edges cross
  // and a NURBS net that does not make a surface are refused, the model unchanged.
  quellon::Result<std::pair<std::uint32_t, std::uint32_t>> add_sheet(const Sheet& sheet, std::uint32_t number,
                                                                     std::optional<double> size);
  // Empties the B-rep cell, releasing its share of the record or its message.
  void reset_brep() { brep_cell.reset(); }
  // The assembled scene and its B-rep (model/brep_cell.cpp), built by the first caller,
  // even under concurrent first use, and shared until the next change of the objects;
  // the assembly's message, kept as well, when the scene does not assemble (a refusal for
  // want of memory is not kept: the next call assembles again).
  quellon::Result<std::shared_ptr<const AssembledModel>> brep() const;
  // The named face and volume groups with every group selection resolved
  // (model/group_table.cpp), or the B-rep's message; an edge selection is refused.
  quellon::Result<GroupTable> group_table() const;
  // The tetrahedral mesh of the model with every length option times `size_scale`
  // (mesh_call.cpp), or the one text of what stopped it. `periodic` are pairs resolved
  // by the caller, matched after the model's own requests.
  quellon::Result<MeshOutput> mesh(double size_scale, const MeshOptions& options,
                                   std::span<const PeriodicFaces> periodic = {}) const;
  // The cost of face b as the image of face a moved by `offset`: the distance between
  // a's moved centroid and b's, plus the difference of their areas over `scale`. A face
  // id out of range is an internal error.
  static double periodic_distance(std::span<const TopoFace> faces, const Vec3& offset, double scale, std::uint32_t a,
                                  std::uint32_t b);
};

}  // namespace tessark
