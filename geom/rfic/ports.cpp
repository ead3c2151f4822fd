/*
 * Places port sheets in a layout scene and then attaches the physics of walls, ports and outer
 * boundary to it. place_port_sheets turns each port into rectangles and two heights, refuses those
 * that cannot work, warns where a sheet edge misses its conductor, and pushes the sheets into the
 * geometry. The ids it returns are what add_walls_ports_boundary later needs to find the port
 * faces. That second step works by asking the geometry for faces, and appends its records to the
 * scene's table. Errors stop either step at once, whereas warnings are collected beside the
 * result.
 */
#include "geom/rfic/ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "common/text_format.hpp"
#include "geom/key.hpp"
#include "geom/model_queries.hpp"
#include "geom/placement.hpp"
#include "geom/rfic/conductor_cover.hpp"

namespace quellon::rfic {
namespace {

// A sheet from lo to hi along `axis` ('x' or 'y'), at `at` across it.
struct PortRectangle {
  double lo = 0.0;
  double hi = 0.0;
  double at = 0.0;
  char axis = 'x';
};

// v on the layout's grid: grid × n for the nearest whole n, as the layout's points are
// made; v itself without a grid or where n would not be whole in a double.
double on_layout_grid(double v, double grid) {
  // A zero, negative or non-finite grid means no snapping, which also keeps the division below
  // defined.
  if (!(grid > 0.0 && std::isfinite(grid) && std::isfinite(v))) return v;
  // With a grid of 1e-9, 2.00004e-5 is 20000.4 units, so n is 20000 and the result is 20000 times
  // the grid.
  const double n = std::nearbyint(v / grid);
  // Beyond 2^53 a double no longer holds every whole number; the negated test also catches a
  // quotient that overflowed.
  if (!(std::fabs(n) <= 9007199254740992.0)) return v;
  return grid * n;
}

// A marker port yields one rectangle for each non-empty polygon on its layer, of any datatype; a
// span port yields exactly one. The marker wins when both are given.
Result<std::vector<PortRectangle>> port_rectangles(const ViaPort& port, std::span<const LayerPolygon> polygons,
                                                   double grid) {
  std::vector<PortRectangle> out;
  if (port.marker) {
    for (const LayerPolygon& polygon : polygons) {
      if (polygon.layer != *port.marker || polygon.points.empty()) continue;
      // Only the bounding box of the marker shape counts, so an L-shaped or slanted polygon is
      // read as the rectangle around it.
      double lo[2] = {polygon.points[0][0], polygon.points[0][1]}, hi[2] = {lo[0], lo[1]};
      for (const Point2& p : polygon.points) {
        for (int k = 0; k < 2; ++k) {
          lo[k] = std::min(lo[k], p[k]);
          hi[k] = std::max(hi[k], p[k]);
        }
      }
      // Along the longer side, through the middle; a square goes along x.
      if (hi[0] - lo[0] >= hi[1] - lo[1])
        out.push_back({lo[0], hi[0], (lo[1] + hi[1]) / 2, 'x'});
      else
        out.push_back({lo[1], hi[1], (lo[0] + hi[0]) / 2, 'y'});
    }
    if (out.empty()) return fail(Error::value(fmt::format("no rectangles on marker layer {}", *port.marker)));
    return out;
  }
  if (!port.span || !port.at) return fail(Error::value("ViaPort needs either marker or span+at"));
  // Typed metres are snapped as the layout's points are, so that a port edge meant to lie on a
  // drawn edge gets the same double. Marker rectangles skip this, since they come from drawn
  // points.
  out.push_back({on_layout_grid(port.span->first, grid), on_layout_grid(port.span->second, grid),
                 on_layout_grid(*port.at, grid), port.axis});
  return out;
}

// A height of a port's lower (top of a layer) or upper (bottom of a layer) end.
Result<double> port_height(const ZArg& z, const Stack& stack, bool lower_end) {
  // An explicit height is taken as given at either end; only a named layer depends on which end it
  // is.
  if (const auto* h = std::get_if<ZArg::Height>(&z.value)) return h->z;
  QUELLON_TRY(layer, stack.layer(std::get<ZArg::Layer>(z.value).name));
  return lower_end ? layer.z_top() : layer.z;
}

// A port sheet within the footprint, to a billionth of its size.
Status check_inside_footprint(std::size_t port, const PortRectangle& r, const std::array<double, 4>& footprint) {
  const auto [x0, y0, x1, y1] = footprint;
  // The longer side sets the slack for both directions: a footprint of 1 mm by 0.2 mm allows 1e-12
  // m.
  const double tol = 1e-9 * std::max(x1 - x0, y1 - y0);
  const bool along_x = r.axis == 'x';
  // A span may run from high to low, so the ends are ordered before they are compared.
  const double lo = std::min(r.lo, r.hi), hi = std::max(r.lo, r.hi);
  const auto within = [&](double a, double b, double from, double to) { return a >= from - tol && b <= to + tol; };
  if (along_x ? within(lo, hi, x0, x1) && within(r.at, r.at, y0, y1)
              : within(lo, hi, y0, y1) && within(r.at, r.at, x0, x1))
    return {};
  const char across = along_x ? 'y' : 'x';
  return fail(Error::value(fmt::format(
      "rfic.build: port {} runs along {} from {} to {} m at {} = {} m, outside the layout's footprint (x {} to {} m, "
      "y {} to {} m); ports are in metres, as the layout is (a span of 40 um is (-20e-6, 20e-6))",
      port + 1, r.axis, text::exponent(lo, 2), text::exponent(hi, 2), across, text::exponent(r.at, 2),
      text::exponent(x0, 2), text::exponent(x1, 2), text::exponent(y0, 2), text::exponent(y1, 2))));
}

// A port's end as its text names it: the layer's name quoted, or the height.
std::string end_text(const ZArg& z) {
  if (const auto* h = std::get_if<ZArg::Height>(&z.value)) return text::exponent(h->z, 2);
  return text::quoted(std::get<ZArg::Layer>(z.value).name);
}

// The highest drawn metal under a height: the conductor a port from there most likely
// rises from.
const PdkLayer* drawn_metal_below(double z, const Stack& stack, std::span<const LayerPolygon> polygons) {
  const PdkLayer* out = nullptr;
  for (const PdkLayer& layer : stack.layers()) {
    // On equal tops the layer met first is kept. The negated comparison also drops a layer whose
    // top is NaN.
    if (layer.type != "metal" || !(layer.z_top() <= z) || (out && out->z_top() >= layer.z_top())) continue;
    if (std::any_of(polygons.begin(), polygons.end(), [&](const LayerPolygon& p) {
          return p.layer == layer.gds && p.datatype == layer.datatype;
        }))
      out = &layer;
  }
  return out;
}

// A sheet running down from a layer's top through the conductors it was to join. Both
// ends on one layer run through that metal alone: swapping them would change nothing.
Status check_ends_in_order(std::size_t port, const ViaPort& p, double z_lo, double z_hi, const Stack& stack,
                           std::span<const LayerPolygon> polygons) {
  const auto* lower = std::get_if<ZArg::Layer>(&p.z[0].value);
  const auto* upper = std::get_if<ZArg::Layer>(&p.z[1].value);
  // This case comes first because the general message below would advise swapping the ends, which
  // for one layer gives the same port again.
  if (lower && upper && lower->name == upper->name) {
    // The search starts from the named layer's bottom, so the layer suggested as the lower end
    // lies wholly under it. Without one, the message ends without a suggestion.
    const PdkLayer* below = drawn_metal_below(z_hi, stack, polygons);
    return fail(Error::value(fmt::format(
        "rfic.build: port {} has both ends on {}: z=({}, {}) runs from its top at z = {} m down to its bottom at z = "
        "{} m, through the metal (a layer first stands for its top, a layer second for its bottom); a port joins two "
        "conductors: give the lower one first and the upper one second{}",
        port + 1, upper->name, end_text(p.z[0]), end_text(p.z[1]), text::exponent(z_lo, 2), text::exponent(z_hi, 2),
        below ? fmt::format(", z=({}, {})", text::quoted(below->name), end_text(p.z[1])) : std::string())));
  }
  // Two explicit heights pass in either order; the check needs a named layer. Equal heights pass
  // too and are refused later as a sheet without area.
  if (!(lower || upper) || !(z_hi < z_lo)) return {};
  return fail(Error::value(fmt::format(
      "rfic.build: port {} has its ends reversed: z=({}, {}) runs from z = {} m down to z = {} m, through the "
      "conductors it joins (a layer first stands for its top, a layer second for its bottom); give the lower "
      "one first, z=({}, {})",
      port + 1, end_text(p.z[0]), end_text(p.z[1]), text::exponent(z_lo, 2), text::exponent(z_hi, 2),
      end_text(p.z[1]), end_text(p.z[0]))));
}

// The drawn layers a port's end lies on: the layer named, or those drawn whose top (at
// the lower end) or bottom (at the upper end) is at the height.
std::vector<const PdkLayer*> end_layers(const ZArg& z, double height, bool lower_end, const Stack& stack,
                                        double tol) {
  std::vector<const PdkLayer*> out;
  for (const PdkLayer& layer : stack.layers()) {
    // A named end ignores the height and stops at the first layer of that name. An end given as a
    // height can match several layers, and metal of any of them then supports the edge.
    const bool named = std::holds_alternative<ZArg::Layer>(z.value);
    if (named ? layer.name == std::get<ZArg::Layer>(z.value).name
              : std::fabs((lower_end ? layer.z_top() : layer.z) - height) <= tol)
      out.push_back(&layer);
    if (named && !out.empty()) break;
  }
  return out;
}

// The warning of a sheet edge that reaches past the polygons of the layers it joins.
std::optional<std::string> edge_off_conductor(std::size_t port, const PortRectangle& r, double z,
                                              const std::vector<const PdkLayer*>& layers,
                                              std::span<const LayerPolygon> polygons, bool lower_end, double tol) {
  // Point a must hold the lower coordinates, since the box test below treats a and b as the
  // corners of the edge's own box.
  const double lo = std::min(r.lo, r.hi), hi = std::max(r.lo, r.hi);
  const Point2 a = r.axis == 'x' ? Point2{lo, r.at} : Point2{r.at, lo};
  const Point2 b = r.axis == 'x' ? Point2{hi, r.at} : Point2{r.at, hi};
  // The layers' polygons whose boxes reach the edge; a layer without any drawn is no
  // conductor to check against.
  std::vector<const Ring2*> rings;
  std::string names;
  bool drawn = false;
  for (const PdkLayer* layer : layers) {
    names += (names.empty() ? "" : " or ") + layer->name;
    for (const LayerPolygon& polygon : polygons) {
      if (polygon.layer != layer->gds || polygon.datatype != layer->datatype || polygon.points.empty()) continue;
      drawn = true;
      Point2 box_lo = polygon.points[0], box_hi = box_lo;
      for (const Point2& q : polygon.points)
        for (int k = 0; k < 2; ++k) box_lo[k] = std::min(box_lo[k], q[k]), box_hi[k] = std::max(box_hi[k], q[k]);
      // This only sorts out polygons too far away to matter; a box can reach the edge while its
      // polygon does not, and uncovered_length settles that.
      if (box_lo[0] <= b[0] + tol && box_hi[0] >= a[0] - tol && box_lo[1] <= b[1] + tol && box_hi[1] >= a[1] - tol)
        rings.push_back(&polygon.points);
    }
  }
  // Drawn is set before the box test, so a layer with polygons elsewhere still gives a warning,
  // while layers with no polygons at all stay silent.
  if (!drawn) return std::nullopt;
  const double off = uncovered_length(a, b, rings, tol);
  // A 40 um edge across a 30 um strip leaves 10 um uncovered, reported as 25 % of the edge.
  // Anything within the tolerance counts as covered.
  if (!(off > tol)) return std::nullopt;
  const std::string where = fmt::format("rfic.build: port {} runs along {} from {} to {} m at {} = {} m, and ", port + 1,
                                        r.axis, text::exponent(lo, 2), text::exponent(hi, 2), r.axis == 'x' ? 'y' : 'x',
                                        text::exponent(r.at, 2));
  const std::string edge = fmt::format("{} edge at z = {} m", lower_end ? "lower" : "upper", text::exponent(z, 2));
  // Nearly the whole edge being uncovered means the sheet misses the conductor, which needs other
  // advice than a sheet that is merely too wide.
  if (off >= (hi - lo) - tol)
    return fmt::format("{}its {} lies on no polygon of {}: the sheet does not meet the conductor it joins there; draw "
                       "it across the conductor",
                       where, edge, names);
  return fmt::format(
      "{}{} m of its {} ({} % of it) lies on no polygon of {}: the sheet is wider than the conductor it joins there, "
      "and its part in the dielectric drives no current; draw it across the conductor, no wider",
      where, text::exponent(off, 2), edge, text::significant(100.0 * off / (hi - lo), 2), names);
}

PhysicsKind face_physics_kind(FaceSpec::Variant spec) { return {PhysicsKind::Face{FaceSpec{std::move(spec)}}}; }

// Hollows the layers modelled as "pec" or "sibc" and puts the matching condition on the walls that
// result. Layers of another model are left as they are, and a layer for which hollow yields
// nothing gets no record.
Status add_walls(LayoutScene& scene, std::span<const WalledLayer> layers) {
  for (const WalledLayer& layer : layers) {
    if (layer.model != "pec" && layer.model != "sibc") continue;
    QUELLON_TRY(hollowed, geometry::hollow(scene.geometry, layer.name));
    if (!hollowed) continue;
    if (layer.model == "pec") {
      geometry::push_physics(scene.table, record_on_keys({PhysicsKind::Pec{}}, hollowed->walls));
    } else {
      FaceSpec::SurfaceImpedance sibc;
      sibc.conductivity = layer.sigma;
      sibc.mur = 1.0;
      sibc.er = 1.0;
      // The record takes the rounded thickness, not the one hollow returned.
      sibc.thickness = wall_thickness_as_recorded(hollowed->thickness);
      sibc.two_sided = true;
      geometry::push_physics(scene.table, record_on_keys(face_physics_kind(sibc), hollowed->walls));
    }
  }
  return {};
}

Status add_port_conditions(LayoutScene& scene, std::span<const PortSheet> ports) {
  for (const PortSheet& port : ports) {
    QUELLON_TRY(faces, geometry::faces_of(scene.geometry, port.id));
    // A lumped condition is meant for one whole sheet. No face, or a sheet split into several, is
    // reported as a runtime error rather than as a bad input value.
    if (faces.size() != 1)
      return fail(Error::runtime(fmt::format("port sheet {} has {} faces in the built model", port.id, faces.size())));
    FaceSpec::Lumped lumped{0, port.z0, 0.0, std::nullopt, {0.0, 0.0, 1.0}, 0.0, 0.0, 1.0};
    geometry::push_physics(scene.table, record_on_keys(face_physics_kind(lumped), faces));
  }
  return {};
}

// Positions of the six boxes in ShellFrame::shell. The list in add_pml_shell follows the same
// order, so a change here must be made there as well.
enum ShellBox : std::size_t { kTop, kBottom, kMinusX, kPlusX, kMinusY, kPlusY };

// Gathers the outer faces box by box and puts them under one absorbing record. The X boxes
// contribute their y ends as well, while each Y box contributes just its outward face.
Status add_absorbing_shell(LayoutScene& scene, const ShellFrame& frame, bool pec_floor) {
  struct Pick {
    ShellBox box;
    int axis;
    bool maximum;
  };
  // The seventeen outer faces of the shell apart from its floor.
  static constexpr Pick picks[] = {
      {kTop, 0, false},    {kTop, 0, true},     {kTop, 1, false},    {kTop, 1, true},   {kTop, 2, true},
      {kBottom, 0, false}, {kBottom, 0, true},  {kBottom, 1, false}, {kBottom, 1, true}, {kMinusX, 0, false},
      {kMinusX, 1, false}, {kMinusX, 1, true},  {kPlusX, 0, true},   {kPlusX, 1, false}, {kPlusX, 1, true},
      {kMinusY, 1, false}, {kPlusY, 1, true}};
  std::vector<FaceKey> absorbing;
  for (const Pick& pick : picks) {
    QUELLON_TRY(keys, select_faces_at_extreme(scene.geometry, frame.shell[pick.box], pick.axis, pick.maximum));
    absorbing.insert(absorbing.end(), keys.begin(), keys.end());
  }
  // The floor is the lowest z face of the bottom box. It is selected apart from the table because
  // it either becomes a perfect conductor or joins the absorbing faces, never both.
  QUELLON_TRY(floor, select_faces_at_extreme(scene.geometry, frame.shell[kBottom], 2, false));
  if (pec_floor)
    geometry::push_physics(scene.table, record_on_keys({PhysicsKind::Pec{}}, floor));
  else
    absorbing.insert(absorbing.end(), floor.begin(), floor.end());
  geometry::push_physics(scene.table, record_on_keys(face_physics_kind(FaceSpec::Abc{}), absorbing));
  return {};
}

void add_pml_shell(LayoutScene& scene, const ShellFrame& frame) {
  const auto [x0, y0, x1, y1] = frame.footprint;
  const std::pair<Triple, double> layers[] = {{{0, 0, 1}, frame.z_top}, {{0, 0, -1}, frame.z_bottom},
                                              {{-1, 0, 0}, x0},          {{1, 0, 0}, x1},
                                              {{0, -1, 0}, y0},          {{0, 1, 0}, y1}};
  // Entry k describes box k of the shell: its outward direction and the coordinate where the layer
  // begins. The record targets the whole object, so no faces are looked up.
  for (std::size_t k = 0; k < 6; ++k) {
    const PmlSpec spec{0, layers[k].first, layers[k].second, frame.air, 1.0, 1.0, 1.5, 8.0};
    geometry::push_physics(scene.table,
                           PhysicsRecord{{PhysicsKind::Pml{spec}}, {Target{Target::Object{frame.shell[k]}}}, {}, {}});
  }
}

}  // namespace

// Builds a single record with one target for each key, in the order of the keys. Duplicates are
// kept, and an empty list gives a record without targets.
PhysicsRecord record_on_keys(PhysicsKind kind, const std::vector<FaceKey>& keys) {
  PhysicsRecord record{std::move(kind), {}, {}, {}};
  record.targets.reserve(keys.size());
  for (const FaceKey& key : keys) record.targets.push_back(Target{from_face_key(key)});
  return record;
}

Result<PlacedPorts> place_port_sheets(LayoutScene& scene, std::span<const ViaPort> ports, const Stack& stack,
                                      std::span<const LayerPolygon> polygons, double grid, const MeshSpec& spec,
                                      const std::array<double, 4>& footprint) {
  PlacedPorts out;
  // Lengths below a database unit, or a billionth of the footprint, are the drawing's
  // rounding.
  const double tol = std::max(grid, 1e-9 * std::max(footprint[2] - footprint[0], footprint[3] - footprint[1]));
  for (std::size_t k = 0; k < ports.size(); ++k) {
    const ViaPort& port = ports[k];
    QUELLON_TRY(rectangles, port_rectangles(port, polygons, grid));
    QUELLON_TRY(z_lo, port_height(port.z[0], stack, true));
    QUELLON_TRY(z_hi, port_height(port.z[1], stack, false));
    // This has to precede the area test, whose message names neither the port nor its layers.
    QUELLON_TRY_STATUS(check_ends_in_order(k, port, z_lo, z_hi, stack, polygons));
    const double d = z_hi - z_lo;  // a negative height between two heights is a sheet facing down, kept
    // Both lists depend on the port's heights alone, so they are found once and serve every
    // rectangle of a marker port.
    const std::vector<const PdkLayer*> lower = end_layers(port.z[0], z_lo, true, stack, tol);
    const std::vector<const PdkLayer*> upper = end_layers(port.z[1], z_hi, false, stack, tol);
    for (const PortRectangle& r : rectangles) {
      const double length = r.hi - r.lo;
      // A sheet without area would stop the model build; say which port it is here.
      if (!(std::isfinite(d) && d != 0.0 && std::isfinite(length) && length != 0.0 && std::isfinite(r.at)))
        return fail(Error::value(fmt::format("rfic.build: a port sheet of length {} and height {} has no area",
                                             length, d)));
      QUELLON_TRY_STATUS(check_inside_footprint(k, r, footprint));
      // Each sheet is checked at its lower and its upper edge and can add two warnings; it is
      // placed regardless.
      for (const auto& [layers, z, lower_end] : {std::tuple{&lower, z_lo, true}, std::tuple{&upper, z_hi, false}})
        if (auto w = edge_off_conductor(k, r, z, *layers, polygons, lower_end, tol)) out.warnings.push_back(*w);
      // The plate is a corner and two edge vectors. Length and d keep their signs, so a span given
      // backwards turns the sheet's facing round.
      const tessark::Sheet::Plate plate =
          r.axis == 'x' ? tessark::Sheet::Plate{{r.lo, r.at, z_lo}, {length, 0.0, 0.0}, {0.0, 0.0, d}}
                        : tessark::Sheet::Plate{{r.at, r.lo, z_lo}, {0.0, length, 0.0}, {0.0, 0.0, d}};
      const ObjectId id = scene.geometry.push_sheet({tessark::Sheet{plate}}, spec.h(spec.port));
      // A marker port with three rectangles gives three sheets, each carrying the port's full z0
      // rather than a share of it. Sheets follow port order, then polygon order.
      out.sheets.push_back({id, port.z0});
    }
  }
  return out;
}

double uncovered_length(const Point2& a, const Point2& b, std::span<const Ring2* const> rings, double tol) {
  std::vector<Ring2> outlines;
  outlines.reserve(rings.size());
  for (const Ring2* ring : rings) outlines.push_back(*ring);
  return ConductorCover(outlines, {}).uncovered(a, b, tol);
}

// Faces and extents are filled in step, because select_extreme answers with positions in the
// extents that are then used to index the faces.
Result<std::vector<FaceKey>> select_faces_at_extreme(Geometry& geometry, ObjectId id, int axis, bool maximum) {
  QUELLON_TRY(faces, geometry::faces_of(geometry, id));
  std::vector<Extent> extents;
  extents.reserve(faces.size());
  for (const FaceKey& face : faces) {
    QUELLON_TRY(extent, geometry::extent_of(geometry, face));
    extents.push_back(extent);
  }
  // The tolerance comes from the box of the whole model, not of this object, so it is the same for
  // every box of the shell.
  QUELLON_TRY(box, geometry::model_bbox(geometry));
  std::vector<FaceKey> out;
  for (std::size_t position : geometry::select_extreme(extents, axis, maximum, geometry::selection_tolerance(box)))
    out.push_back(faces[position]);
  return out;
}

// Records are appended in the order walls, ports, boundary, and those already pushed stay in the
// table if a later step fails. Any boundary other than "pml" gets the absorbing shell, and
// pec_floor has no effect with "pml".
Status add_walls_ports_boundary(LayoutScene& scene, std::span<const WalledLayer> layers,
                                std::span<const PortSheet> ports, const ShellFrame& frame, std::string_view boundary, bool pec_floor) {
  QUELLON_TRY_STATUS(add_walls(scene, layers));
  QUELLON_TRY_STATUS(add_port_conditions(scene, ports));
  if (boundary == "pml") {
    add_pml_shell(scene, frame);
    return {};
  }
  return add_absorbing_shell(scene, frame, pec_floor);
}

// Goes through text to keep three significant digits: 1.23456e-6 is written as 1.23e-06 and read
// back as 1.23e-6.
double wall_thickness_as_recorded(double thickness) {
  return std::strtod(fmt::format("{:.2e}", thickness).c_str(), nullptr);
}

}  // namespace quellon::rfic
