/*
 * Keeps a geometry as a list of object descriptions plus requests on them (fuses, intersections,
 * edge cuts, sizes) and edits that description. Object ids are indices into the list, so removal
 * only clears a flag and later ids keep their meaning. Edits that change the model or its mesh
 * sizes drop the cache, while names leave it alone. For a built model, body_owners turns the slots
 * into a sorted table, which face_record searches to trace a kernel face back to its object.
 */
#include "geom/geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"

namespace quellon {

using tessark::PrimitiveSpec;
using tessark::Sheet;

// Pairs each present slot's body with its object id, sorted by body for the binary search in
// face_record. Bodies 5, 2, 5 for ids 0, 1, 2 give (2,1), (5,0), (5,2), so a lookup of 5 finds id
// 0.
BodyOwners body_owners(const std::vector<ObjectSlot>& slots) {
  BodyOwners owners;
  for (ObjectId id = 0; id < slots.size(); ++id) {
    if (slots[id].present) owners.emplace_back(slots[id].body, id);
  }
  // Stable: where two slots name one body, the lower id owns it.
  std::stable_sort(owners.begin(), owners.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return owners;
}

void Geometry::check_id(ObjectId id) const {
  if (id >= objects_.size()) {
    internal_error(fmt::format("object id {} is past the object list ({} objects)", id,
                               objects_.size()));
  }
}

const GeomObject& Geometry::object(ObjectId id) const {
  check_id(id);
  return objects_[id];
}

GeomObject& Geometry::mutable_object(ObjectId id) {
  check_id(id);
  return objects_[id];
}

ObjectId Geometry::push_object(ObjectShape shape, std::optional<double> maxh) {
  GeomObject o;
  o.maxh = maxh;
  o.shape = std::move(shape);
  // Takes the counter without raising it, so objects added between two bring_to_front calls share
  // an order and rank by id.
  o.order = order_counter_;
  objects_.push_back(std::move(o));
  drop_cache();
  return objects_.size() - 1;
}

ObjectId Geometry::push_box(const Vec3& size, const Vec3& corner, std::optional<double> maxh) {
  return push_object({PrimitiveSpec{PrimitiveSpec::Box{size, corner}}}, maxh);
}

ObjectId Geometry::push_solid(ObjectShape shape, std::optional<double> maxh) {
  return push_object(std::move(shape), maxh);
}

ObjectId Geometry::push_sheet(ObjectShape shape, std::optional<double> maxh) {
  return push_object(std::move(shape), maxh);
}

ObjectId Geometry::copy(ObjectId id) {
  // A copy by value, because push_back may reallocate objects_ and would leave a reference
  // dangling. Sizes, transforms, shape and flags carry over; fuse groups, cuts and key sizes that
  // name the source id are not extended to the copy.
  GeomObject c = object(id);
  c.name.reset();
  c.order = order_counter_;
  objects_.push_back(std::move(c));
  drop_cache();
  return objects_.size() - 1;
}

void Geometry::remove(ObjectId id) {
  mutable_object(id).live = false;
  drop_cache();
}

void Geometry::make_void(const std::vector<ObjectId>& ids) {
  for (ObjectId id : ids) check_id(id);
  for (ObjectId id : ids) objects_[id].is_void = true;
  drop_cache();
}

void Geometry::push_transform(ObjectId id, tessark::TransformOp op) {
  mutable_object(id).transforms.push_back(std::move(op));
  drop_cache();
}

void Geometry::set_sheet(ObjectId id, tessark::Sheet sheet) {
  GeomObject& o = mutable_object(id);
  QUELLON_ASSERT(std::holds_alternative<tessark::Sheet>(o.shape.value), "set_sheet on an object that is no single sheet");
  o.shape.value = std::move(sheet);
  drop_cache();
}

void Geometry::bring_to_front(const std::vector<ObjectId>& ids) {
  for (ObjectId id : ids) check_id(id);
  // Raising the counter first puts each id in front of the ones before it. With the counter at 3,
  // ids {5, 2} get orders 4 and 5; an object added next also gets 5 and wins over 2 by its higher
  // id.
  for (ObjectId id : ids) objects_[id].order = ++order_counter_;
  drop_cache();
}

void Geometry::set_material_maxh(ObjectId id, std::optional<double> h) {
  GeomObject& o = mutable_object(id);
  // Setting the same size again keeps the cached model, which avoids a rebuild.
  if (o.material_maxh == h) return;
  o.material_maxh = h;
  drop_cache();
}

void Geometry::set_object_maxh(ObjectId id, std::optional<double> h) {
  mutable_object(id).maxh = h;
  drop_cache();
}

void Geometry::set_global_maxh(std::optional<double> h) {
  maxh_ = h;
  drop_cache();
}

Status Geometry::set_size_scale(double scale) {
  if (!std::isfinite(scale) || !(scale > 0.0)) {
    return fail(Error::value("size_scale must be a positive number, got " + text::plain(scale)));
  }
  if (scale == size_scale_) return {};
  size_scale_ = scale;
  drop_cache();
  return {};
}

void Geometry::name_object(ObjectId id, std::optional<std::string> name) {
  mutable_object(id).name = std::move(name);
}

Status Geometry::extrude(ObjectId id, const Vec3& vector) {
  GeomObject& o = mutable_object(id);
  // A push straight along z of an untransformed polygon or horizontal plate becomes a prism
  // primitive. Other sheets keep their pieces and a sweep vector.
  if (vector[0] == 0.0 && vector[1] == 0.0 && o.transforms.empty()) {
    std::optional<PrimitiveSpec::PolygonExtrusion> prism;
    if (const Sheet* s = std::get_if<Sheet>(&o.shape.value)) {
      if (const auto* poly = std::get_if<Sheet::Polygon>(&s->value)) {
        prism = PrimitiveSpec::PolygonExtrusion{poly->outer, poly->holes, 0.0, poly->position};
      } else if (const auto* plate = std::get_if<Sheet::Plate>(&s->value);
                 plate && plate->u[2] == 0.0 && plate->v[2] == 0.0) {
        const Vec3& u = plate->u;
        const Vec3& v = plate->v;
        // The corners run around the plate relative to plate->corner: u = (2,0) and v = (0,1) give
        // (0,0), (2,0), (2,1), (0,1).
        prism = PrimitiveSpec::PolygonExtrusion{
            {{0.0, 0.0}, {u[0], u[1]}, {u[0] + v[0], u[1] + v[1]}, {v[0], v[1]}},
            {},
            0.0,
            plate->corner};
      }
    }
    if (prism) {
      // The prism grows upward from its base, whichever way the sheet was pushed.
      prism->height = std::abs(vector[2]);
      // A sheet at z = 5 pushed by -2 gets height 2 and its base at z = 3.
      if (vector[2] < 0.0) prism->position[2] += vector[2];
      // The prism must own copies of the outline by now, since this assignment destroys the sheet
      // that s, poly and plate point into.
      o.shape.value = PrimitiveSpec{std::move(*prism)};
      drop_cache();
      return {};
    }
  }
  std::vector<SheetPiece> pieces;
  if (const Sheet* s = std::get_if<Sheet>(&o.shape.value)) {
    pieces.push_back({*s, {}});
  } else if (const auto* sp = std::get_if<ObjectShape::SheetPieces>(&o.shape.value)) {
    pieces = sp->pieces;
  } else {
    // Solids and objects already extruded end here, with the object unchanged and the cache kept.
    return fail(Error::value(fmt::format("object {} is not a sheet", id)));
  }
  o.shape.value = ObjectShape::Extrusion{std::move(pieces), vector, o.transforms.size()};
  drop_cache();
  return {};
}

Status Geometry::check_solids(const std::vector<ObjectId>& ids) const {
  for (ObjectId id : ids) {
    if (object(id).shape.is_sheet()) return fail(Error::value(fmt::format("object {} is not a solid", id)));
  }
  return {};
}

void Geometry::add_fuse_group(std::vector<ObjectId> ids) {
  for (ObjectId id : ids) check_id(id);
  fuse_groups_.push_back(std::move(ids));
  drop_cache();
}

void Geometry::add_intersection(ObjectId target, std::vector<ObjectId> tools) {
  check_id(target);
  for (ObjectId id : tools) check_id(id);
  intersections_.push_back({target, std::move(tools)});
  drop_cache();
}

void Geometry::add_edge_cut(EdgeCut cut) {
  edge_cuts_.push_back(std::move(cut));
  drop_cache();
}

void Geometry::add_key_size(KeySize size) {
  key_sizes_.push_back(std::move(size));
  drop_cache();
}

void Geometry::add_size_points(SizePoints points) {
  if (points.points.empty()) return;
  size_points_.push_back(std::move(points));
  drop_cache();
}

void Geometry::set_key_name(const FaceKey& key, std::optional<std::string> name) {
  if (name) {
    key_names_.insert_or_assign(key, std::move(*name));
  } else {
    key_names_.erase(key);
  }
}

std::optional<std::string> Geometry::key_name(const FaceKey& key) const {
  auto it = key_names_.find(key);
  if (it == key_names_.end()) return std::nullopt;
  return it->second;
}

// Returns none when no present object owns the face's body. The owners must be sorted by body, as
// body_owners leaves them.
std::optional<FaceRecord> Geometry::face_record(const FaceFacts& f, std::uint32_t face,
                                                const BodyOwners& owners) const {
  FaceRecord r;
  if (f.sheet != 0) {
    // Sheets are numbered from 1 here, with 0 for a face that comes from no sheet, so f.sheet = 3
    // means object 2.
    const ObjectId id = f.sheet - 1;
    const bool extruded =
        id < objects_.size() && std::holds_alternative<ObjectShape::Extrusion>(objects_[id].shape.value);
    // Faces of an extruded object that still carry a sheet number are recorded as solid face 0, so
    // a key made by sheet_key does not match them.
    r.kind = extruded ? FaceKey::kSolidFace : FaceKey::kSheet;
    r.index = 0;
    r.body = id;
  } else {
    auto it = std::lower_bound(owners.begin(), owners.end(), f.body,
                               [](const auto& e, std::uint32_t body) { return e.first < body; });
    if (it == owners.end() || it->first != f.body) return std::nullopt;
    r.kind = FaceKey::kSolidFace;
    r.index = f.role;
    r.body = it->second;
  }
  r.centroid = f.centroid;
  r.normal = f.normal;
  r.area = f.area;
  r.solid_a = f.solid_a;
  r.solid_b = f.solid_b;
  r.bbox_min = f.bbox_min;
  r.bbox_max = f.bbox_max;
  r.face = face;
  return r;
}

}  // namespace quellon
