/*
 * Works out, from the records of a parsed exchange file, the name of each solid and the places
 * where it stands in the assembly. One reading pass fills a ProductStructure with names per
 * representation, an index from item to the representation that lists it, and placements that lead
 * from a representation up to its parents. The index has to exist before mapped items are read,
 * because they find their parent through it, and the file's units have to be set before any length
 * is scaled. Queries per solid then climb the placements to the top and multiply the transforms
 * along each path. Units and finished paths are cached in the same structure, which is why the
 * queries take it as mutable.
 */
#include "geometry-kernel/step/product_structure.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <tuple>

#include "common/text_format.hpp"
#include "geometry-kernel/geom/magnitude.hpp"

namespace tessark::step {

namespace {

// A product name that begins with this is passed over in solid_placements in favour of the solid's
// own name; only the beginning is compared, so whatever follows it does not matter.
constexpr std::string_view kTranslatorPrefix = "Open CASCADE STEP translator";

// The bounds test comes first, so a record that is too short answers false and callers may index
// the parameter once this holds.
bool is_ref(const Part21Record& r, std::size_t i) {
  return i < r.params.size() && r.params[i].is(Part21Value::Kind::Ref);
}

// The instance referenced by parameter i of the record with this keyword in instance
// id, when the record has at least `min_params` parameters; none otherwise.
std::optional<std::uint32_t> follow(const Part21File& file, std::uint32_t id, std::string_view keyword,
                                    std::size_t min_params, std::size_t i) {
  const Part21Record* r = file.find_record(id, keyword);
  // A missing record, a short one and a parameter that is no reference all give none, so
  // product_of simply stops at the first broken step of its chain.
  if (!r || r->params.size() < min_params || !is_ref(*r, i)) return std::nullopt;
  return r->params[i].ref_id();
}

// The PRODUCT id attribute that a SHAPE_DEFINITION_REPRESENTATION's definition leads
// to, and the representation it uses.
std::optional<std::pair<std::uint32_t, std::string>> product_of(const Part21File& file, std::uint32_t sdr) {
  const Part21Record* r = file.find_record(sdr, "SHAPE_DEFINITION_REPRESENTATION");
  if (!r || !is_ref(*r, 0) || !is_ref(*r, 1)) return std::nullopt;
  const std::uint32_t representation = r->params[1].ref_id();
  // The chain runs from the shape definition to the product definition, its formation and the
  // product, each time through the third parameter (index 2) of the record just found.
  auto definition = follow(file, r->params[0].ref_id(), "PRODUCT_DEFINITION_SHAPE", 3, 2);
  if (!definition) return std::nullopt;
  auto formation = follow(file, *definition, "PRODUCT_DEFINITION", 3, 2);
  if (!formation) return std::nullopt;
  // A formation is written under either of two keywords, and both hold the product at index 2.
  auto product = file.find_record(*formation, "PRODUCT_DEFINITION_FORMATION")
                     ? follow(file, *formation, "PRODUCT_DEFINITION_FORMATION", 3, 2)
                     : follow(file, *formation, "PRODUCT_DEFINITION_FORMATION_WITH_SPECIFIED_SOURCE", 3, 2);
  if (!product) return std::nullopt;
  const Part21Record* p = file.find_record(*product, "PRODUCT");
  // An empty text is accepted here and sorted out by solid_placements. The text is copied into a
  // string because text() only views the value.
  if (!p || p->params.empty() || !p->params[0].is(Part21Value::Kind::String)) return std::nullopt;
  return std::pair{representation, std::string(p->params[0].text())};
}

// The two representations of a relationship instance (its REPRESENTATION_RELATIONSHIP
// part), none when they are not both references.
std::optional<std::pair<std::uint32_t, std::uint32_t>> related(const Part21File& file, std::uint32_t id) {
  const Part21Record* r = file.find_record(id, "REPRESENTATION_RELATIONSHIP");
  // The two representations sit at indices 2 and 3, behind two parameters that are not looked at
  // here.
  if (!r || r->params.size() < 4 || !is_ref(*r, 2) || !is_ref(*r, 3)) return std::nullopt;
  return std::pair{r->params[2].ref_id(), r->params[3].ref_id()};
}

// The placement a relationship with a transformation gives; none when the instance
// holds no transformation part (it then links). Each frame's origin is taken from its
// representation's length unit into the file's (`scale1`, `scale2`). A transformation
// part whose operator or frames cannot be read is refused: leaving the part unplaced
// would put it at the origin without a word.
StepResult<std::optional<Transform>> relationship_transform(const Part21File& file, std::uint32_t id, double scale1,
                                                            double scale2) {
  const Part21Record* with = file.find_record(id, "REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION");
  // An empty optional is a success, not an error: read_placements turns it into a link.
  if (!with) return std::optional<Transform>();
  // Only the message is rewritten, so the error keeps the rest of what the inner failure reported.
  const auto refused = [id](StepError e) {
    e.message = fmt::format("the assembly placement of relationship #{} cannot be read: {}", id, e.message);
    return quellon::fail(std::move(e));
  };
  auto t = with->ref_param(0);
  if (!t) return refused(std::move(t).error());
  auto item = file.record(*t, "ITEM_DEFINED_TRANSFORMATION");
  if (!item) return refused(std::move(item).error());
  std::array<StepFrame, 2> frames;
  const double scales[] = {scale1, scale2};
  // The frames are at indices 2 and 3 of the operator: the first belongs to the relationship's
  // first representation and takes scale1, the second to the other and takes scale2.
  for (std::size_t k = 0; k < 2; ++k) {
    auto frame_id = (*item)->ref_param(2 + k);
    if (!frame_id) return refused(std::move(frame_id).error());
    auto frame = axis2_placement_3d(file, *frame_id);
    if (!frame) return refused(std::move(frame).error());
    frames[k] = *frame;
    if (scales[k] != 1.0) {
      // Only the origin is scaled, since the axes are directions and have no unit. With a
      // representation in millimetres and a file in metres the scale is 0.001, and an origin at
      // 250 becomes 0.25. The product can leave the accepted range even when the number read did
      // not, hence the check after it.
      frames[k].origin = vec3::scale(frames[k].origin, scales[k]);
      for (double x : frames[k].origin)
        if (auto e = magnitude::coordinate_error(x))
          return refused(StepError{fmt::format("its origin in the file's unit {}", *e), *frame_id});
    }
  }
  // The result takes coordinates of the first representation to the second, which makes the second
  // the parent in read_placements.
  return std::optional<Transform>(placement_transform(frames[0], frames[1]));
}

// A representation's length unit in the file's.
StepResult<double> length_scale(ProductStructure& structure, const Part21File& file, std::uint32_t representation) {
  auto units = units_of(structure, file, representation);
  if (!units) return quellon::fail(std::move(units).error());
  // A representation in inches (0.0254 m) in a file in millimetres (0.001 m) gives 25.4, the
  // factor for its coordinates.
  const double scale = units->length_m / structure.file_units.length_m;
  // The negated comparison also catches NaN, which a plain test for scale <= 0 would let through;
  // isfinite catches a quotient that overflowed.
  if (!(scale > 0.0) || !std::isfinite(scale))
    return quellon::fail(StepError{fmt::format("the length unit of this representation ({} m) is {} of the file's "
                                               "({} m): no coordinate can be taken from one to the other",
                                               quellon::text::exponent(units->length_m),
                                               quellon::text::exponent(scale),
                                               quellon::text::exponent(structure.file_units.length_m)),
                                   representation});
  return scale;
}

void read_names(const Part21File& file, ProductStructure& out) {
  // When several definitions name the same representation, the last one read wins.
  for (std::uint32_t sdr : file.ids_of_type("SHAPE_DEFINITION_REPRESENTATION"))
    if (auto named = product_of(file, sdr)) out.rep_names[named->first] = std::move(named->second);
  if (out.rep_names.empty()) return;
  // Names cross relationships without a transformation, one pass.
  for (std::uint32_t id : file.ids_of_type("SHAPE_REPRESENTATION_RELATIONSHIP")) {
    // With links (1,2) and (2,3) and a name on 1, this order names 2 and then 3; were (2,3)
    // visited first, 3 would stay without a name.
    auto pair = related(file, id);
    // A relationship with a transformation places one representation in another, so sharing the
    // name across it would give an assembly the name of its part.
    if (!pair || file.find_record(id, "REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION")) continue;
    const auto [r1, r2] = *pair;
    // Copies first: inserting may move the map's entries.
    if (!out.rep_names.contains(r1) && out.rep_names.contains(r2)) {
      std::string name = out.rep_names[r2];
      out.rep_names[r1] = std::move(name);
    }
    // At most one of the two branches copies: if the first ran, r2 already had a name. When both
    // sides are named, neither is overwritten.
    if (!out.rep_names.contains(r2) && out.rep_names.contains(r1)) {
      std::string name = out.rep_names[r1];
      out.rep_names[r2] = std::move(name);
    }
  }
}

void index_representations(const Part21File& file, ProductStructure& out) {
  // The position in this array is the index into representation_of_item, and lookups go through it
  // in order. An item listed by both an ADVANCED_BREP_SHAPE_REPRESENTATION and a
  // SHAPE_REPRESENTATION is therefore found under the first.
  constexpr std::array<std::string_view, 3> kinds = {
      "ADVANCED_BREP_SHAPE_REPRESENTATION", "MANIFOLD_SURFACE_SHAPE_REPRESENTATION", "SHAPE_REPRESENTATION"};
  for (std::size_t k = 0; k < kinds.size(); ++k)
    for (std::uint32_t id : file.ids_of_type(kinds[k])) {
      const auto records = file.instance(id);
      if (!records) continue;
      for (const Part21Record& r : *records) {
        // An instance may hold several records, and they are told apart by form rather than
        // keyword: the one with the items has a list as its second parameter.
        if (r.params.size() < 2 || !r.params[1].is(Part21Value::Kind::List)) continue;
        // try_emplace keeps the first representation of a kind that lists an item; later ones do
        // not replace it.
        for (const Part21Value& item : r.params[1].items())
          if (item.is(Part21Value::Kind::Ref)) out.representation_of_item[k].try_emplace(item.ref_id(), id);
      }
    }
}

// The frame and scale of a CARTESIAN_TRANSFORMATION_OPERATOR_3D (name, name,
// description, axis1, axis2, local_origin, scale, axis3; each axis and the scale
// optional): axis3 the frame's z (z by default), axis1 its x projected across z, y
// across both. A scale that is not positive, or an axis2 that turns the frame
// left-handed (a mirror image, which would turn the solid inside out), is refused.
StepResult<std::pair<StepFrame, double>> operator_frame(const Part21File& file, std::uint32_t id) {
  auto record = file.record(id, "CARTESIAN_TRANSFORMATION_OPERATOR_3D");
  if (!record) return quellon::fail(std::move(record).error());
  const Part21Record& r = **record;
  // Everything below indexes up to parameter 7 without further checks.
  if (r.params.size() < 8)
    return quellon::fail(StepError{fmt::format("CARTESIAN_TRANSFORMATION_OPERATOR_3D of {} parameters, not 8",
                                               r.params.size()),
                                   id});
  std::array<std::optional<Vec3>, 3> axes;  // axis1, axis2, axis3
  for (std::size_t k = 0; k < 3; ++k) {
    // Indices 3, 4 and 7 for k = 0, 1 and 2; the origin (5) and the scale (6) lie between axis2
    // and axis3.
    const Part21Value& v = r.params[k == 2 ? 7 : 3 + k];
    // Any value other than a reference counts as an axis not given, while a reference that cannot
    // be read as a direction is an error.
    if (!v.is(Part21Value::Kind::Ref)) continue;
    auto d = file.point3(v.ref_id(), "DIRECTION");
    if (!d) return quellon::fail(std::move(d).error());
    axes[k] = *d;
  }
  auto origin_id = r.ref_param(5);
  if (!origin_id) return quellon::fail(std::move(origin_id).error());
  auto origin = file.point3(*origin_id, "CARTESIAN_POINT");
  if (!origin) return quellon::fail(std::move(origin).error());
  double scale = 1.0;
  // Only an omitted scale means 1; any other value has to hold a number, and as_f64 also takes
  // integers and typed values.
  if (!r.params[6].is(Part21Value::Kind::Omitted)) {
    const std::optional<double> given = r.params[6].as_f64();
    if (!given || !(*given > 0.0) || !std::isfinite(*given))
      return quellon::fail(StepError{fmt::format("the scale of CARTESIAN_TRANSFORMATION_OPERATOR_3D is {}: a "
                                                 "scale is a positive number",
                                                 given ? quellon::text::plain(*given) : std::string("no number")),
                                     id});
    // Scaled further, the instance's features would lie below the share of the model
    // that double precision places (or the model's below the instance's).
    const double least = magnitude::kSmallestRelative, most = 1.0 / least;
    if (*given < least || *given > most)
      return quellon::fail(StepError{
          fmt::format("the scale of CARTESIAN_TRANSFORMATION_OPERATOR_3D is {}: a scale beyond {} to {} would make "
                      "the instance or the rest of the model smaller than the kernel resolves",
                      quellon::text::exponent(*given), quellon::text::exponent(least),
                      quellon::text::exponent(most)),
          id});
    scale = *given;
  }
  const StepFrame frame = frame_from_axes(*origin, axes[2].value_or(Vec3{0, 0, 1}), axes[0]);
  // Only the side on which axis2 lies matters, and its exact direction is not used. With x =
  // (1,0,0) and y = (0,1,0), an axis2 of (0.1,0.9,0) gives 0.9 and passes with y unchanged, while
  // (0,-1,0) gives -1 and is refused.
  if (axes[1] && vec3::dot(*axes[1], frame.y) < 0.0)
    return quellon::fail(StepError{"CARTESIAN_TRANSFORMATION_OPERATOR_3D mirrors its instance (its axis2 makes "
                                   "a left-handed frame): a mirrored solid is not read",
                                   id});
  return std::pair{frame, scale};
}

// The placements that MAPPED_ITEMs give: the representation of a REPRESENTATION_MAP
// placed in each representation that lists a MAPPED_ITEM of it, its mapping origin
// (a frame in the mapped representation) taken onto the item's target (a frame, or a
// transformation operator that may also scale, in the listing one). A mapped item
// whose parts cannot be read is refused: its instance would stay at the origin.
StepResult<void> read_mapped_items(const Part21File& file, ProductStructure& out) {
  for (std::uint32_t id : file.ids_of_type("MAPPED_ITEM")) {
    std::optional<std::uint32_t> parent;
    // The kinds are searched in the order of the index, the same order solid_representation uses,
    // so a mapped item and a solid listed alike find the same representation.
    for (const auto& index : out.representation_of_item)
      if (auto found = index.find(id); found != index.end()) {
        parent = found->second;
        break;
      }
    if (!parent) continue;  // an item of no shape: it places nothing
    const auto refused = [id](StepError e) {
      e.message = fmt::format("the instance placement of mapped item #{} cannot be read: {}", id, e.message);
      return quellon::fail(std::move(e));
    };
    auto item = file.record(id, "MAPPED_ITEM");
    if (!item) return refused(std::move(item).error());
    auto map_id = (*item)->ref_param(1);
    if (!map_id) return refused(std::move(map_id).error());
    auto target_id = (*item)->ref_param(2);
    if (!target_id) return refused(std::move(target_id).error());
    auto map = file.record(*map_id, "REPRESENTATION_MAP");
    if (!map) return refused(std::move(map).error());
    auto origin_id = (*map)->ref_param(0);
    if (!origin_id) return refused(std::move(origin_id).error());
    auto mapped = (*map)->ref_param(1);
    if (!mapped) return refused(std::move(mapped).error());
    auto origin = axis2_placement_3d(file, *origin_id);
    if (!origin) return refused(std::move(origin).error());
    StepFrame target;
    double scale = 1.0;
    // The target's record decides how it is read. Whatever is not an operator is tried as a frame,
    // and a failure there refuses the item.
    if (file.find_record(*target_id, "CARTESIAN_TRANSFORMATION_OPERATOR_3D")) {
      auto op = operator_frame(file, *target_id);
      if (!op) return refused(std::move(op).error());
      std::tie(target, scale) = *op;
    } else {
      auto frame = axis2_placement_3d(file, *target_id);
      if (!frame) return refused(std::move(frame).error());
      target = *frame;
    }
    // Each frame's origin in the file's unit, from its own representation's.
    auto scale_mapped = length_scale(out, file, *mapped);
    if (!scale_mapped) return refused(std::move(scale_mapped).error());
    auto scale_parent = length_scale(out, file, *parent);
    if (!scale_parent) return refused(std::move(scale_parent).error());
    // The mapping origin lies in the mapped representation and the target in the parent, and the
    // two may have different units, so each takes its own factor.
    origin->origin = vec3::scale(origin->origin, *scale_mapped);
    target.origin = vec3::scale(target.origin, *scale_parent);
    for (const Vec3& p : {origin->origin, target.origin})
      for (double x : p)
        if (auto e = magnitude::coordinate_error(x))
          return refused(StepError{fmt::format("a frame's origin in the file's unit {}", *e), id});
    Transform t = placement_transform(*origin, target);
    if (scale != 1.0) {
      // The translation from placement_transform fits the unscaled rotation only, so it is
      // computed again once the linear part is scaled. With equal axes, an origin at x = 10, a
      // target at 100 and scale 2, the origin goes to 20 and the translation becomes 80; then 10
      // lands on 100 and 11 on 102.
      for (double& m : t.linear) m *= scale;
      // Cleared first so that apply_point gives the linear part alone.
      t.translation = {0, 0, 0};
      t.translation = vec3::sub(target.origin, t.apply_point(origin->origin));
    }
    // Keyed by the child with the parent inside, as for relationships, so world_transforms climbs
    // both sorts of placement alike.
    out.placements[*mapped].push_back({*parent, t});
  }
  return {};
}

StepResult<void> read_placements(const Part21File& file, ProductStructure& out) {
  for (std::uint32_t id : file.ids_of_type("REPRESENTATION_RELATIONSHIP")) {
    auto pair = related(file, id);
    if (!pair) continue;
    // Units are looked up only where a transformation needs them, so a plain link cannot fail on
    // them here.
    double scales[2] = {1.0, 1.0};
    if (file.find_record(id, "REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION"))
      for (std::size_t k = 0; k < 2; ++k) {
        auto scale = length_scale(out, file, k == 0 ? pair->first : pair->second);
        if (!scale) return quellon::fail(std::move(scale).error());
        scales[k] = *scale;
      }
    auto t = relationship_transform(file, id, scales[0], scales[1]);
    if (!t) return quellon::fail(std::move(t).error());
    if (*t) out.placements[pair->first].push_back({pair->second, **t});
    else out.links.push_back(*pair);
  }
  // Runs before placements are shared across links, so that those from mapped items are shared
  // too.
  if (auto mapped = read_mapped_items(file, out); !mapped) return quellon::fail(std::move(mapped).error());
  // A representation related without a transformation shares the other's placements.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [p, q] : out.links) {
      const bool p_placed = out.placements.contains(p), q_placed = out.placements.contains(q);
      // Only a pair with exactly one placed side changes; placements a side already has are never
      // replaced or merged. The second pass covers links met too early: with (1,2) and (2,3) and
      // only 3 placed, the first pass gives them to 2 and the second to 1.
      if (p_placed == q_placed) continue;
      auto copy = out.placements[p_placed ? p : q];
      out.placements[p_placed ? q : p] = std::move(copy);
    }
  return {};
}

}  // namespace

// Maps a onto b: a point is resolved along a's axes and rebuilt with the same components along
// b's. This is a rigid motion only if both frames have orthonormal axes.
Transform placement_transform(const StepFrame& a, const StepFrame& b) {
  const std::array<Vec3, 3> a_axes = {a.x, a.y, a.z}, b_axes = {b.x, b.y, b.z};
  Transform t;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 3; ++k) sum += b_axes[k][i] * a_axes[k][j];
      // Row i, column j. With a on the coordinate axes and b.x = (0,1,0), entry 3 (row 1, column
      // 0) is 1, so the x direction turns into y.
      t.linear[3 * i + j] = sum;
    }
  t.translation = {0, 0, 0};
  // Chosen so that a.origin lands exactly where b.origin is, up to rounding; the translation is
  // zero during apply_point, which leaves only the rotated origin to subtract.
  t.translation = vec3::sub(b.origin, t.apply_point(a.origin));
  return t;
}

StepResult<ProductStructure> read_product_structure(const Part21File& file, const StepUnits& units) {
  ProductStructure out;
  // Set before the readers run, because length_scale divides by it.
  out.file_units = units;
  read_names(file, out);
  index_representations(file, out);
  if (auto placed = read_placements(file, out); !placed) return quellon::fail(std::move(placed).error());
  return out;
}

StepResult<std::span<const Transform>> world_transforms(ProductStructure& structure, std::uint32_t representation,
                                                        std::uint32_t solid) {
  // The span views a vector held in the structure, so it must not outlive that. The solid's id
  // serves only the error message and is no part of the key.
  if (auto known = structure.world.find(representation); known != structure.world.end())
    return std::span<const Transform>(known->second);
  // Depth first over the placements, the lower relationship first; explicit stack.
  struct Step {
    std::uint32_t representation;
    Transform accumulated;
    std::size_t depth;
  };
  // Starts from the identity, so a representation without placements yields exactly one transform,
  // the identity.
  std::vector<Step> stack = {{representation, Transform{}, 0}};
  std::vector<Transform> paths;
  while (!stack.empty()) {
    // Taken off the stack before anything is pushed, since pushing may move the stack's elements.
    Step step = std::move(stack.back());
    stack.pop_back();
    const auto found = structure.placements.find(step.representation);
    // A path ends at a representation that has no parent or at the depth limit, where it counts as
    // finished as it stands. The limit also ends the climb when relationships form a cycle.
    if (found == structure.placements.end() || step.depth == kMaxPlacementDepth) {
      // Paths multiply with depth: two placements at each of ten levels already make 1024.
      if (paths.size() == kMaxSolidPlacements)
        return quellon::fail(StepError{
            fmt::format("the solid is placed more than {} times in the assembly", kMaxSolidPlacements), solid});
      paths.push_back(step.accumulated);
      continue;
    }
    // Pushed in reverse because the stack pops the last first: for placements A, B the order is B,
    // A, and A is followed first. The transform gathered so far applies before the one that leads
    // to the parent.
    for (auto it = found->second.rbegin(); it != found->second.rend(); ++it)
      stack.push_back({it->parent, step.accumulated.followed_by(it->transform), step.depth + 1});
  }
  return std::span<const Transform>(structure.world.emplace(representation, std::move(paths)).first->second);
}

StepResult<StepUnits> units_of(ProductStructure& structure, const Part21File& file, std::uint32_t representation) {
  if (auto known = structure.representation_units.find(representation); known != structure.representation_units.end())
    return known->second;
  auto units = representation_units(file, representation, structure.file_units);
  // A failure is not cached, so asking again reads the units again.
  if (!units) return quellon::fail(std::move(units).error());
  structure.representation_units.emplace(representation, *units);
  return *units;
}

std::optional<std::uint32_t> solid_representation(const ProductStructure& structure, std::uint32_t solid) {
  for (const auto& index : structure.representation_of_item)
    if (auto found = index.find(solid); found != index.end()) return found->second;
  return std::nullopt;
}

StepResult<StepUnits> solid_units(ProductStructure& structure, const Part21File& file, std::uint32_t solid) {
  const std::optional<std::uint32_t> representation = solid_representation(structure, solid);
  // A solid that no representation lists has no units of its own and takes the file's.
  if (!representation) return structure.file_units;
  return units_of(structure, file, *representation);
}

StepResult<SolidPlacements> solid_placements(ProductStructure& structure, const Part21File& file,
                                             const Part21Record& solid) {
  const std::optional<std::uint32_t> representation = solid_representation(structure, solid.id);
  SolidPlacements out;
  const std::string* product = nullptr;
  if (representation)
    if (auto named = structure.rep_names.find(*representation); named != structure.rep_names.end())
      product = &named->second;
  // The product's name comes first, then the solid's own first parameter if it is a string;
  // otherwise the name keeps its initial value.
  if (product && !product->empty() && !product->starts_with(kTranslatorPrefix)) out.name = *product;
  else if (!solid.params.empty() && solid.params[0].is(Part21Value::Kind::String)) out.name = solid.params[0].text();
  if (!representation) {
    // An unlisted solid still appears once, where its own coordinates put it.
    out.transforms = {Transform{}};
    return out;
  }
  auto scale = length_scale(structure, file, *representation);
  if (!scale) return quellon::fail(std::move(scale).error());
  // The transforms work in the file's unit, so the solid's coordinates take this factor before any
  // of them is applied.
  out.scale = *scale;
  auto world = world_transforms(structure, *representation, solid.id);
  if (!world) return quellon::fail(std::move(world).error());
  // Copied, so the result does not depend on the cache inside the structure.
  out.transforms.assign(world->begin(), world->end());
  return out;
}

}  // namespace tessark::step
