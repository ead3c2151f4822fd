// The geometry functions of the hidden `_testing` submodule: the records of a
// Geometry as Python values (what the modelling methods recorded), a stand-in build
// of its cached model (to see which calls drop it), and a last mesh installed from an
// MSH file with given groups, as a mesh of the objects would leave it, and the mesh of
// the objects by the block route or the whole route with what the block route planned
// and meshed before its finish stage.
#include "python/testing_geometry.hpp"

#include <string>
#include <utility>
#include <vector>

#include "geom/kernel_build.hpp"
#include "geom/msh_reader.hpp"
#include "geom/model_queries.hpp"
#include "python/args.hpp"
#include "python/geometry.hpp"
#include "python/geometry_methods.hpp"
#include "python/module_add.hpp"
#include "python/native_arg.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"

namespace quellon::py {
namespace {

using geometry_methods::Bound;
using geometry_methods::none;
using geometry_methods::tuple_of;
using pyconv::to_py;
using tessark::PrimitiveSpec;
using tessark::Sheet;
using tessark::TransformOp;

// Takes the vector by value because each reference is given away: release() hands it to the list,
// and the vector is left holding empty refs. An empty vector gives an empty list.
PyRef list_of_refs(std::vector<PyRef> items) {
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(items.size())));
  // PyList_New leaves each slot null, so the slots are all filled here before other code can see
  // the list. PyList_SetItem steals its reference, which is why the item is released and not just
  // read.
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return list;
}

// This overload set is what Fields::set and the templates below convert through, so a new field
// type needs an overload here. Pass integers as exactly std::uint64_t: another integer type
// converts equally well to double, std::uint64_t and bool, and the call is ambiguous. A string
// literal would pick the bool overload, since pointer to bool is a standard conversion and
// std::string is a user-defined one.
PyRef py_of(double x) { return to_py(x); }
PyRef py_of(std::uint64_t x) { return to_py(x); }
PyRef py_of(bool x) { return to_py(x); }
PyRef py_of(const std::string& s) { return to_py(s); }
PyRef py_of(const Vec3& v) { return pyconv::vec3_into_list(v); }
PyRef py_of(const tessark::Point2& p) { return pyconv::list_of<double>(p); }
// Declared ahead of the templates, which call py_of on list elements. TransformOp belongs to
// tessark, so argument-dependent lookup would not search this namespace, and an overload declared
// only further down would not be found.
PyRef py_of(const TransformOp& op);
PyRef py_of(const SheetPiece& piece);
// An empty optional becomes None, so a test can tell an unset value from a zero one.
template <class T>
PyRef py_of(const std::optional<T>& x) {
  return x ? py_of(*x) : none();
}
// Recurses through the element type, so nested vectors become nested lists. Element order is kept
// and an empty vector gives an empty list.
template <class T>
PyRef py_of(const std::vector<T>& xs) {
  std::vector<PyRef> items;
  for (const T& x : xs) items.push_back(py_of(x));
  return list_of_refs(std::move(items));
}

// A dict built field by field; the interpreter's failures are panics, as in pyconv.
struct Fields {
  // Each Fields starts with a new dict of its own. Finishing a record moves this reference out,
  // after which the Fields must not be used again.
  PyRef dict = expect_object(PyDict_New());
  // Returns a reference so that calls chain. PyDict_SetItemString takes its own reference to the
  // value, so v can drop its one on return. Setting the same key twice keeps the later value.
  template <class T>
  Fields& set(const char* key, const T& value) {
    PyRef v = py_of(value);
    if (PyDict_SetItemString(dict.get(), key, v.get()) < 0) internal_error("test dict entry");
    return *this;
  }
  // For values that are Python objects already, such as nested lists and shape tuples, which must
  // not go through py_of again.
  Fields& set_ref(const char* key, PyRef v) {
    if (PyDict_SetItemString(dict.get(), key, v.get()) < 0) internal_error("test dict entry");
    return *this;
  }
};

// (kind, fields) of one record.
PyRef kind_and(const char* kind, Fields f) {
  // A Fields made from {} still owns an empty dict, so a kind passed without fields comes out as
  // (kind, {}) and a test can unpack every record in the same way.
  PyRef k = to_py(std::string_view(kind));
  return tuple_of({&k, &f.dict});
}

// Visitor over the alternatives of a Sheet, used both for whole objects and for single sheet
// pieces. std::visit needs an overload for each alternative, so a new sheet kind does not compile
// until it is handled here.
struct SheetForm {
  PyRef operator()(const Sheet::Plate& p) const {
    // The chain ends in an lvalue reference to the temporary Fields. The move hands its dict to
    // the parameter of kind_and, which happens before the temporary dies at the end of the full
    // expression. The other chained records below rely on the same pattern.
    return kind_and("Plate", std::move(Fields{}.set("corner", p.corner).set("u", p.u).set("v", p.v)));
  }
  PyRef operator()(const Sheet::Disc& d) const {
    return kind_and("Disc", std::move(Fields{}
                                          .set("radius", d.radius)
                                          .set("centre", d.centre)
                                          .set("axis", d.axis)
                                          .set("segments", d.segments)));
  }
  PyRef operator()(const Sheet::Polygon& p) const {
    return kind_and("Polygon",
                    std::move(Fields{}.set("outer", p.outer).set("holes", p.holes).set("position", p.position)));
  }
  // Only the kind is reported, so a test can see that such a sheet was recorded but not compare
  // its data.
  PyRef operator()(const Sheet::Nurbs&) const { return kind_and("Nurbs", {}); }
};

// Gives (kind, fields) for one operation. A vector of operations passes through the list template
// and keeps its stored order, which matters because transforms do not commute in general.
PyRef py_of(const TransformOp& op) {
  struct Form {
    PyRef operator()(const TransformOp::Translate& t) const {
      return kind_and("Translate", std::move(Fields{}.set("d", t.d)));
    }
    PyRef operator()(const TransformOp::Rotate& r) const {
      return kind_and("Rotate",
                      std::move(Fields{}.set("angle", r.angle).set("axis", r.axis).set("centre", r.centre)));
    }
    PyRef operator()(const TransformOp::Mirror& m) const {
      return kind_and("Mirror", std::move(Fields{}.set("normal", m.normal).set("point", m.point)));
    }
    PyRef operator()(const TransformOp::Stretch& s) const {
      return kind_and("Stretch", std::move(Fields{}.set("factors", s.factors).set("centre", s.centre)));
    }
  };
  return std::visit(Form{}, op.value);
}

// The sheet is itself a (kind, fields) pair, so a moved plate reads as (("Plate", {...}),
// [("Translate", {"d": [...]})]). A piece without operations has an empty list in second place.
PyRef py_of(const SheetPiece& piece) {
  PyRef sheet = std::visit(SheetForm{}, piece.sheet.value);
  PyRef ops = py_of(piece.ops);
  return tuple_of({&sheet, &ops});
}

// Visitor over the primitive alternatives. The dict keys are what tests look up, so renaming one
// here changes the interface of geometry_records even when the C++ field keeps its name.
struct PrimitiveForm {
  PyRef operator()(const PrimitiveSpec::Box& b) const {
    return kind_and("Box", std::move(Fields{}.set("size", b.size).set("position", b.position)));
  }
  PyRef operator()(const PrimitiveSpec::Cylinder& c) const {
    return kind_and("Cylinder", std::move(Fields{}
                                              .set("rows", c.rows)
                                              .set("radius", c.radius)
                                              .set("height", c.height)
                                              .set("position", c.position)
                                              .set("axis", c.axis)
                                              .set("segments", c.segments)
                                              .set("with_rows", c.with_rows)));
  }
  PyRef operator()(const PrimitiveSpec::Sphere& s) const {
    return kind_and("Sphere",
                    std::move(Fields{}.set("radius", s.radius).set("position", s.position).set("segments", s.segments)));
  }
  // This kind, like Airfoil and MeshSolid below, is reported by name with an empty dict.
  PyRef operator()(const PrimitiveSpec::SphereLevel&) const { return kind_and("SphereLevel", {}); }
  PyRef operator()(const PrimitiveSpec::Airfoil&) const { return kind_and("Airfoil", {}); }
  PyRef operator()(const PrimitiveSpec::Cone& c) const {
    return kind_and("Cone", std::move(Fields{}
                                          .set("rows", c.rows)
                                          .set("r1", c.r1)
                                          .set("r2", c.r2)
                                          .set("height", c.height)
                                          .set("position", c.position)
                                          .set("axis", c.axis)
                                          .set("segments", c.segments)
                                          .set("with_rows", c.with_rows)));
  }
  PyRef operator()(const PrimitiveSpec::PolygonExtrusion& p) const {
    return kind_and("PolygonExtrusion", std::move(Fields{}
                                                      .set("outer", p.outer)
                                                      .set("holes", p.holes)
                                                      .set("height", p.height)
                                                      .set("position", p.position)));
  }
  PyRef operator()(const PrimitiveSpec::Torus& t) const {
    return kind_and("Torus", std::move(Fields{}
                                           .set("major_radius", t.major_radius)
                                           .set("minor_radius", t.minor_radius)
                                           .set("position", t.position)
                                           .set("axis", t.axis)
                                           .set("segments", t.segments)
                                           .set("ring_segments", t.ring_segments)));
  }
  PyRef operator()(const PrimitiveSpec::Wedge& w) const {
    return kind_and("Wedge", std::move(Fields{}.set("size", w.size).set("position", w.position).set("top_x", w.top_x)));
  }
  PyRef operator()(const PrimitiveSpec::Pipe& p) const {
    return kind_and("Pipe", std::move(Fields{}.set("path", p.path).set("radius", p.radius).set("segments", p.segments)));
  }
  PyRef operator()(const PrimitiveSpec::Helix& h) const {
    return kind_and("Helix", std::move(Fields{}
                                           .set("radius", h.radius)
                                           .set("pitch", h.pitch)
                                           .set("turns", h.turns)
                                           .set("wire_radius", h.wire_radius)
                                           .set("position", h.position)
                                           .set("points_per_turn", h.points_per_turn)
                                           .set("segments", h.segments)));
  }
  PyRef operator()(const PrimitiveSpec::Loft& l) const {
    return kind_and("Loft", std::move(Fields{}.set("a", l.a).set("b", l.b)));
  }
  PyRef operator()(const PrimitiveSpec::Revolve& r) const {
    // Edges are reduced to a count of the straight ones: each holds_alternative result adds 0 or
    // 1, so a profile of two Line edges and one of another kind gives 2. The total number of edges
    // is not reported.
    std::uint64_t straight = 0;
    for (const auto& e : r.edges) straight += std::holds_alternative<tessark::ProfileEdgeSpec::Line>(e.value);
    return kind_and("Revolve", std::move(Fields{}
                                             .set("points", r.points)
                                             .set("straight_edges", straight)
                                             .set("point", r.point)
                                             .set("axis", r.axis)
                                             .set("angle_deg", r.angle_deg)
                                             .set("segments", r.segments)));
  }
  PyRef operator()(const PrimitiveSpec::MeshSolid&) const { return kind_and("MeshSolid", {}); }
  PyRef operator()(const PrimitiveSpec::Import& i) const {
    return kind_and("Import",
                    std::move(Fields{}.set("path", i.path).set("crease_deg", i.crease_deg).set("z_up", i.z_up)));
  }
};

// Outer visitor over what an object can be. Primitives and sheets are unwrapped with no extra
// level, so a box reads directly as ("Box", {...}), while the kinds built from pieces nest the
// piece tuples in their fields.
struct ShapeForm {
  PyRef operator()(const PrimitiveSpec& p) const { return std::visit(PrimitiveForm{}, p.value); }
  PyRef operator()(const Sheet& s) const { return std::visit(SheetForm{}, s.value); }
  PyRef operator()(const ObjectShape::SheetPieces& p) const {
    return kind_and("SheetPieces", std::move(Fields{}.set("pieces", p.pieces)));
  }
  PyRef operator()(const ObjectShape::Extrusion& e) const {
    return kind_and("Extrusion", std::move(Fields{}
                                               .set("pieces", e.pieces)
                                               .set("vector", e.vector)
                                               .set("transforms_before", e.transforms_before)));
  }
  PyRef operator()(const ObjectShape::StepSolid& s) const {
    return kind_and("StepSolid", std::move(Fields{}.set("path", s.path).set("index", s.index)));
  }
};

PyRef object_record(const GeomObject& o) {
  Fields f;
  // The visitor has already produced a Python tuple, so it goes in through set_ref. The remaining
  // fields are plain C++ values and are converted by set.
  f.set_ref("shape", std::visit(ShapeForm{}, o.shape.value));
  f.set("maxh", o.maxh).set("material_maxh", o.material_maxh).set("transforms", o.transforms);
  f.set("name", o.name).set("order", o.order).set("void", o.is_void).set("live", o.live);
  // The member is moved explicitly because a plain return of a member of a local would not be an
  // implicit move.
  return std::move(f.dict);
}

PyRef edge_cut_record(const EdgeCut& c) {
  std::vector<PyRef> picks;
  // A pick that is not a pair of roles still adds None, which keeps the list aligned with c.picks.
  // A role pick (2, 5) followed by one of another kind gives [[2, 5], None].
  for (const EdgePick& p : c.picks) {
    if (const auto* r = std::get_if<EdgePick::Roles>(&p.value)) {
      picks.push_back(py_of(std::vector<std::uint64_t>{r->role_a, r->role_b}));
    } else {
      picks.push_back(none());
    }
  }
  // Applying .dict to the moved chain yields an rvalue, so the returned PyRef takes over the dict
  // before the temporary Fields is destroyed.
  return std::move(Fields{}
                       .set("id", c.object)
                       .set("size", c.size)
                       .set("fillet", c.fillet)
                       .set_ref("edges", list_of_refs(std::move(picks)))
                       .set("void", c.is_void)
                       .dict);
}

// Each packed key is first unpacked by from_face_key and then flattened to a list of integers, so
// tests compare its parts and do not depend on the packing.
PyRef face_tuples(const std::vector<FaceKey>& keys) {
  std::vector<PyRef> items;
  for (const FaceKey& k : keys) {
    const auto t = face_tuple(from_face_key(k));
    items.push_back(pyconv::list_of<std::int64_t>(t));
  }
  return list_of_refs(std::move(items));
}

// geometry_records(g): everything the geometry model recorded, as plain Python values.
ObjectResult geometry_records(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"geometry"};
  static const Signature sig{"geometry_records", nullptr, positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // The borrow lives until the function returns, which keeps the references g and model valid
  // while the lists are built.
  QUELLON_TRY(me, pyargs::extract_native<PyGeometry>(bound[0]));
  const PyGeometry& g = me.payload;
  const Geometry& model = g.geometry;
  std::vector<PyRef> objects, cuts, intersections, key_sizes, size_points;
  for (const GeomObject& o : model.objects()) objects.push_back(object_record(o));
  for (const EdgeCut& c : model.edge_cuts()) cuts.push_back(edge_cut_record(c));
  for (const Intersection& i : model.intersections()) {
    PyRef target = py_of(std::uint64_t{i.target});
    // Copied into std::uint64_t because the element type must match one of the py_of overloads
    // exactly. The fuse groups below are widened for the same reason.
    PyRef tools = py_of(std::vector<std::uint64_t>(i.tools.begin(), i.tools.end()));
    intersections.push_back(tuple_of({&target, &tools}));
  }
  for (const KeySize& k : model.key_sizes()) {
    PyRef keys = face_tuples(k.keys);
    PyRef h = to_py(k.h);
    key_sizes.push_back(tuple_of({&keys, &h}));
  }
  for (const SizePoints& s : model.size_points()) {
    PyRef points = py_of(s.points);
    PyRef h = to_py(s.h);
    size_points.push_back(tuple_of({&points, &h}));
  }
  std::vector<PyRef> fuse_groups;
  for (const auto& group : model.fuse_groups())
    fuse_groups.push_back(py_of(std::vector<std::uint64_t>(group.begin(), group.end())));
  // The cache is only inspected here and no build is requested, so reading the records does not
  // alter the state a test wants to observe.
  const GeometryCache& cache = model.cache();
  Fields f;
  // The cache state is tested in order: built, then failed, and "empty" when neither holds. It is
  // wrapped in std::string because the bare literal would be converted as a bool.
  f.set_ref("objects", list_of_refs(std::move(objects)))
      .set_ref("edge_cuts", list_of_refs(std::move(cuts)))
      .set_ref("intersections", list_of_refs(std::move(intersections)))
      .set_ref("fuse_groups", list_of_refs(std::move(fuse_groups)))
      .set_ref("key_sizes", list_of_refs(std::move(key_sizes)))
      .set_ref("size_points", list_of_refs(std::move(size_points)))
      .set("order_counter", model.order_counter())
      .set("physics_version", g.store.physics_version)
      .set("cache", std::string(cache.built() ? "built" : cache.failed() ? "failed" : "empty"));
  return std::move(f.dict);
}

// fill_geometry_cache(g): stores an empty build as the cached model.
ObjectResult fill_geometry_cache(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"geometry"};
  static const Signature sig{"fill_geometry_cache", nullptr, positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  if (!PyObject_TypeCheck(bound[0], type_object<PyGeometry>()))
    return fail(PyError::not_an_instance(bound[0], "Geometry"));
  // Exclusive, since filling the cache changes the geometry. The type check comes first so that a
  // wrong argument gets an error naming the expected class.
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(bound[0]));
  // The callback returns a default-constructed GeometryBuild, so no kernel work is done for it and
  // the objects in g play no part.
  auto built = me.payload.geometry.cache().get([] { return Result<GeometryBuild>(GeometryBuild{}); });
  if (!built) internal_error("a stand-in build cannot fail");
  return none();
}

// kernel_solids(g): per object with a solid in g's built model (built now when
// needed), in id order: {"id", "volume" (by the divergence theorem over its kernel
// solid's triangles), "area" and "faces" (the face records its region bounds),
// "box" (of its face extents), "triangles" (nine floats each)}. The build's error as
// RuntimeError.
ObjectResult kernel_solids(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"geometry"};
  static const Signature sig{"kernel_solids", nullptr, positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  if (!PyObject_TypeCheck(bound[0], type_object<PyGeometry>()))
    return fail(PyError::not_an_instance(bound[0], "Geometry"));
  // An exclusive borrow is needed even though the result is only a report, because the model may
  // have to be built and cached first.
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(bound[0]));
  Geometry& model = me.payload.geometry;
  QUELLON_TRY(built, from_result(built_model(model)));
  std::vector<PyRef> solids;
  // Ids index the slots directly. Objects without a solid are skipped, so a position in the
  // returned list need not equal the id, and each dict carries its own.
  for (ObjectId id = 0; id < built->slots.size(); ++id) {
    const ObjectSlot& slot = built->slots[id];
    if (!slot.present) continue;
    // A slot holds two separate numbers: body indexes the model's faceted solids, while solid is
    // the one that face records refer to. They must not be interchanged.
    const tessark::FacetedSolid& solid = built->model->objects[slot.body];
    double volume = 0.0;
    std::vector<double> corners;
    for (const tessark::Tri& t : solid.triangles) {
      // Adds the signed volume of the tetrahedron from the origin to the triangle. For the corners
      // (1,0,0), (0,1,0), (0,0,1) the cross product is (1,0,0), the dot product 1 and the term
      // 1/6. Over a closed surface the terms sum to the enclosed volume wherever the origin lies;
      // triangles wound inward make it negative.
      volume += tessark::vec3::dot(t.v[0], tessark::vec3::cross(t.v[1], t.v[2])) / 6.0;
      for (const Vec3& p : t.v) corners.insert(corners.end(), p.begin(), p.end());
    }
    double area = 0.0;
    std::uint64_t faces = 0;
    // A solid may be on either side of a face, so both are tested. An interface between two solids
    // counts in full for each of them, and summing area over the solids therefore counts it twice.
    // A face with the same solid on both sides counts once.
    for (const FaceRecord& r : built->faces)
      if (r.solid_a == slot.solid || r.solid_b == slot.solid) {
        area += r.area;
        ++faces;
      }
    // An error for one object ends the whole call, and the dicts gathered so far are dropped.
    QUELLON_TRY(extent, from_result(geometry::face_extents_of(model, id)));
    const Box6 box{extent.bbox_min[0], extent.bbox_min[1], extent.bbox_min[2],
                   extent.bbox_max[0], extent.bbox_max[1], extent.bbox_max[2]};
    Fields f;
    f.set("id", std::uint64_t{id})
        .set("volume", volume)
        .set("area", area)
        .set("faces", faces)
        .set_ref("box", pyconv::bbox_into_list(box))
        .set_ref("triangles", pyconv::list_of<double>(corners));
    solids.push_back(std::move(f.dict));
  }
  return list_of_refs(std::move(solids));
}

// (tag, ids) pairs of a group list.
PyResult<std::vector<GroupIds>> group_ids(PyObject* v, const char* arg) {
  // The unary plus turns the captureless lambda into a plain function pointer, the same form of
  // argument as the to_int converters passed to to_list elsewhere.
  auto pair = +[](PyObject* p) -> PyResult<GroupIds> {
    QUELLON_TRY_STATUS(pyargs::detail::check_sequence_length(p, 2));
    // PySequence_GetItem returns a new reference, so it is stolen into the PyRef. A null result
    // means that a Python exception is pending, which the check below fetches and passes on.
    PyRef tag_obj = PyRef::steal(PySequence_GetItem(p, 0));
    PyRef ids_obj = PyRef::steal(PySequence_GetItem(p, 1));
    if (!tag_obj || !ids_obj) return fail(PyError::fetch());
    QUELLON_TRY(tag, pyargs::to_int<std::int32_t>(tag_obj.get()));
    QUELLON_TRY(ids, pyargs::to_list(ids_obj.get(), &pyargs::to_int<std::uint32_t>));
    return GroupIds{tag, std::move(ids)};
  };
  return noted(pyargs::to_list(v, pair), arg);
}

// keep_mesh(g, path, face_groups, volume_groups, void_regions): the mesh of the MSH
// file at `path` kept as g's last mesh with these resolved groups, under the tags of
// g's current materials and physics, as mesh() of the objects keeps its result.
ObjectResult keep_mesh(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"geometry", "path", "face_groups", "volume_groups",
                                               "void_regions"};
  static const Signature sig{"keep_mesh", nullptr, positional, 5, {}};
  Bound<5> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  if (!PyObject_TypeCheck(bound[0], type_object<PyGeometry>()))
    return fail(PyError::not_an_instance(bound[0], "Geometry"));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(bound[0]));
  QUELLON_TRY(path, pyargs::extract_string(bound[1], "path"));
  QUELLON_TRY(faces, group_ids(bound[2], "face_groups"));
  QUELLON_TRY(volumes, group_ids(bound[3], "volume_groups"));
  QUELLON_TRY(voids, noted(pyargs::to_list(bound[4], &pyargs::to_int<std::uint32_t>), "void_regions"));
  // The file is read after all the arguments have been converted, so a malformed group list fails
  // before any file access. Nothing in g has changed up to here, and an error leaves its previous
  // last mesh in place.
  QUELLON_TRY(volume, from_result(msh::read_msh(path)));
  PyGeometry& g = me.payload;
  // The braces fill the mesh record by position: volume, face groups, volume groups, void regions,
  // then an empty last member. The two group lists have the same type, so swapping them would
  // still compile. Physics is collected from the store at this moment, so later edits to g are not
  // part of what is passed.
  g.keep_mesh({std::move(volume), std::move(faces), std::move(volumes), std::move(voids), {}},
              setup::collect_physics(g.store));
  return none();
}

// mesh_route(g, whole): mesh() of g's objects with its defaults, by the block driver
// or, with `whole` true, by the per-block pipeline on the whole model without
// planning: (FemMesh, MeshStats, route), route a dict of "cuts" (per cut of the last
// plan: axis, position, box lo, box hi), "tolerance" (the plan's), "pieces" (None, or
// the block pieces before the finish stage as (points (n, 3) float64, tetrahedra (m, 4)
// int64, region of each tetrahedron int64)), "timings" and "metrics" ({name: value}) and
// "records" (the log's messages) of the mesh call.
ObjectResult mesh_route(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"geometry", "whole"};
  static const Signature sig{"mesh_route", nullptr, positional, 2, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  if (!PyObject_TypeCheck(bound[0], type_object<PyGeometry>()))
    return fail(PyError::not_an_instance(bound[0], "Geometry"));
  QUELLON_TRY(whole, pyargs::extract_bool(bound[1], "whole"));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(bound[0]));
  // The watch carries the route choice in and the plan and pieces out. The mesher captures it by
  // reference, so it must be declared before the mesher and outlive the mesh call.
  tessark::mesher::BlockWatch watch;
  watch.whole = whole;
  const tessark::mesh_call::SceneMesher mesher = [&watch](const tessark::Scene& scene,
                                                          const tessark::AssembledModel& model,
                                                          const tessark::MeshSizing& sizing) {
    return tessark::mesher::mesh_blocks(scene, model, sizing, &watch);
  };
  // Passed to the mesh call to collect its timings, metrics and log records, which are read back
  // once the call has succeeded.
  tessark::log::Session session;
  // The three empty optionals leave the mesh settings at their defaults. A failure returns here,
  // so no partial plan is reported.
  QUELLON_TRY(made, geometry_methods::mesh_objects_tuple(me.payload, std::nullopt, std::nullopt, std::nullopt,
                                                         &mesher, &session));

  std::vector<PyRef> cuts;
  for (const tessark::BlockCut& c : watch.plan.cuts) {
    PyRef axis = to_py(std::uint64_t{c.axis}), position = to_py(c.position), lo = py_of(c.lo), hi = py_of(c.hi);
    cuts.push_back(tuple_of({&axis, &position, &lo, &hi}));
  }
  PyRef pieces = none();
  // Pieces stay None unless the mesher stored them in the watch.
  if (watch.pieces) {
    const tessark::BlockMesh& m = *watch.pieces;
    std::vector<double> xyz;
    // Coordinates are flattened point by point, which matches the row-major (n, 3) shape given
    // below: 5 points make 15 values. Tetrahedra are flattened likewise, with four corners per
    // row.
    xyz.reserve(3 * m.points.size());
    for (const Vec3& p : m.points) xyz.insert(xyz.end(), p.begin(), p.end());
    std::vector<std::int64_t> corners;
    corners.reserve(4 * m.tets.size());
    for (const auto& t : m.tets) corners.insert(corners.end(), t.begin(), t.end());
    // Widened to int64 so the region array has the same integer type as the tetrahedra. Entry i
    // belongs to row i of the tetrahedra array.
    std::vector<std::int64_t> regions(m.tet_tags.begin(), m.tet_tags.end());
    const numpy::npy_intp point_shape[] = {static_cast<numpy::npy_intp>(m.points.size()), 3};
    const numpy::npy_intp tet_shape[] = {static_cast<numpy::npy_intp>(m.tets.size()), 4};
    QUELLON_TRY(points_array, numpy::into_array(std::move(xyz), point_shape));
    QUELLON_TRY(tets_array, numpy::into_array(std::move(corners), tet_shape));
    QUELLON_TRY(regions_array, numpy::into_array(std::move(regions)));
    pieces = tuple_of({&points_array, &tets_array, &regions_array});
  }
  Fields timings, metrics;
  // Names become dict keys, so if a stage is timed more than once under one name, only its last
  // value is kept. Metrics behave the same way.
  for (const auto& t : session.timings) timings.set(t.name.c_str(), t.seconds);
  for (const auto& m : session.metrics) metrics.set(m.name.c_str(), m.value);
  std::vector<std::string> records;
  for (const auto& r : session.records) records.push_back(r.message);
  Fields route;
  route.set_ref("cuts", list_of_refs(std::move(cuts)))
      .set("tolerance", watch.plan.tolerance)
      .set_ref("pieces", std::move(pieces))
      .set_ref("timings", std::move(timings.dict))
      .set_ref("metrics", std::move(metrics.dict))
      .set("records", records);
  // The mesh call returns a sequence whose first two items are the mesh and its statistics. Each
  // is fetched as a new reference, so both outlive made.
  PyRef fem = PyRef::steal(PySequence_GetItem(made.get(), 0));
  PyRef stats = PyRef::steal(PySequence_GetItem(made.get(), 1));
  if (!fem || !stats) return fail(PyError::fetch());
  return tuple_of({&fem, &stats, &route.dict});
}

}  // namespace

// The table is static because CPython function objects keep a pointer to their PyMethodDef and do
// not copy it. A local array would leave them dangling once this function returned.
PyResult<void> add_geometry_testing(PyObject* testing) {
  static PyMethodDef functions[] = {
      method<geometry_records>("geometry_records"),
      method<fill_geometry_cache>("fill_geometry_cache"),
      method<keep_mesh>("keep_mesh"),
      method<kernel_solids>("kernel_solids"),
      method<mesh_route>("mesh_route"),
  };
  // Stops at the first failure and returns its error; functions added before it stay on the
  // module.
  for (PyMethodDef& def : functions) QUELLON_TRY_STATUS(module_add_function(testing, &def));
  return {};
}

}  // namespace quellon::py
