#include "geom/kernel_build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/cancel.hpp"
#include "common/memory_budget.hpp"
#include "common/internal_error.hpp"
#include "geom/step_import.hpp"

namespace quellon {
namespace {

using tessark::Carrier;
using tessark::FacetedSolid;
using tessark::KernelModel;
using tessark::PrimitiveSpec;
using tessark::Sheet;
using tessark::TransformOp;
using tessark::Tri;
namespace vec3 = tessark::vec3;

Error build_error(std::string text) { return Error::runtime(std::move(text)); }

// A build that fails is a runtime error, whatever kind the step reported; only an edge
// cut refused for what it asks is the caller's value error (run_edge_cuts).
Status as_build_error(Status step) {
  if (step) return step;
  Error e = std::move(step).error();
  e.kind = ErrorKind::Runtime;
  return fail(std::move(e));
}

// A failed assembly of the model as a build error; a refusal for want of memory stays one.
Error assembly_error(Error e) {
  if (e.kind != ErrorKind::Memory) e.kind = ErrorKind::Runtime;
  return e;
}

// The kernel entities an object's transforms move: sheets and solids by their index
// in the model's lists.
struct Entities {
  std::vector<std::size_t> sheets;
  std::vector<std::size_t> solids;
};

// The solids read from one STEP file in this build: (solid id, model index) in file
// order. Paths compare component by component.
using StepTable = std::map<std::filesystem::path, std::vector<std::pair<std::uint32_t, std::size_t>>>;

struct BuildState {
  const Geometry& geometry;
  KernelModel& model;
  std::vector<ObjectSlot> slots;
  StepTable step_files;
  // The solids of an extrusion's later pieces: their faces are the object's too,
  // though its slot names the first piece's solid.
  BodyOwners piece_owners;
  // Whether the build failed on a file: its error keeps its kind (the system's error,
  // or a ValueError for a bad file) where every other failure of the build is a
  // RuntimeError.
  bool file_failed = false;
  // Per object, the object whose region it ends up in after the fuse groups (itself
  // unless a fuse joins it to another's).
  std::vector<ObjectId> region_of;
};

// Per object, the object whose region it ends up in: a fuse group's later members, with
// whatever had joined them before, take the region of the group's first member, as
// KernelModel::fuse renames their solids. Only live solids are built, so only they
// take part.
std::vector<ObjectId> fused_regions(const Geometry& g) {
  const auto& objects = g.objects();
  std::vector<ObjectId> region(objects.size());
  std::iota(region.begin(), region.end(), ObjectId{0});
  std::vector<std::vector<ObjectId>> members(objects.size());  // of each region, but itself
  for (const std::vector<ObjectId>& group : g.fuse_groups()) {
    std::vector<ObjectId> built;
    for (ObjectId id : group)
      if (id < objects.size() && objects[id].live && !objects[id].shape.is_sheet()) built.push_back(id);
    if (built.size() < 2) continue;
    const ObjectId first = region[built.front()];
    for (ObjectId id : built) {
      const ObjectId from = region[id];
      if (from == first) continue;
      region[from] = first;
      for (ObjectId m : members[from]) region[m] = first;
      members[first].push_back(from);
      members[first].insert(members[first].end(), members[from].begin(), members[from].end());
      members[from].clear();
    }
  }
  return region;
}

// The object's size: its own, else its material's, unless a fuse has put it into
// another object's region, whose material rules there.
std::optional<double> object_size(const BuildState& s, ObjectId id) {
  const GeomObject& o = s.geometry.objects()[id];
  const bool joined = id < s.region_of.size() && s.region_of[id] != id;
  const std::optional<double> h = o.maxh ? o.maxh : joined ? std::nullopt : o.material_maxh;
  if (!h) return std::nullopt;
  return *h * s.geometry.size_scale();
}

Result<std::size_t> add_kernel_sheet(KernelModel& model, const Sheet& sheet, ObjectId id,
                                     std::optional<double> h) {
  auto added = model.add_sheet(sheet, static_cast<std::uint32_t>(id + 1), h);
  if (!added) return fail(build_error(std::move(added).error().message));
  return std::size_t{added->first};
}

Status move_solid(KernelModel& model, std::size_t index, const TransformOp& op) {
  if (index >= model.objects.size()) return fail(build_error(fmt::format("no solid {}", index)));
  auto moved = FacetedSolid::transform(std::move(model.objects[index]), op);
  if (!moved) return fail(build_error(std::move(moved).error().message));
  model.objects[index] = std::move(moved).value();
  model.reset_brep();
  return {};
}

// --- extrusions -------------------------------------------------------------------

// The image of a direction under the linear part of `op`.
Vec3 linear_image(const TransformOp& op, const Vec3& d) {
  const Vec3 o = op.apply_point({0, 0, 0});
  Vec3 out{};
  for (int k = 0; k < 3; ++k) {
    Vec3 e{};
    e[k] = 1.0;
    out = vec3::add(out, vec3::scale(vec3::sub(op.apply_point(e), o), d[k]));
  }
  return out;
}

// A disc's centre, unit axis and radius after the moves recorded on it.
struct DiscFrame {
  Vec3 centre{};
  Vec3 axis{};
  double radius = 0.0;
};

Result<DiscFrame> moved_disc(const Sheet::Disc& disc, const std::vector<TransformOp>& ops) {
  DiscFrame f{disc.centre, vec3::direction(disc.axis), disc.radius};
  for (const TransformOp& op : ops) {
    f.centre = op.apply_point(f.centre);
    if (const auto* s = std::get_if<TransformOp::Stretch>(&op.value)) {
      const double a = std::abs(s->factors[0]);
      if (!(a == std::abs(s->factors[1]) && a == std::abs(s->factors[2])))
        return fail(build_error("a disc stretched unevenly is an ellipse; it does not extrude"));
      f.radius *= a;
    } else {
      f.axis = vec3::direction(linear_image(op, f.axis));
    }
  }
  return f;
}

// The closed loops of the edges that only one triangle uses, each in the triangles'
// direction (the rim of a disc's fan).
std::vector<std::vector<Vec3>> boundary_loops(const std::vector<Tri>& triangles) {
  std::map<std::pair<Vec3, Vec3>, int> uses;
  for (const Tri& t : triangles)
    for (int k = 0; k < 3; ++k) ++uses[{t.v[k], t.v[(k + 1) % 3]}];
  std::map<Vec3, Vec3> next;
  for (const auto& [edge, n] : uses)
    if (!uses.contains({edge.second, edge.first})) next.emplace(edge.first, edge.second);
  std::vector<std::vector<Vec3>> loops;
  while (!next.empty()) {
    std::vector<Vec3> loop;
    Vec3 at = next.begin()->first;
    while (true) {
      auto it = next.find(at);
      if (it == next.end()) break;
      loop.push_back(at);
      at = it->second;
      next.erase(it);
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

// The outline of a flat sheet: its one face's outer loop and holes, or none when its
// face loops do not cover its triangles.
struct Outline {
  std::vector<Vec3> outer;
  std::vector<std::vector<Vec3>> holes;
};

std::optional<Outline> faceted_sheet_outline(const FacetedSolid& sheet) {
  if (sheet.face_loops.size() != 1) return std::nullopt;
  const tessark::FaceLoops& loops = sheet.face_loops.front();
  if (loops.first != 0 || loops.end != sheet.triangles.size() || sheet.triangles.empty()) return std::nullopt;
  return Outline{loops.outer, loops.holes};
}

// The loop reversed when its Newell normal does not point along `up`.
void orient_loop(std::vector<Vec3>& loop, const Vec3& up) {
  if (vec3::dot(vec3::newell_normal(std::span<const Vec3>(loop)), up) < 0.0) std::reverse(loop.begin(), loop.end());
}

double enclosed_volume(const FacetedSolid& s) {
  double v = 0.0;
  for (const Tri& t : s.triangles) v += vec3::dot(t.v[0], vec3::cross(t.v[1], t.v[2]));
  return v / 6.0;
}

// The solid the sheet sweeps along `vector`: face 0 the bottom (the sheet, facing away
// from the vector), 1 the top, then one flat side face per outline segment in ring
// order, or for a disc one side face on `disc_side`.
Result<FacetedSolid> sweep_sheet(const FacetedSolid& sheet, Outline outline, const Vec3& vector,
                                 std::optional<Carrier> disc_side) {
  Vec3 area{};
  for (const Tri& t : sheet.triangles)
    area = vec3::add(area, vec3::cross(vec3::sub(t.v[1], t.v[0]), vec3::sub(t.v[2], t.v[0])));
  const double length = vec3::norm(vector);
  if (!(length > 0.0) || !std::isfinite(length)) return fail(build_error("an extrusion needs a nonzero vector"));
  const double along = vec3::dot(area, vector);
  if (!(std::abs(along) > 1e-9 * vec3::norm(area) * length))
    return fail(build_error("an extrusion vector must leave the sheet's plane"));
  // Bottom loops run counter-clockwise seen from below (against the vector).
  const Vec3 down = vec3::scale(vector, -1.0);
  orient_loop(outline.outer, down);
  for (auto& hole : outline.holes) orient_loop(hole, vector);
  const bool flip = along > 0.0;  // the sheet faces along the vector: its triangles turn over
  auto shifted = [&](const Vec3& p) { return vec3::add(p, vector); };

  FacetedSolid solid;
  std::vector<Tri> bottom, top;
  for (const Tri& t : sheet.triangles) {
    const Tri b = flip ? Tri{{t.v[0], t.v[2], t.v[1]}} : t;
    bottom.push_back(b);
    top.push_back(Tri{{shifted(b.v[0]), shifted(b.v[2]), shifted(b.v[1])}});
  }
  const Vec3 unit = vec3::scale(vector, 1.0 / length);
  solid.push_face(tessark::PlanarFacet::with_holes(outline.outer, outline.holes), bottom, 0);
  solid.push_carrier(Carrier{Carrier::Plane{outline.outer.front(), vec3::scale(unit, -1.0)}});
  auto lift = [&](const std::vector<Vec3>& loop) {
    std::vector<Vec3> out;
    for (const Vec3& p : loop) out.push_back(shifted(p));
    return out;
  };
  std::vector<std::vector<Vec3>> top_holes;
  for (const auto& hole : outline.holes) top_holes.push_back(lift(hole));
  solid.push_face(tessark::PlanarFacet::with_holes(lift(outline.outer), std::move(top_holes)), top, 1);
  solid.push_carrier(Carrier{Carrier::Plane{shifted(outline.outer.front()), unit}});

  std::vector<const std::vector<Vec3>*> rings{&outline.outer};
  for (const auto& hole : outline.holes) rings.push_back(&hole);
  std::uint32_t face = 2;
  if (disc_side) solid.push_carrier(*disc_side);
  for (const std::vector<Vec3>* ring : rings) {
    QUELLON_ASSERT(ring->size() >= 3, "a sheet's loop has at least 3 points");
    for (std::size_t i = 0; i < ring->size(); ++i) {
      const Vec3& a = (*ring)[i];
      const Vec3& b = (*ring)[(i + 1) % ring->size()];
      if (a == b) continue;
      // Outward: the bottom runs a → b, its neighbour the other way.
      const Tri quad[2] = {Tri{{b, a, shifted(a)}}, Tri{{b, shifted(a), shifted(b)}}};
      if (disc_side) {
        for (const Tri& t : quad) {
          solid.triangles.push_back(t);
          solid.triangle_faces.push_back(2);
        }
        continue;
      }
      solid.push_face(tessark::PlanarFacet::make({b, a, shifted(a), shifted(b)}), quad, face++);
      solid.push_carrier(
          Carrier{Carrier::Plane{a, vec3::cross(vec3::sub(a, b), vec3::sub(shifted(a), b))}});
    }
  }
  for (const tessark::EdgeCurve& c : sheet.edge_curves) {
    solid.edge_curves.push_back(c);
    tessark::EdgeCurve lifted = c;
    if (auto* circle = std::get_if<tessark::EdgeCurve::Circle>(&lifted.curve)) {
      circle->centre = shifted(circle->centre);
      for (Vec3& p : lifted.samples) p = shifted(p);
      solid.edge_curves.push_back(std::move(lifted));
    }
  }
  solid.points = sheet.points;
  for (const Vec3& p : sheet.points) solid.points.push_back(shifted(p));
  const double volume = enclosed_volume(solid);
  if (!(volume > 0.0)) return fail(build_error(fmt::format("the extruded solid has no volume ({})", volume)));
  return solid;
}

// One piece of an extrusion: its kernel sheet added and moved, then swept.
Status extrude_piece(BuildState& s, ObjectId id, const GeomObject& o, const ObjectShape::Extrusion& e,
                     const SheetPiece& piece, Entities& entities, std::vector<std::uint32_t>& solid_ids) {
  KernelModel& model = s.model;
  const std::optional<double> h = object_size(s, id);
  QUELLON_TRY(index, add_kernel_sheet(model, piece.sheet, id, h));
  entities.sheets.push_back(index);
  for (const TransformOp& op : piece.ops) QUELLON_TRY_STATUS(transform_sheet(model, index, op));
  for (std::uint64_t k = 0; k < e.transforms_before && k < o.transforms.size(); ++k)
    QUELLON_TRY_STATUS(transform_sheet(model, index, o.transforms[k]));
  const tessark::SheetSource& source = model.sheet_sources[index];
  const FacetedSolid& faceted = model.sheets[index].sheet;
  if (std::holds_alternative<Sheet::Nurbs>(source.sheet.value))
    return fail(build_error("a NURBS sheet does not extrude (it is not flat)"));
  std::optional<Carrier> disc_side;
  std::optional<Outline> outline;
  if (const auto* disc = std::get_if<Sheet::Disc>(&source.sheet.value)) {
    QUELLON_TRY(frame, moved_disc(*disc, source.ops));
    const Vec3 direction = vec3::direction(e.vector);
    if (!(vec3::norm(vec3::cross(frame.axis, direction)) <= 1e-9))
      return fail(build_error("a disc extrudes along its axis only (an oblique sweep is an elliptic cylinder)"));
    disc_side = Carrier::cylinder(frame.centre, frame.axis, frame.radius);
    // A disc's fan has no loop record; its rim is the fan's boundary.
    auto loops = boundary_loops(faceted.triangles);
    if (loops.size() == 1 && loops.front().size() >= 3) outline = Outline{std::move(loops.front()), {}};
  } else {
    outline = faceted_sheet_outline(faceted);
  }
  if (!outline) return fail(build_error("only a flat sheet extrudes"));
  QUELLON_TRY(solid, sweep_sheet(faceted, std::move(*outline), e.vector, std::move(disc_side)));
  auto [solid_id, solid_index] = model.add_object(std::move(solid), {"bottom", "top"}, h);
  entities.solids.push_back(solid_index);
  solid_ids.push_back(solid_id);
  return {};
}

// --- objects ----------------------------------------------------------------------

Status build_primitive_object(BuildState& s, ObjectId id, const GeomObject& o, const PrimitiveSpec& spec,
                              Entities& entities) {
  const std::optional<double> h = object_size(s, id);
  tessark::FacetedSolid solid;
  if (const auto* file = std::get_if<PrimitiveSpec::Import>(&spec.value)) {
    // A file that cannot be read is the system's error, a bad file a ValueError.
    auto read = tessark::import_solid(*file);
    if (!read) {
      s.file_failed = true;
      return fail(std::move(read).error());
    }
    solid = std::move(read).value();
  } else {
    auto built = tessark::build_primitive(spec, h ? h : s.model.maxh);
    if (!built) return fail(build_error(std::move(built).error()));
    solid = std::move(built).value();
  }
  auto [solid_id, index] = s.model.add_object(std::move(solid), tessark::primitive_face_roles(spec), h);
  s.slots[id] = {1, solid_id, static_cast<std::uint32_t>(index)};
  entities.solids.push_back(index);
  return {};
}

Status build_step_object(BuildState& s, ObjectId id, const GeomObject& o, const ObjectShape::StepSolid& step,
                         Entities& entities) {
  const std::filesystem::path path(step.path);
  auto found = s.step_files.find(path);
  if (found == s.step_files.end()) {
    for (const GeomObject& other : s.geometry.objects()) {
      const auto* st = std::get_if<ObjectShape::StepSolid>(&other.shape.value);
      if (!other.live && st && std::filesystem::path(st->path) == path)
        return fail(build_error(fmt::format("{}: a STEP file's solids go together, remove all or none", step.path)));
    }
    auto file = geometry::read_step_file(step.path);
    if (!file) {
      s.file_failed = true;  // an OSError or a ValueError, as add_step raises
      return fail(std::move(file).error());
    }
    std::vector<std::pair<std::uint32_t, std::size_t>> added;
    for (tessark::StepSolid& solid : file->solids) {
      auto [solid_id, index] = s.model.add_object(std::move(solid.solid), {}, std::nullopt);
      const std::size_t first = solid.name.find_first_not_of(" \t\r\n\v\f");
      if (first != std::string::npos) {
        const std::size_t last = solid.name.find_last_not_of(" \t\r\n\v\f");
        s.model.face_names[index].name = solid.name.substr(first, last - first + 1);
      }
      added.emplace_back(solid_id, index);
    }
    found = s.step_files.emplace(path, std::move(added)).first;
  }
  if (step.index >= found->second.size())
    return fail(build_error(fmt::format("{}: no solid {}", step.path, step.index)));
  const auto [solid_id, index] = found->second[step.index];
  if (const std::optional<double> h = object_size(s, id)) {
    tessark::SizeRule rule;
    rule.selection.kind = 0;
    rule.selection.solid = solid_id;
    rule.h = *h;
    s.model.size_rules.push_back(rule);
  }
  s.slots[id] = {1, solid_id, static_cast<std::uint32_t>(index)};
  entities.solids.push_back(index);
  return {};
}

Status build_object(BuildState& s, ObjectId id) {
  const GeomObject& o = s.geometry.objects()[id];
  Entities entities;
  std::size_t first_transform = 0;
  if (const auto* spec = std::get_if<PrimitiveSpec>(&o.shape.value)) {
    QUELLON_TRY_STATUS(build_primitive_object(s, id, o, *spec, entities));
  } else if (const auto* sheet = std::get_if<Sheet>(&o.shape.value)) {
    QUELLON_TRY(index, add_kernel_sheet(s.model, *sheet, id, object_size(s, id)));
    entities.sheets.push_back(index);
  } else if (const auto* pieces = std::get_if<ObjectShape::SheetPieces>(&o.shape.value)) {
    for (const SheetPiece& piece : pieces->pieces) {
      QUELLON_TRY(index, add_kernel_sheet(s.model, piece.sheet, id, object_size(s, id)));
      entities.sheets.push_back(index);
      for (const TransformOp& op : piece.ops) QUELLON_TRY_STATUS(transform_sheet(s.model, index, op));
    }
  } else if (const auto* e = std::get_if<ObjectShape::Extrusion>(&o.shape.value)) {
    std::vector<std::uint32_t> solid_ids;
    for (const SheetPiece& piece : e->pieces) QUELLON_TRY_STATUS(extrude_piece(s, id, o, *e, piece, entities, solid_ids));
    auto fused = s.model.fuse(solid_ids);
    if (!fused) return fail(build_error(std::move(fused).error().message));
    s.slots[id] = {1, *fused, static_cast<std::uint32_t>(entities.solids.front())};
    for (std::size_t k = 1; k < entities.solids.size(); ++k)
      s.piece_owners.emplace_back(static_cast<std::uint32_t>(entities.solids[k]), id);
    first_transform = static_cast<std::size_t>(std::min<std::uint64_t>(e->transforms_before, o.transforms.size()));
  } else {
    QUELLON_TRY_STATUS(build_step_object(s, id, o, std::get<ObjectShape::StepSolid>(o.shape.value), entities));
  }
  for (std::size_t k = first_transform; k < o.transforms.size(); ++k) {
    for (std::size_t sheet : entities.sheets) QUELLON_TRY_STATUS(transform_sheet(s.model, sheet, o.transforms[k]));
    for (std::size_t solid : entities.solids) QUELLON_TRY_STATUS(move_solid(s.model, solid, o.transforms[k]));
  }
  return {};
}

// --- requests -----------------------------------------------------------------------

Status run_intersections(BuildState& s) {
  for (const Intersection& request : s.geometry.intersections()) {
    if (request.target >= s.slots.size() || !s.slots[request.target].present)
      return fail(build_error(fmt::format("intersect: object {} is not a solid", request.target)));
    const std::size_t target = s.slots[request.target].body;
    std::vector<std::size_t> tools;
    for (ObjectId tool : request.tools)
      if (tool < s.slots.size() && s.slots[tool].present) tools.push_back(s.slots[tool].body);
    FacetedSolid result = s.model.objects[target];
    for (std::size_t tool : tools) {
      if (tool == target) return fail(build_error("a solid cannot be its own tool"));
      auto cut = tessark::boolean_faceted(result, s.model.objects[tool], tessark::BooleanOp::Intersection);
      if (!cut) return fail(build_error("intersect: " + tessark::to_text(cut.error())));
      result = std::move(cut).value();
    }
    s.model.objects[target] = std::move(result);
    for (std::size_t tool : tools) s.model.objects[tool] = FacetedSolid{};
    s.model.reset_brep();
  }
  return {};
}

std::vector<tessark::features::PickerEntry> picker_of(const std::vector<EdgePick>& picks) {
  std::vector<tessark::features::PickerEntry> picker;
  for (const EdgePick& pick : picks) {
    if (const auto* roles = std::get_if<EdgePick::Roles>(&pick.value)) {
      picker.push_back({2, {roles->role_a, roles->role_b, 0}});
    } else {
      picker.push_back({0, {}});
    }
  }
  return picker;
}

// The names of faces [from, to): the word numbered on from the count of names that
// already start with it.
void name_cut_faces(std::vector<std::string>& names, std::size_t from, std::size_t to, const std::string& word) {
  std::size_t n = static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [&](const std::string& x) { return x.starts_with(word); }));
  if (names.size() < to) names.resize(to);
  for (std::size_t f = from; f < to; ++f) names[f] = fmt::format("{}{}", word, n++);
}

Status run_edge_cuts(BuildState& s) {
  KernelModel& model = s.model;
  for (const EdgeCut& cut : s.geometry.edge_cuts()) {
    if (cut.object >= s.slots.size() || !s.slots[cut.object].present)
      return fail(build_error(fmt::format("edge cut on object {}, which is not a solid", cut.object)));
    const ObjectSlot slot = s.slots[cut.object];
    if (slot.solid == 0) return fail(build_error("a void has no edges to cut"));
    std::optional<double> solid_size = model.maxh;
    for (const tessark::ObjectSize& size : model.object_sizes)
      if (size.solid_id == slot.solid) {
        solid_size = size.h;
        break;
      }
    auto built = model.brep();
    if (!built) return fail(assembly_error(std::move(built).error()));
    const auto assembled = std::move(built).value();
    const std::vector<tessark::features::PickerEntry> picker = picker_of(cut.picks);
    const FacetedSolid& target = model.objects[slot.body];
    const std::size_t faces_before = target.carriers.size();
    auto done = tessark::features::cut_edges(*assembled, slot.body, slot.solid, target, picker, cut.size,
                                             solid_size, cut.fillet);
    if (!done) return fail(std::move(done).error());
    tessark::features::CutResult result = std::move(done).value();
    const std::string word = cut.fillet ? "fillet" : "chamfer";
    if (!cut.is_void) {
      const std::size_t faces_after = result.solid.carriers.size();
      model.objects[slot.body] = std::move(result.solid);
      name_cut_faces(model.face_names[slot.body].roles, faces_before, faces_after, word);
    } else {
      const std::vector<std::string> names = model.face_names[slot.body].roles;
      for (FacetedSolid& body : result.removed) {
        tessark::FaceNames record{names, std::nullopt, 0};
        name_cut_faces(record.roles, faces_before, body.carriers.size(), word);
        model.objects.push_back(std::move(body));
        model.ids.push_back(0);  // a hole
        model.face_names.push_back(std::move(record));
      }
    }
    model.reset_brep();
  }
  return {};
}

Status run_fuse_groups(BuildState& s) {
  for (const std::vector<ObjectId>& group : s.geometry.fuse_groups()) {
    std::vector<std::uint32_t> ids;
    for (ObjectId id : group)
      if (id < s.slots.size() && s.slots[id].present) ids.push_back(s.slots[id].solid);
    if (ids.size() < 2) continue;
    auto fused = s.model.fuse(ids);
    if (!fused) return fail(build_error(std::move(fused).error().message));
    // Every object in a region the fuse renamed, also one joined to it by an earlier
    // group, now lies in the fused solid.
    std::sort(ids.begin(), ids.end());
    for (ObjectSlot& slot : s.slots)
      if (slot.present && slot.solid != 0 && std::binary_search(ids.begin(), ids.end(), slot.solid))
        slot.solid = *fused;
  }
  for (ObjectId id = 0; id < s.slots.size() && id < s.region_of.size(); ++id)
    if (s.slots[id].present && s.region_of[id] != id) s.slots[id].joined = 1;
  return {};
}

std::vector<FaceRecord> face_records(const Geometry& g, const tessark::Topology& topology,
                                     const std::vector<ObjectSlot>& slots, const BodyOwners& pieces) {
  BodyOwners owners = body_owners(slots);
  owners.insert(owners.end(), pieces.begin(), pieces.end());
  std::stable_sort(owners.begin(), owners.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FaceRecord> records;
  for (std::size_t i = 0; i < topology.faces.size(); ++i) {
    const tessark::TopoFace& f = topology.faces[i];
    const FaceFacts facts{f.sheet, f.solid_index, f.role, f.centroid, f.normal,
                          f.area,  f.sides[0],    f.sides[1], f.box.min, f.box.max};
    if (auto r = g.face_record(facts, static_cast<std::uint32_t>(i), owners)) records.push_back(*r);
  }
  return records;
}

void add_key_sizes(const Geometry& g, KernelModel& model, const std::vector<FaceRecord>& records,
                   const std::vector<ObjectSlot>& slots) {
  for (const KeySize& size : g.key_sizes()) {
    for (const FaceRecord& r : records) {
      if (!keys_match(size.keys, r, slots)) continue;
      tessark::SizeRule rule;
      rule.selection.kind = 1;
      rule.selection.face_filter = tessark::FaceFilter{};
      rule.selection.face_filter->index = r.face;
      rule.selection.face_filter->min_cos = 0.9;
      rule.mode = 0;
      rule.h = size.h * g.size_scale();
      model.size_rules.push_back(rule);
    }
  }
}

// What the exact assembly of the model's solids and sheets holds at its peak, at least,
// per input triangle: the triangles with their exact points and planes, the pieces they
// are cut into, the classification's indexes and the assembled faces. Layouts of
// hundreds to thousands of prisms peak at 2.6 to 2.9 kB a triangle, STEP tessellations
// of long fans at 18 to 27 kB.
constexpr std::uint64_t kAssemblyBytesPerTriangle = 2500;

// Refuses a model whose assembly cannot fit in the memory this process may still take,
// before the assembly starts: a layout of ten thousand discs filled 4 GB in a minute.
Status check_assembly_memory(const KernelModel& model) {
  std::uint64_t triangles = 0, largest = 0;
  for (const FacetedSolid& solid : model.objects) {
    triangles += solid.triangles.size();
    largest = std::max<std::uint64_t>(largest, solid.triangles.size());
  }
  for (const tessark::SheetEntry& sheet : model.sheets) triangles += sheet.sheet.triangles.size();
  memory::PeakEstimate estimate;
  estimate.add("assembly", memory::times(triangles, kAssemblyBytesPerTriangle));
  const std::string what =
      fmt::format("the model build ({} solids and {} sheets of {} triangles, the largest solid {} triangles)",
                  model.objects.size(), model.sheets.size(), triangles, largest);
  return memory::check(what, estimate,
                       "crop the layout, place fewer shapes or shapes of fewer vertices, or raise the limit");
}

}  // namespace

Status transform_sheet(KernelModel& model, std::size_t sheet, const TransformOp& op) {
  if (sheet >= model.sheets.size()) return fail(build_error(fmt::format("no sheet {}", sheet)));
  auto moved = FacetedSolid::transform(model.sheets[sheet].sheet, op);
  if (!moved) return fail(build_error(std::move(moved).error().message));
  model.reset_brep();
  model.sheets[sheet].sheet = std::move(moved).value();
  model.sheet_sources[sheet].ops.push_back(op);
  return {};
}

Result<GeometryBuild> build_kernel_model(const Geometry& geometry) {
  const std::optional<double> global =
      geometry.maxh() ? std::optional<double>(*geometry.maxh() * geometry.size_scale()) : std::nullopt;
  auto model = std::make_unique<KernelModel>(global);
  BuildState s{geometry, *model, std::vector<ObjectSlot>(geometry.objects().size()), {}, {}, false,
               fused_regions(geometry)};

  std::vector<ObjectId> order;
  for (ObjectId id = 0; id < geometry.objects().size(); ++id)
    if (geometry.objects()[id].live) order.push_back(id);
  std::stable_sort(order.begin(), order.end(), [&](ObjectId a, ObjectId b) {
    return geometry.objects()[a].order < geometry.objects()[b].order;
  });
  for (ObjectId id : order) {
    cancel::check();
    if (auto built = build_object(s, id); !built) {
      Error e = std::move(built).error();
      if (!s.file_failed) e.kind = ErrorKind::Runtime;
      return fail(std::move(e));
    }
  }
  QUELLON_TRY_STATUS(as_build_error(run_intersections(s)));
  QUELLON_TRY_STATUS(run_edge_cuts(s));
  QUELLON_TRY_STATUS(as_build_error(run_fuse_groups(s)));
  for (const SizePoints& points : geometry.size_points())
    for (const Vec3& p : points.points) model->size_points.push_back({p, points.h * geometry.size_scale()});

  QUELLON_TRY_STATUS(check_assembly_memory(*model));

  auto topology = tessark::Topology::build(*model);
  if (!topology) return fail(assembly_error(std::move(topology).error()));
  GeometryBuild out;
  out.faces = face_records(geometry, **topology, s.slots, s.piece_owners);
  add_key_sizes(geometry, *model, out.faces, s.slots);
  out.topology = std::move(topology).value();
  out.slots = std::move(s.slots);
  out.model = std::move(model);
  return out;
}

Result<const GeometryBuild*> built_model(const Geometry& geometry) {
  const auto build = [&] { return build_kernel_model(geometry); };
  if (!geometry.cache().empty()) return geometry.cache().get(build);
  // A build is long work, watched for an interrupt; a stopped one leaves the cell empty.
  std::optional<Result<const GeometryBuild*>> out;
  cancel::run_long([&] { out.emplace(geometry.cache().get(build)); });
  return std::move(*out);
}

}  // namespace quellon
