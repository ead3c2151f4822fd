#pragma once
// The geometry model behind the Python class Geometry: a scene kept as a description
// (objects that say how to build solids and sheets, requests that act on several
// objects, size requests and face names) and a cache of the kernel model built from
// it. Edits change the description only and drop the cache; the first query after
// an edit rebuilds it.
//
// Ids: an object's id is its index in the object list, never reused. An id past the
// list is a broken invariant of the caller: it stops the call with an internal error
// before anything changes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geom/face_key.hpp"
#include "geom/geom_object.hpp"
#include "geom/geometry_cache.hpp"

namespace quellon {

enum class SheetBooleanOp { Union, Difference, Intersection };

// What the build reads of one topology face to make its record.
struct FaceFacts {
  std::uint32_t sheet = 0;  // sheet object id + 1 for a face a sheet put in; 0 otherwise
  std::uint32_t body = 0;
  std::uint32_t role = 0;
  Vec3 centroid{};
  Vec3 normal{};
  double area = 0.0;
  std::uint32_t solid_a = 0;
  std::uint32_t solid_b = 0;
  Vec3 bbox_min{};
  Vec3 bbox_max{};
};

// (kernel body, object id) of every present slot, sorted by body.
using BodyOwners = std::vector<std::pair<std::uint32_t, ObjectId>>;
BodyOwners body_owners(const std::vector<ObjectSlot>& slots);

class Geometry {
 public:
  Geometry() = default;
  explicit Geometry(std::optional<double> maxh) : maxh_(maxh) {}

  // --- The description ---------------------------------------------------------
  std::optional<double> maxh() const { return maxh_; }
  const std::vector<GeomObject>& objects() const { return objects_; }
  const GeomObject& object(ObjectId id) const;
  const std::vector<EdgeCut>& edge_cuts() const { return edge_cuts_; }
  const std::vector<Intersection>& intersections() const { return intersections_; }
  const std::vector<std::vector<ObjectId>>& fuse_groups() const { return fuse_groups_; }
  const std::vector<KeySize>& key_sizes() const { return key_sizes_; }
  const std::vector<SizePoints>& size_points() const { return size_points_; }
  std::uint64_t order_counter() const { return order_counter_; }
  const std::map<FaceKey, std::string>& key_names() const { return key_names_; }
  double size_scale() const { return size_scale_; }
  const GeometryCache& cache() const { return cache_; }
  GeometryCache& cache() { return cache_; }

  // --- Objects -----------------------------------------------------------------
  // New objects take the current order counter (which does not advance), no
  // material size, transforms or name; they are live and not void.
  ObjectId push_box(const Vec3& size, const Vec3& corner, std::optional<double> maxh);
  ObjectId push_solid(ObjectShape shape, std::optional<double> maxh);
  ObjectId push_sheet(ObjectShape shape, std::optional<double> maxh);
  // A deep copy in the same place, without the name, at the current order counter.
  ObjectId copy(ObjectId id);
  void remove(ObjectId id);
  void make_void(const std::vector<ObjectId>& ids);
  void push_transform(ObjectId id, tessark::TransformOp op);
  // Puts `sheet` in the place of a sheet object's sheet (its transforms stay).
  void set_sheet(ObjectId id, tessark::Sheet sheet);
  // The k-th id (from 1) gets order_counter + k; the counter ends at the last stamp.
  void bring_to_front(const std::vector<ObjectId>& ids);
  // Drops the cache only when the value changes.
  void set_material_maxh(ObjectId id, std::optional<double> h);
  void set_object_maxh(ObjectId id, std::optional<double> h);
  void set_global_maxh(std::optional<double> h);
  // Refuses a value that is not finite and positive; an equal value changes nothing.
  Status set_size_scale(double scale);
  void name_object(ObjectId id, std::optional<std::string> name);  // none clears; keeps the cache
  // A flat sheet extruded along z becomes a polygon prism; any other sheet an
  // Extrusion that keeps the object's transforms.
  Status extrude(ObjectId id, const Vec3& vector);
  // "object {} is not a solid" for the first sheet among the ids.
  Status check_solids(const std::vector<ObjectId>& ids) const;

  // --- Requests ----------------------------------------------------------------
  void add_fuse_group(std::vector<ObjectId> ids);
  void add_intersection(ObjectId target, std::vector<ObjectId> tools);
  void add_edge_cut(EdgeCut cut);  // its object is checked by the build
  void add_key_size(KeySize size);
  void add_size_points(SizePoints points);  // no points: nothing recorded
  // Some name: insert or replace; none: remove the entry. Keeps the cache.
  void set_key_name(const FaceKey& key, std::optional<std::string> name);
  std::optional<std::string> key_name(const FaceKey& key) const;

  // --- Sheet booleans and profiles (sheet_boolean.cpp) --------------------------
  // The target takes the result and the tools are used up; a failed call changes
  // nothing.
  Status sheet_boolean(SheetBooleanOp op, ObjectId target, const std::vector<ObjectId>& tools);
  // The pieces of a sheet object, each carrying the object's transforms after its own.
  Result<std::vector<SheetPiece>> sheet_pieces(ObjectId id) const;
  // The outer ring of a live single sheet, after the object's transforms.
  Result<tessark::Ring3> sheet_profile(ObjectId id) const;

  // --- Loft, revolve and sweep (path.cpp) ---------------------------------------
  // The ruled solid between two sheet profiles, which are used up.
  Result<ObjectId> loft(ObjectId a, ObjectId b, std::optional<double> maxh);
  // The solid a sheet profile sweeps turning by `angle` radians about the line through
  // `point` along `axis` (a zero or non-finite axis is refused); the profile is used up.
  // Profile points closer to the axis than the kernel's resolution of the solid (1e-6 of
  // its size) lie on it; a profile that crosses the axis by more, or that touches it at a
  // single point and turns a full turn, is refused.
  Result<ObjectId> revolve(ObjectId id, const Vec3& point, const Vec3& axis, double angle,
                           std::optional<double> maxh);
  // A round tube along the spline through `points`, its radius that of the unmoved
  // disc `profile`, which is used up.
  Result<ObjectId> sweep(ObjectId profile, const std::vector<Vec3>& points,
                         std::optional<double> maxh);

  // --- Build helpers -------------------------------------------------------------
  // The record of one topology face numbered `face`, or none when no object owns it.
  std::optional<FaceRecord> face_record(const FaceFacts& facts, std::uint32_t face,
                                        const BodyOwners& owners) const;

  void drop_cache() { cache_.drop(); }

 private:
  void check_id(ObjectId id) const;
  GeomObject& mutable_object(ObjectId id);
  ObjectId push_object(ObjectShape shape, std::optional<double> maxh);

  std::optional<double> maxh_;
  std::vector<GeomObject> objects_;
  std::vector<EdgeCut> edge_cuts_;
  std::vector<Intersection> intersections_;
  std::vector<std::vector<ObjectId>> fuse_groups_;
  std::vector<KeySize> key_sizes_;
  std::vector<SizePoints> size_points_;
  std::uint64_t order_counter_ = 0;
  std::map<FaceKey, std::string> key_names_;
  double size_scale_ = 1.0;
  GeometryCache cache_;
};

}  // namespace quellon
