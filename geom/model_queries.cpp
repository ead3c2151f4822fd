/*
 * Answers questions about the built model of a geometry: the face keys of an object, the extents
 * of keys, edges, volumes and bounding boxes. Queries that need the build get it from built_model,
 * then read its slots, which tie an object id to a kernel solid, and its face records, which name
 * the solids on both sides of a face. An object's faces thus come from its slot's solid, and their
 * extents from matching keys against the records. Selection by box or by extreme works on extents
 * the caller already has. hollow combines these queries and is the one function here that changes
 * the geometry, as its last step.
 */
#include "geom/model_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <span>
#include <tuple>
#include <variant>

namespace quellon::geometry {

namespace {

using tessark::PrimitiveSpec;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The first object, in id order, whose present slot holds kernel solid `solid`.
std::optional<ObjectId> slot_holding(const std::vector<ObjectSlot>& slots, std::uint32_t solid) {
  // Fused objects share one kernel solid, so several slots may hold it; the lowest id stands for
  // them all.
  for (ObjectId id = 0; id < slots.size(); ++id) {
    if (slots[id].present && slots[id].solid == solid) return id;
  }
  return std::nullopt;
}

// any < none < an object by id.
std::tuple<int, ObjectId> other_rank(const FaceKey::Other& other) {
  if (std::holds_alternative<FaceKey::AnyOther>(other)) return {0, 0};
  if (const ObjectId* id = std::get_if<ObjectId>(&other)) return {2, *id};
  return {1, 0};
}

// (kind, body, index of a solid face, owner with none first, other); a sheet key's
// index does not count.
auto key_order(const FaceKey& k) {
  const std::uint32_t index = k.kind == FaceKey::kSolidFace ? k.index : 0;
  // The leading flag keeps a key without an owner, (0, 0), apart from one owned by object 0, (1,
  // 0).
  const std::tuple<int, ObjectId> owner{k.owner ? 1 : 0, k.owner.value_or(0)};
  return std::make_tuple(k.kind, k.body, index, owner, other_rank(k.other));
}

void sort_unique(std::vector<FaceKey>& keys) {
  // std::unique drops only neighbours, so the sort must come first. Being stable, it lets the
  // earliest of several equal keys survive, which matters for sheet keys that differ in their
  // index and still compare equal.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const FaceKey& a, const FaceKey& b) { return key_order(a) < key_order(b); });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const FaceKey& a, const FaceKey& b) { return key_order(a) == key_order(b); }),
             keys.end());
}

// Widens [lo, hi] by a box; NaN coordinates fail both tests and are passed over.
void widen(Vec3& lo, Vec3& hi, const Vec3& box_lo, const Vec3& box_hi) {
  // A box turned inside out, with infinite low and minus infinite high corners, changes nothing
  // here, so an extent without faces can be passed in.
  for (int k = 0; k < 3; ++k) {
    if (box_lo[k] < lo[k]) lo[k] = box_lo[k];
    if (box_hi[k] > hi[k]) hi[k] = box_hi[k];
  }
}

std::vector<FaceKey> keys_of_object(const Geometry& g, const GeometryBuild& b, ObjectId id) {
  const GeomObject& o = g.object(id);
  // A sheet has one key, given without a look at the build; whether a face matches it shows only
  // when its extent or face ids are asked for.
  if (o.shape.is_sheet()) return {sheet_key(id)};
  std::vector<FaceKey> keys;
  // An object that left no solid in the build has no faces: an empty list, not an error.
  if (id >= b.slots.size() || !b.slots[id].present) return keys;
  const std::uint32_t solid = b.slots[id].solid;
  for (const FaceRecord& r : b.faces) {
    if (r.solid_a != solid && r.solid_b != solid) continue;
    // The solid across the face. With object 1 in solid 4 and object 2 in solid 7, the face
    // between 4 and 7 gives object 1 a key whose other is object 2. When the far side is 0, the
    // same solid or a solid no slot holds, `other` keeps its default.
    const std::uint32_t far = r.solid_a == solid ? r.solid_b : r.solid_a;
    FaceKey k;
    k.owner = id;
    k.kind = r.kind;
    k.index = r.index;
    k.body = r.body;
    if (far != 0 && far != solid) {
      if (std::optional<ObjectId> holder = slot_holding(b.slots, far)) k.other = *holder;
    }
    keys.push_back(k);
  }
  // Several face records can share kind, index, body and neighbour, and so yield the same key more
  // than once.
  sort_unique(keys);
  return keys;
}

// The extent of each key over the faces it matches: area, box and area-weighted
// centroid, the faces taken in record order. One pass over the faces, which meet only
// the keys of their own identity: an object of thousands of faces (a round trace's
// walls) is not a walk over every face per key.
std::vector<Extent> extents_in(const GeometryBuild& b, std::span<const FaceKey> keys) {
  // Keys by the identity a face record must share: (body, role index) for a solid's
  // face, (body, any index) for a sheet.
  using Identity = std::tuple<ObjectId, bool, std::uint32_t>;
  auto identity = [](std::uint32_t kind, std::uint32_t index, ObjectId body) {
    return kind == FaceKey::kSolidFace ? Identity{body, true, index} : Identity{body, false, 0};
  };
  // Holds positions in `keys` rather than the keys themselves, so a key given twice gets its
  // extent at both places.
  std::map<Identity, std::vector<std::size_t>> by_identity;
  for (std::size_t i = 0; i < keys.size(); ++i) by_identity[identity(keys[i].kind, keys[i].index, keys[i].body)].push_back(i);
  // Starting values that any finite face replaces. A key that matches no face keeps them: an
  // inside-out infinite box and an area of -0.0, the value that leaves every sum unchanged.
  std::vector<Extent> out(keys.size(), Extent{{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}, {0.0, 0.0, 0.0}, -0.0});
  std::vector<Vec3> weighted(keys.size(), Vec3{0.0, 0.0, 0.0});
  for (const FaceRecord& r : b.faces) {
    const auto hit = by_identity.find(identity(r.kind, r.index, r.body));
    if (hit == by_identity.end()) continue;
    for (const std::size_t i : hit->second) {
      // The identity only narrows the candidates, as it leaves out owner and other; the full match
      // is still needed.
      if (!key_matches(keys[i], r, b.slots)) continue;
      Extent& e = out[i];
      e.area += r.area;
      // Weighted by area: faces of area 1 and 3 with centroids at x = 0 and x = 4 sum to 12, and
      // 12 / 4 puts the whole at x = 3.
      for (int k = 0; k < 3; ++k) weighted[i][k] += r.centroid[k] * r.area;
      widen(e.bbox_min, e.bbox_max, r.bbox_min, r.bbox_max);
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The smallest normal double stands in for a zero area, so a key without faces gets a centroid
    // of zero instead of 0 / 0.
    const double w = std::max(out[i].area, std::numeric_limits<double>::min());
    for (int k = 0; k < 3; ++k) out[i].centroid[k] = weighted[i][k] / w;
  }
  return out;
}

Extent extent_in(const GeometryBuild& b, const FaceKey& key) { return extents_in(b, std::span(&key, 1)).front(); }

// The shoelace sum, with the last point joined back to the first. The absolute value makes the
// winding irrelevant: the unit square sums to 2 or -2 and has area 1 either way. An empty ring
// gives 0.
double ring_area(const std::vector<tessark::Point2>& ring) {
  double twice = 0.0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const tessark::Point2& p = ring[i];
    const tessark::Point2& q = ring[(i + 1) % ring.size()];
    twice += p[0] * q[1] - q[0] * p[1];
  }
  return std::abs(twice) / 2.0;
}

// The volume of a primitive in closed form, or none for a kind without one (a sphere
// of a given subdivision level among them).
struct ClosedFormVolume {
  std::optional<double> operator()(const PrimitiveSpec::Box& b) const { return b.size[0] * b.size[1] * b.size[2]; }
  std::optional<double> operator()(const PrimitiveSpec::Cylinder& c) const {
    return c.height * c.radius * c.radius * std::numbers::pi;
  }
  std::optional<double> operator()(const PrimitiveSpec::Sphere& s) const {
    return s.radius * s.radius * s.radius * (4.0 * std::numbers::pi / 3.0);
  }
  std::optional<double> operator()(const PrimitiveSpec::Cone& c) const {
    // The frustum formula; with r1 equal to r2 it becomes the cylinder's, and with one of them
    // zero a pointed cone's.
    return c.height * std::numbers::pi * (c.r2 * c.r2 + c.r1 * c.r1 + c.r1 * c.r2) / 3.0;
  }
  std::optional<double> operator()(const PrimitiveSpec::PolygonExtrusion& p) const {
    // Correct as long as the holes lie inside the outer ring and do not overlap, since each is
    // subtracted in full.
    double area = ring_area(p.outer);
    for (const auto& hole : p.holes) area -= ring_area(hole);
    return area * p.height;
  }
  std::optional<double> operator()(const PrimitiveSpec::Torus& t) const {
    return t.minor_radius * t.major_radius * (2.0 * std::numbers::pi * std::numbers::pi) * t.minor_radius;
  }
  std::optional<double> operator()(const PrimitiveSpec::Wedge& w) const {
    // The mean of the bottom width size[0] and the top width top_x, times the other two sides; a
    // top_x of 0 gives half the box.
    return w.size[2] * w.size[1] * (w.size[0] + w.top_x) * 0.5;
  }
  template <class Other>
  std::optional<double> operator()(const Other&) const {
    // Overload resolution prefers the exact matches above, so this takes just the kinds not
    // listed. A new kind compiles without a formula and is reported by object_volume as having
    // none.
    return std::nullopt;
  }
};

// The closed-form volume of solid object `id` after its stretches.
Result<double> object_volume(const Geometry& g, ObjectId id) {
  const GeomObject& o = g.object(id);
  const auto* spec = std::get_if<PrimitiveSpec>(&o.shape.value);
  if (!spec) return fail(Error::value(fmt::format("object {}: no closed-form volume (not a primitive solid)", id)));
  const auto& cuts = g.intersections();
  // An intersection may cut part of the primitive away, after which its formula no longer
  // describes the solid.
  if (std::any_of(cuts.begin(), cuts.end(), [&](const Intersection& i) { return i.target == id; })) {
    return fail(Error::value(fmt::format("object {}: no closed-form volume (intersected)", id)));
  }
  std::optional<double> volume = std::visit(ClosedFormVolume{}, spec->value);
  if (!volume) return fail(Error::value(fmt::format("object {}: no closed-form volume for this shape", id)));
  for (const tessark::TransformOp& op : o.transforms) {
    // Stretches are the transforms that add a factor. The absolute value keeps a mirroring stretch
    // from turning the volume negative: factors (2, 1, -3) multiply it by 6.
    if (const auto* s = std::get_if<tessark::TransformOp::Stretch>(&op.value)) {
      *volume *= std::abs(s->factors[0] * s->factors[1] * s->factors[2]);
    }
  }
  return *volume;
}

// The volume of the union of kernel solids `solids` (sorted) as the model facets them:
// the divergence theorem over the triangles between a solid of the set and the rest.
Result<double> faceted_volume(const tessark::KernelModel& model, const std::vector<std::uint32_t>& solids) {
  QUELLON_TRY(assembled, model.brep());
  const tessark::Plc& plc = assembled->plc;
  const auto in_solids = [&](std::uint32_t s) { return std::binary_search(solids.begin(), solids.end(), s); };
  double six_volume = 0.0;
  for (std::size_t t = 0; t < plc.triangles.size(); ++t) {
    const tessark::RegionPair sides = plc.triangle_regions[t];
    // +1 when just the back side is in the set, -1 when just the front side is. A triangle with
    // both or neither side in the set gives 0, so walls between two solids of the set drop out.
    const int sign = int(in_solids(sides.back)) - int(in_solids(sides.front));
    if (sign == 0) continue;
    const auto& [i, j, k] = plc.triangles[t];
    const tessark::Vec3 &p = plc.vertices[i], &q = plc.vertices[j], &r = plc.vertices[k];
    // The determinant of the three corners, six times the signed volume of the tetrahedron they
    // form with the origin. Summed over a closed, consistently wound surface, the parts outside
    // the solid cancel. For the corner tetrahedron with unit legs only the slanted face counts: 1,
    // hence a volume of 1/6.
    six_volume += sign * (p[0] * (q[1] * r[2] - q[2] * r[1]) - p[1] * (q[0] * r[2] - q[2] * r[0]) +
                          p[2] * (q[0] * r[1] - q[1] * r[0]));
  }
  return six_volume / 6.0;
}

Extent point_extent(const Vec3& p) { return Extent{p, p, p, 0.0}; }

Extent box_extent(const Box6& box) {
  Extent e;
  for (int k = 0; k < 3; ++k) {
    // Box6 stores the three low coordinates first and the three high ones after them.
    e.bbox_min[k] = box[k];
    e.bbox_max[k] = box[k + 3];
    e.centroid[k] = (box[k] + box[k + 3]) / 2.0;
  }
  return e;
}

Result<Extent> extent_of_key(const Geometry& g, const LoadedMesh* loaded, const Key& key) {
  if (const auto* f = std::get_if<Key::Face>(&key.value)) return extent_of(g, to_face_key(face_selection(*f)));
  if (const auto* o = std::get_if<Key::Object>(&key.value)) return face_extents_of(g, o->id);
  if (const auto* e = std::get_if<Key::Edge>(&key.value)) {
    // An id past the objects goes straight to the "has no edge" error below and never reaches
    // edges_of.
    if (e->id < g.objects().size()) {
      QUELLON_TRY(edges, edges_of(g, e->id));
      for (const ObjectEdge& edge : edges) {
        // The roles must match in order, and object_edges stores the smaller one first: an edge
        // between roles 5 and 2 is found as (2, 5).
        if (edge.role_a == e->role_a && edge.role_b == e->role_b) return point_extent(edge.midpoint);
      }
    }
    return fail(Error::value(fmt::format("object {} has no edge ({}, {})", e->id, e->role_a, e->role_b)));
  }
  const auto& group = std::get<Key::Group>(key.value);
  if (!loaded) return fail(Error::key(fmt::format("no loaded mesh for group '{}'", group.name)));
  auto found = find_mesh_group(loaded->groups, group.name);
  if (!found) {
    Error missing = std::move(found).error();
    // The text of the lookup's error is kept but its kind changed, so an unknown group and a
    // missing loaded mesh both arrive as key errors.
    missing.kind = ErrorKind::Key;
    return fail(std::move(missing));
  }
  return box_extent(loaded_mesh::group_bbox(loaded->volume, **found));
}

}  // namespace

Result<std::vector<ObjectEdge>> edges_of(const Geometry& g, ObjectId id) {
  (void)g.object(id);
  QUELLON_TRY(b, built_model(g));
  // A build without topology gives an empty list, not an error.
  if (!b->topology) return std::vector<ObjectEdge>{};
  return object_edges(b->topology->edges, b->faces, id);
}

std::vector<ObjectEdge> object_edges(std::span<const tessark::TopoEdge> edges, std::span<const FaceRecord> faces,
                                     ObjectId id) {
  // Records stand in face order, at most one per face.
  auto record_of = [&](std::uint32_t face) -> const FaceRecord* {
    // A binary search, so the records must ascend by face number; a face without a record gives
    // null and is passed over.
    auto it = std::lower_bound(faces.begin(), faces.end(), face,
                               [](const FaceRecord& r, std::uint32_t f) { return r.face < f; });
    return it != faces.end() && it->face == face ? &*it : nullptr;
  };
  std::vector<ObjectEdge> out;
  for (const tessark::TopoEdge& edge : edges) {
    std::uint32_t roles[2] = {0, 0};
    std::size_t count = 0;
    for (std::uint32_t face : edge.faces) {
      const FaceRecord* r = record_of(face);
      if (!r || r->kind != FaceKey::kSolidFace || r->body != id) continue;
      if (count < 2) roles[count] = r->index;
      // Counted past two on purpose: an edge where three faces of the object meet ends with a
      // count of 3 and is left out, as is one that touches a single face.
      ++count;
    }
    if (count != 2) continue;
    out.push_back({std::min(roles[0], roles[1]), std::max(roles[0], roles[1]), edge.midpoint});
  }
  // Two roles may meet along several edges. The stable sort keeps those in topology order, so the
  // midpoint that survives the erase is that of the first one.
  std::stable_sort(out.begin(), out.end(), [](const ObjectEdge& a, const ObjectEdge& b) {
    return std::tie(a.role_a, a.role_b) < std::tie(b.role_a, b.role_b);
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const ObjectEdge& a, const ObjectEdge& b) {
                          return a.role_a == b.role_a && a.role_b == b.role_b;
                        }),
            out.end());
  return out;
}

Result<std::vector<FaceKey>> faces_of(const Geometry& g, ObjectId id) {
  (void)g.object(id);  // past the list: refused before the model is built
  QUELLON_TRY(b, built_model(g));
  return keys_of_object(g, *b, id);
}

Result<Extent> extent_of(const Geometry& g, const FaceKey& key) {
  QUELLON_TRY(b, built_model(g));
  // A key that matches no face is no error: its extent comes back with an inside-out infinite box.
  return extent_in(*b, key);
}

Result<Extent> face_extents_of(const Geometry& g, ObjectId id) {
  QUELLON_TRY(keys, faces_of(g, id));
  Extent whole;
  if (keys.empty()) return whole;
  QUELLON_TRY(b, built_model(g));
  whole.bbox_min = {kInf, kInf, kInf};
  whole.bbox_max = {-kInf, -kInf, -kInf};
  for (const Extent& e : extents_in(*b, keys)) widen(whole.bbox_min, whole.bbox_max, e.bbox_min, e.bbox_max);
  // The middle of the common box, not the area-weighted centroid that extent_of gives for a single
  // key.
  for (int k = 0; k < 3; ++k) whole.centroid[k] = (whole.bbox_min[k] + whole.bbox_max[k]) / 2.0;
  return whole;
}

Result<Box6> model_bbox(const Geometry& g) {
  QUELLON_TRY(b, built_model(g));
  Vec3 lo{kInf, kInf, kInf};
  Vec3 hi{-kInf, -kInf, -kInf};
  for (const FaceRecord& r : b->faces) widen(lo, hi, r.bbox_min, r.bbox_max);
  // Objects that make nothing to bound would give a box inside out; only a geometry
  // without objects has that box.
  const bool live = std::any_of(g.objects().begin(), g.objects().end(), [](const GeomObject& o) { return o.live; });
  // Equality passes, so a flat model such as a lone sheet at z = 0 still has a box.
  if (live && !(lo[0] <= hi[0] && lo[1] <= hi[1] && lo[2] <= hi[2]))
    return fail(Error::runtime("the model is empty: its objects leave no face to bound"));
  return Box6{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
}

std::vector<std::size_t> select_on_box(std::span<const Extent> extents, const Box6& box, double t) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    // The results are positions in `extents`, in ascending order, not face numbers.
    if (lies_flat_on_box(extents[i], box, t)) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> select_extreme(std::span<const Extent> extents, int axis, bool max, double t) {
  double e = max ? -kInf : kInf;
  for (const Extent& x : extents) {
    const double v = x.centroid[axis];
    if (max ? v > e : v < e) e = v;  // NaN fails both
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    // Measured from the extreme found above, so ties come back together: centroids 0, 5 and
    // 5.0000000001 with max and t = 1e-9 select positions 1 and 2. A NaN centroid fails this test
    // too, and an empty input selects nothing.
    if (std::abs(extents[i].centroid[axis] - e) <= t) out.push_back(i);
  }
  return out;
}

double selection_tolerance(const Box6& scene) {
  const double size = std::max({scene[3] - scene[0], scene[4] - scene[1], scene[5] - scene[2]});
  // A billionth of the longest side: a scene of 20 by 10 by 5 gives 2e-8. The floor keeps the
  // tolerance above zero for a scene shrunk to a point or an inside-out box.
  return std::max(size, 1e-300) * 1e-9;
}

Result<std::vector<std::uint32_t>> void_kernel_ids(const Geometry& g) {
  QUELLON_TRY(b, built_model(g));
  std::vector<std::uint32_t> ids;
  const auto& objects = g.objects();
  for (ObjectId id = 0; id < objects.size() && id < b->slots.size(); ++id) {
    // Ids come in object order, and voids that share a solid repeat its number.
    if (objects[id].live && objects[id].is_void && b->slots[id].present) ids.push_back(b->slots[id].solid);
  }
  return ids;
}

std::optional<ObjectId> has_kernel_solid(const Geometry& g, std::uint32_t solid) {
  auto b = built_model(g);
  // A failed build reads the same as a solid no object holds; the error itself is not passed on.
  if (!b) return std::nullopt;
  return slot_holding((*b)->slots, solid);
}

Result<std::optional<Hollow>> hollow(Geometry& g, std::string_view name) {
  std::vector<ObjectId> ids;
  const auto& objects = g.objects();
  for (ObjectId id = 0; id < objects.size(); ++id) {
    const GeomObject& o = objects[id];
    if (o.live && !o.shape.is_sheet() && o.name && *o.name == name) ids.push_back(id);
  }
  // No live solid of that name is an empty result rather than an error, which leaves the caller to
  // decide.
  if (ids.empty()) return std::optional<Hollow>{};
  double volume = 0.0;
  for (ObjectId id : ids) {
    // Each object needs a closed form, even when the sum is replaced further down for fused
    // solids; one without it refuses the call.
    QUELLON_TRY(v, object_volume(g, id));
    volume += v;
  }
  Hollow h;
  for (ObjectId id : ids) {
    QUELLON_TRY(keys, faces_of(g, id));
    h.walls.insert(h.walls.end(), keys.begin(), keys.end());
  }
  sort_unique(h.walls);
  QUELLON_TRY(b, built_model(g));
  // Objects fused into one solid each give a key to every face of it: the area is that
  // of the distinct faces, and the volume that of the distinct solids, whose closed
  // forms would count an overlap twice.
  std::vector<std::uint32_t> solids;
  for (ObjectId id : ids)
    if (id < b->slots.size() && b->slots[id].present && b->slots[id].solid != 0) solids.push_back(b->slots[id].solid);
  std::sort(solids.begin(), solids.end());
  // A number that occurs twice means two of the objects ended up in one solid. It has to be tested
  // before the erase removes the repeats.
  const bool fused = std::adjacent_find(solids.begin(), solids.end()) != solids.end();
  solids.erase(std::unique(solids.begin(), solids.end()), solids.end());
  const auto in_solids = [&](std::uint32_t s) { return std::binary_search(solids.begin(), solids.end(), s); };
  double area = 0.0;
  // Walking the records, not the keys, counts each face once, even one that lies between two of
  // the named solids.
  for (const FaceRecord& r : b->faces)
    if (in_solids(r.solid_a) || in_solids(r.solid_b)) area += r.area;
  if (fused && b->model) {
    // Two unit cubes fused with half of each overlapping sum to 2 in closed form, while the facets
    // give the true 1.5.
    QUELLON_TRY(v, faceted_volume(*b->model, solids));
    volume = v;
  }
  // Negated so that a NaN volume or area is refused too.
  if (!(volume > 0.0) || !(area > 0.0)) {
    return fail(Error::value(fmt::format("'{}' encloses no volume", name)));
  }
  // Twice the volume over the surface is close to the thickness of a thin plate: 10 by 10 by 0.1
  // has volume 10 and area 204, which gives about 0.098.
  h.thickness = 2.0 * volume / area;
  // Comes after every step that can fail, so a refused call leaves the objects as they were. The
  // walls and the thickness are likewise taken from the model in which these objects were not yet
  // made void by this call.
  g.make_void(ids);
  return std::optional<Hollow>{std::move(h)};
}

Result<std::vector<Extent>> extents_of_keys(const Geometry& g, const LoadedMesh* loaded, std::span<const Key> keys) {
  std::vector<Extent> out;
  out.reserve(keys.size());
  for (const Key& key : keys) {
    // The first key that fails ends the call; otherwise entry i of the result belongs to key i.
    QUELLON_TRY(e, extent_of_key(g, loaded, key));
    out.push_back(e);
  }
  return out;
}

Result<std::vector<std::uint32_t>> face_ids(const Geometry& g, std::span<const FaceKey> keys) {
  QUELLON_TRY(b, built_model(g));
  std::vector<std::uint32_t> ids;
  const std::vector<FaceKey> list(keys.begin(), keys.end());
  // Walked by face record, so the ids come in the order of the build and not of the keys. A face
  // that several keys match is listed once, and a key without a face adds nothing.
  for (const FaceRecord& r : b->faces) {
    if (keys_match(list, r, b->slots)) ids.push_back(r.face);
  }
  return ids;
}

}  // namespace quellon::geometry
