#include "geom/rfic/fem_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>

#include "common/text_format.hpp"
#include "geom/key.hpp"
#include "geometry-kernel/geom/polygon.hpp"
#include "geom/model_queries.hpp"
#include "geom/placement.hpp"
#include "geom/rfic/constants.hpp"
#include "geom/rfic/outline_checks.hpp"
#include "geom/rfic/conductor_cover.hpp"
#include "geom/rfic/ports.hpp"

namespace quellon::rfic {
namespace {

using json = nlohmann::json;

constexpr double kUm = 1e-6;

Error fem_error(std::string text) { return Error::value("FEM JSON: " + std::move(text)); }

const json* fem_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// What the document holds where a number or a list belongs, short enough for a message.
std::string fem_value_text(const json& v) {
  if (v.is_number()) return text::significant(v.get<double>(), 3);
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return s.size() <= 40 ? text::quoted(s) : fmt::format("a text of {} bytes", s.size());
  }
  if (v.is_array() && v.size() > 4) return fmt::format("a list of {} items", v.size());
  if (v.is_object() && v.size() > 4) return fmt::format("an object of {} keys", v.size());
  std::string dumped = v.dump(-1, ' ', false, json::error_handler_t::replace);
  return dumped.size() <= 40 ? dumped : (v.is_array() ? "a list" : "an object");
}

// `context` names the element the key belongs to ("port 1 (P2): "), or is empty.
Result<double> fem_number(const json& object, const char* key, std::string_view context = {}) {
  const json* v = fem_member(object, key);
  if (!v || !v->is_number()) return fail(fem_error(fmt::format("{}{} missing or not a number", context, key)));
  return v->get<double>();
}

Result<std::string> fem_string(const json& object, const char* key, std::string_view context = {}) {
  const json* v = fem_member(object, key);
  if (!v || !v->is_string()) return fail(fem_error(fmt::format("{}{} missing or not a string", context, key)));
  return v->get<std::string>();
}

// The context of a stack layer's numbers: its id when it has a text one.
std::string fem_layer_context(const json& layer) {
  const json* id = fem_member(layer, "id");
  return id && id->is_string() ? fmt::format("stack layer {}: ", id->get_ref<const std::string&>())
                               : std::string("a stack layer without an id: ");
}

Result<double> fem_layer_number(const json& layer, const char* key) {
  return fem_number(layer, key, fem_layer_context(layer));
}

// A layer's thickness where it is used: zero or less would make what stands on the
// layer vanish from the model. `user` names what needs it ("conductor 2 (layer T): "),
// or is empty.
Result<double> fem_layer_thickness(const json& layer, std::string_view user = {}) {
  QUELLON_TRY(t, fem_layer_number(layer, "thickness_um"));
  if (!(t * kUm > 0.0))
    return fail(fem_error(fmt::format("{}{}thickness_um {} is not a positive thickness", user,
                                      fem_layer_context(layer), text::significant(t, 3))));
  return t;
}

// An optional number of a slab object (`slab` names it); `zero_is_default` for the
// values whose 0 means unset. A value present but not a number is refused, not passed over.
Result<double> fem_slab_value(const json* object, const char* slab, const char* key, double fallback,
                              bool zero_is_default) {
  const json* v = object ? fem_member(*object, key) : nullptr;
  if (!v) return fallback;
  if (!v->is_number())
    return fail(fem_error(fmt::format("{} {} is {}, not a number", slab, key, fem_value_text(*v))));
  const double x = v->get<double>();
  return zero_is_default && x == 0.0 ? fallback : x;
}

bool fem_positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

Result<std::int64_t> fem_schema_version(const json& doc) {
  const json* v = fem_member(doc, "schema_version");
  std::int64_t version = 1;
  if (v && v->is_number_unsigned()) {
    const std::uint64_t u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      version = static_cast<std::int64_t>(u);
  } else if (v && v->is_number_integer()) {
    version = v->get<std::int64_t>();
  }
  if (std::find(FEM_JSON_SCHEMA_VERSIONS.begin(), FEM_JSON_SCHEMA_VERSIONS.end(), version) ==
      FEM_JSON_SCHEMA_VERSIONS.end())
    return fail(Error::value(fmt::format("unsupported FEM JSON schema_version {}; supported: [{}]", version,
                                         fmt::join(FEM_JSON_SCHEMA_VERSIONS, ", "))));
  return version;
}

// A vertex list in µm. `owner` names the conductor and `ring` the list ("its polygon",
// "hole 2"): a coordinate that is not a finite number is refused naming both and the
// vertex, never passed over.
Result<Ring2> fem_vertices(const json* list, std::string_view owner, std::string_view ring) {
  if (!list || !list->is_array()) return fail(fem_error("a polygon is not a list"));
  Ring2 out;
  out.reserve(list->size());
  for (std::size_t k = 0; k < list->size(); ++k) {
    const json& vertex = (*list)[k];
    if (!vertex.is_array() || vertex.size() < 2) return fail(fem_error("a vertex is not [x, y]"));
    Point2 p;
    for (int axis = 0; axis < 2; ++axis) {
      const json& c = vertex[static_cast<std::size_t>(axis)];
      if (!c.is_number() || !std::isfinite(c.get<double>()))
        return fail(fem_error(fmt::format("{}: vertex {} of {} has {} {}, not a finite number", owner, k, ring,
                                          axis == 0 ? "x" : "y", fem_value_text(c))));
      p[static_cast<std::size_t>(axis)] = c.get<double>();
    }
    out.push_back(p);
  }
  return out;
}

// "conductor 3 (layer M2)", or without the layer when it is no text.
std::string fem_conductor_name(std::size_t index, const json& conductor) {
  const json* layer = fem_member(conductor, "layer");
  if (layer && layer->is_string()) return fmt::format("conductor {} (layer {})", index, layer->get_ref<const std::string&>());
  return fmt::format("conductor {}", index);
}

// "port 3 (P2): ", the name left out when it is no text.
std::string fem_port_context(std::size_t index, const json& port) {
  const json* name = fem_member(port, "name");
  if (name && name->is_string()) return fmt::format("port {} ({}): ", index, name->get_ref<const std::string&>());
  return fmt::format("port {}: ", index);
}

// Two ports of one name would give one entry in the report and two tabs in the model.
Status fem_check_port_names(const json& ports) {
  std::map<std::string_view, std::size_t> first;
  for (std::size_t k = 0; k < ports.size(); ++k) {
    const json* name = fem_member(ports[k], "name");
    if (!name || !name->is_string()) continue;
    const auto [it, fresh] = first.try_emplace(name->get_ref<const std::string&>(), k);
    if (!fresh)
      return fail(fem_error(fmt::format("ports {} and {} are both named {}", it->second, k, text::quoted(it->first))));
  }
  return {};
}

// One outline of a conductor and how messages name it ("its polygon", "polygon cell 2").
struct FemRegion {
  Ring2 outline;  // µm, as parsed
  std::string name;
};

std::string fem_point_text(const Point2& p) { return fmt::format("({}, {})", text::plain(p[0]), text::plain(p[1])); }

// A fault of an outline and its holes (rings numbered as outline_fault numbers them;
// `holes` maps a hole's place among the kept ones to its place in the document).
std::string fem_fault_text(const OutlineFault& f, std::string_view outline, std::span<const std::size_t> holes) {
  const auto ring = [&](std::size_t r) {
    return r == 0 ? std::string(outline) : fmt::format("hole {}", holes[r - 1]);
  };
  switch (f.kind) {
    case OutlineFault::Kind::SharedEdge:
      if (f.ring == f.other)
        return fmt::format("{} runs twice along the edge from {} to {} (traced twice?)", ring(f.ring),
                           fem_point_text(f.from), fem_point_text(f.to));
      return fmt::format("{} and {} both run along the edge from {} to {}{}", ring(f.ring), ring(f.other),
                         fem_point_text(f.from), fem_point_text(f.to), f.ring > 0 ? " (a hole given twice?)" : "");
    case OutlineFault::Kind::HoleOutside:
      return fmt::format("{} has its vertex {} outside {}", ring(f.ring), fem_point_text(f.from), outline);
    case OutlineFault::Kind::TouchesEdge:
      return fmt::format("{} has its vertex {} on an edge of {}", ring(f.ring), fem_point_text(f.from),
                         ring(f.other));
    case OutlineFault::Kind::HoleInHole:
      return fmt::format("{} has its vertex {} inside {}", ring(f.ring), fem_point_text(f.from), ring(f.other));
  }
  return {};
}

// Vertices closer than 0.01 µm merge; a closing repeat of the first vertex goes.
Ring2 fem_clean_ring(const Ring2& ring) {
  constexpr double kMergeSquared = 1e-4;
  const auto squared = [](const Point2& a, const Point2& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1];
    return dx * dx + dy * dy;
  };
  Ring2 out;
  if (ring.empty()) return out;
  out.reserve(ring.size());
  out.push_back(ring[0]);
  for (std::size_t k = 1; k < ring.size(); ++k)
    if (squared(ring[k], out.back()) >= kMergeSquared) out.push_back(ring[k]);
  if (out.size() > 1 && squared(out.front(), out.back()) < kMergeSquared) out.pop_back();
  return out;
}

// (min_x, max_x, min_y, max_y), NaN coordinates passed over; empty when min > max.
using FemBox = std::array<double, 4>;

FemBox fem_empty_box() { return {INFINITY, -INFINITY, INFINITY, -INFINITY}; }

void fem_widen(FemBox& box, const Point2& p) {
  box[0] = std::fmin(box[0], p[0]);
  box[1] = std::fmax(box[1], p[0]);
  box[2] = std::fmin(box[2], p[1]);
  box[3] = std::fmax(box[3], p[1]);
}

bool fem_box_holds(const FemBox& box, double x, double y) {
  return box[0] <= x && x <= box[1] && box[2] <= y && y <= box[3];
}

// A conductor as the searches see it: its layer and its outline's box in metres.
struct FemConductor {
  const json* layer = nullptr;
  Ring2 outline;  // µm, as parsed
  FemBox box_m = fem_empty_box();
};

// The document's stack layers and conductors with the lookups the steps make.
struct FemScene {
  const json& layers;
  std::vector<FemConductor> conductors;
  std::map<std::string, std::size_t> layer_by_id;                   // first layer of each string id
  std::map<std::string, std::vector<std::size_t>> conductors_on;  // by string `layer`, file order

  Result<const json*> layer(const std::string& name) const {
    auto it = layer_by_id.find(name);
    if (it != layer_by_id.end()) return &layers[it->second];
    std::vector<std::string> known;
    for (const json& l : layers)
      if (const json* id = fem_member(l, "id"); id && id->is_string()) known.push_back(id->get<std::string>());
    std::sort(known.begin(), known.end());
    for (std::string& id : known) id = json(id).dump();
    return fail(Error::value(fmt::format(
        "unknown stack layer {} (an export from an older coilsmith that wrote generator-internal names such as "
        "'m3' needs a re-export); known stack layers: [{}]",
        name, fmt::join(known, ", "))));
  }

  // The box of the first conductor on layer `name` whose box holds the point.
  std::optional<FemBox> conductor_at(const std::string& name, double x, double y) const {
    auto it = conductors_on.find(name);
    if (it == conductors_on.end()) return std::nullopt;
    for (std::size_t c : it->second)
      if (fem_box_holds(conductors[c].box_m, x, y)) return conductors[c].box_m;
    return std::nullopt;
  }

  // A via conductor strictly between the two heights whose box centre lies in both boxes.
  Result<bool> via_joins(const std::optional<FemBox>& a, const std::optional<FemBox>& b, double z_lower,
                         double z_port) const {
    if (!a || !b) return false;
    for (const json& v : layers) {
      QUELLON_TRY(z, fem_layer_number(v, "z_um"));
      const json* type = fem_member(v, "type");
      if (!(type && type->is_string() && type->get_ref<const std::string&>() == "via" && z_lower < z && z < z_port))
        continue;
      const json* id = fem_member(v, "id");
      const json null_id;
      const json& want = id ? *id : null_id;
      const auto joins = [&](const FemConductor& c) {
        const double cx = (c.box_m[0] + c.box_m[1]) / 2, cy = (c.box_m[2] + c.box_m[3]) / 2;
        return fem_box_holds(*a, cx, cy) && fem_box_holds(*b, cx, cy);
      };
      if (want.is_string()) {
        auto it = conductors_on.find(want.get_ref<const std::string&>());
        if (it != conductors_on.end())
          for (std::size_t c : it->second)
            if (joins(conductors[c])) return true;
      } else {
        for (const FemConductor& c : conductors)
          if ((c.layer ? *c.layer : null_id) == want && joins(c)) return true;
      }
    }
    return false;
  }
};

// Layer indices sorted by `z_um` ascending (missing or not a number: 0), ties in file order.
std::vector<std::size_t> fem_by_height(const json& layers, std::vector<std::size_t> indices) {
  const auto height = [&](std::size_t i) {
    const json* z = fem_member(layers[i], "z_um");
    return z && z->is_number() ? z->get<double>() : 0.0;
  };
  std::vector<double> keys(layers.size(), 0.0);
  for (std::size_t i : indices) keys[i] = height(i);
  // NaN heights sort as 0 would not: keep the order strict and weak by treating them as 0.
  for (double& k : keys)
    if (std::isnan(k)) k = 0.0;
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return indices;
}

struct FemSlabs {
  double t_sub = 300.0;  // µm
  double er_sub = 11.7;
  double sigma_sub = 0.0;
  double er_ox = 4.2;
  double tand_ox = 0.0;
};

Result<FemSlabs> fem_slabs(const json& stack_object, const Stack* stack) {
  const json* substrate = fem_member(stack_object, "substrate");
  const json* oxide = fem_member(stack_object, "oxide");
  FemSlabs s;
  QUELLON_TRY(t_sub, fem_slab_value(substrate, "substrate", "thickness_um", 300.0, true));
  QUELLON_TRY(er_sub, fem_slab_value(substrate, "substrate", "er", 11.7, false));
  QUELLON_TRY(rho, fem_slab_value(substrate, "substrate", "rho_ohm_cm", 10.0, true));
  QUELLON_TRY(er_ox, fem_slab_value(oxide, "oxide", "er", 4.2, false));
  QUELLON_TRY(tand_ox, fem_slab_value(oxide, "oxide", "tand", 0.0, false));
  s.t_sub = t_sub;
  s.er_sub = er_sub;
  s.er_ox = er_ox;
  s.tand_ox = tand_ox;
  if (!stack) {
    // A resistivity of zero means the default (above); below zero it would make a
    // conductivity below zero.
    if (!fem_positive_finite(rho))
      return fail(fem_error(
          fmt::format("substrate rho_ohm_cm must be positive and finite, got {}", text::significant(rho, 3))));
    s.sigma_sub = 100.0 / rho;
    // Values no material has: the solve would take them, or fail on non-finite terms.
    if (auto fault = material_value_fault(s.er_sub, 0.0, s.sigma_sub))
      return fail(fem_error(fmt::format("substrate {}{}", *fault,
                                        fault->starts_with("sigma") ? fmt::format(" (from rho_ohm_cm {})",
                                                                                  text::significant(rho, 6))
                                                                    : std::string())));
    if (auto fault = material_value_fault(s.er_ox, s.tand_ox, 0.0))
      return fail(fem_error(fmt::format("oxide {}", *fault)));
    return s;
  }
  const json summary = stack->substrate_oxide_json();
  const json* sub = fem_member(summary, "substrate");
  const json* er = sub ? fem_member(*sub, "er") : nullptr;
  if (!er || !er->is_number()) return fail(Error::value("the stack has no semiconductor substrate slab"));
  s.er_sub = er->get<double>();
  QUELLON_TRY(sigma, fem_slab_value(sub, "substrate", "sigma", 0.0, false));
  s.sigma_sub = sigma;
  const json* ox = fem_member(summary, "oxide");
  const json* er_ox_stack = ox ? fem_member(*ox, "er") : nullptr;
  if (!er_ox_stack || !er_ox_stack->is_number()) return fail(Error::value("the stack has no oxide slab"));
  s.er_ox = er_ox_stack->get<double>();
  QUELLON_TRY(tand, fem_slab_value(ox, "oxide", "tand", 0.0, false));
  s.tand_ox = tand;
  return s;
}

// Lengths that make boxes, tabs or mesh sizes: each must be positive and finite.
Status fem_check_lengths(const FemJsonOptions& o, const FemSlabs& slabs, bool with_ports) {
  const std::pair<const char*, double> lengths[] = {{"substrate thickness_um", slabs.t_sub},
                                                    {"air_height_um", o.air_height_um},
                                                    {"conductor_maxh_um", o.conductor_maxh_um},
                                                    {"port_tab_um", o.port_tab_um},
                                                    {"port_maxh_um", o.port_maxh_um}};
  for (std::size_t k = 0; k < std::size(lengths); ++k) {
    if (k >= 3 && !with_ports) break;
    if (!fem_positive_finite(lengths[k].second))
      return fail(fem_error(fmt::format("{} must be positive and finite, got {}", lengths[k].first, lengths[k].second)));
  }
  if (with_ports && o.port_inset_um && !std::isfinite(*o.port_inset_um))
    return fail(fem_error(fmt::format("port_inset_um must be finite, got {}", *o.port_inset_um)));
  return {};
}

struct FemFootprint {
  double cx = 0, cy = 0;  // centre (m)
  double sx = 0, sy = 0;  // size (m)
};

// Ground sites closer than `reach` share a patch: groups in first-member order.
std::vector<std::vector<std::size_t>> fem_ground_groups(std::span<const PortSite> sites,
                                                        const std::vector<std::size_t>& ground, double reach) {
  std::vector<std::size_t> parent(ground.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  const auto root = [&](std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  for (std::size_t i = 0; i < ground.size(); ++i) {
    for (std::size_t j = i + 1; j < ground.size(); ++j) {
      const PortSite &a = sites[ground[i]], &b = sites[ground[j]];
      if (!(std::hypot(a.x - b.x, a.y - b.y) < reach)) continue;
      const std::size_t ri = root(i), rj = root(j);
      if (ri != rj) parent[ri] = rj;
    }
  }
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> group_of_root(ground.size(), SIZE_MAX);
  for (std::size_t i = 0; i < ground.size(); ++i) {
    std::size_t& g = group_of_root[root(i)];
    if (g == SIZE_MAX) {
      g = groups.size();
      groups.emplace_back();
    }
    groups[g].push_back(ground[i]);
  }
  return groups;
}

// The tab direction at a point: square to the line from the centre, +y at the centre.
std::array<double, 2> fem_tab_direction(const FemFootprint& f, double x, double y) {
  const double dx = x - f.cx, dy = y - f.cy, r = std::hypot(dx, dy);
  if (r > 1e-15) return {-dy / r, dx / r};
  return {0.0, 1.0};
}

// What the conductor prisms of one layer draw (m).
struct FemDrawn {
  std::vector<Ring2> outlines, holes;
};

// The layers a port's tab joins: its own (the tab's upper edge) and the one below it
// ends on (empty for a ground patch, which is drawn under it), and the port's point as
// the document gives it (µm).
struct FemTabEnds {
  std::string upper, lower;
  double x_um = 0.0, y_um = 0.0;
};

// Each tab against the conductors it joins, as the via ports of a layout are. A tab
// outside the footprint stands outside every box, on no face of the mesh: refused. An
// edge on no conductor of its layer floats in the dielectric (the port sees an open
// circuit, |S11| 1), one partly off it is wider than the conductor: said in `warnings`
// with how far off.
Status fem_check_tabs(std::span<const PortSite> sites, std::span<const FemTabEnds> ends,
                      const std::map<std::string, FemDrawn>& drawn_on, const FemFootprint& f, double tab,
                      std::vector<std::string>& warnings) {
  const double x0 = f.cx - f.sx / 2, x1 = f.cx + f.sx / 2, y0 = f.cy - f.sy / 2, y1 = f.cy + f.sy / 2;
  const double tol = 1e-3 * tab;
  std::map<std::string, ConductorCover> covers;
  const auto cover_of = [&](const std::string& layer) -> const ConductorCover& {
    auto it = covers.find(layer);
    if (it == covers.end()) {
      const auto drawn = drawn_on.find(layer);
      static const FemDrawn none;
      const FemDrawn& d = drawn != drawn_on.end() ? drawn->second : none;
      it = covers.emplace(layer, ConductorCover(d.outlines, d.holes)).first;
    }
    return it->second;
  };
  const auto um = [](double m) { return text::significant(m / kUm, 4); };
  for (std::size_t k = 0; k < sites.size(); ++k) {
    const PortSite& s = sites[k];
    const auto [ux, uy] = fem_tab_direction(f, s.x, s.y);
    const Point2 a{s.x - ux * tab / 2, s.y - uy * tab / 2}, b{s.x + ux * tab / 2, s.y + uy * tab / 2};
    for (const Point2& p : {a, b})
      if (!(p[0] >= x0 - tol && p[0] <= x1 + tol && p[1] >= y0 - tol && p[1] <= y1 + tol))
        return fail(fem_error(fmt::format(
            "port {} at ({}, {}) µm: its tab reaches ({}, {}) µm, outside the model's footprint, x {} to {} µm and y "
            "{} to {} µm, where it stands in no box and on no face of the mesh. Place the port on its conductor",
            s.name, text::significant(ends[k].x_um, 6), text::significant(ends[k].y_um, 6), um(p[0]), um(p[1]),
            um(x0), um(x1), um(y0), um(y1))));
    for (const bool upper : {true, false}) {
      const std::string& layer = upper ? ends[k].upper : ends[k].lower;
      if (layer.empty()) continue;
      const ConductorCover& cover = cover_of(layer);
      const double off = cover.uncovered(a, b, tol);
      if (!(off > tol)) continue;
      const std::string edge =
          fmt::format("its tab's {} edge, centred at ({}, {}) µm", upper ? "upper" : "lower", um(s.x), um(s.y));
      if (off >= tab - tol) {
        const double gap = cover.distance({s.x, s.y});
        warnings.push_back(fmt::format(
            "FEM JSON: port {} on layer {}: {}, lies on no conductor of layer {}{}: the tab stands in the dielectric "
            "and drives no current into the conductor (the port sees an open circuit, |S11| 1). Place the port on its "
            "conductor",
            s.name, ends[k].upper, edge, layer,
            std::isfinite(gap) ? fmt::format(", the nearest {} µm from its centre", um(gap))
                               : std::string(", which has none drawn")));
      } else {
        warnings.push_back(fmt::format(
            "FEM JSON: port {} on layer {}: {} µm of {} ({} % of it) lies on no conductor of layer {}: the tab is "
            "wider than the conductor there, and its part in the dielectric drives no current. Place it across the "
            "conductor, no wider",
            s.name, ends[k].upper, um(off), edge, text::significant(100.0 * off / tab, 2), layer));
      }
    }
  }
  return {};
}

}  // namespace

std::vector<std::size_t> ungrounded_port_indices(std::span<const PortSite> sites, std::size_t start,
                                                 std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = start; i < end; ++i) {
    QUELLON_ASSERT(i < sites.size(), "ungrounded_port_indices: index past the port list");
    if (sites[i].ground) out.push_back(i);
  }
  return out;
}

std::vector<Point2> um_points_to_m(std::span<const Point2> points) {
  std::vector<Point2> out;
  out.reserve(points.size());
  for (const Point2& p : points) out.push_back({p[0] * kUm, p[1] * kUm});
  return out;
}

std::vector<FaceKey> keys_at(std::vector<std::size_t> positions, std::span<const FaceKey> keys) {
  std::vector<FaceKey> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) {
    QUELLON_ASSERT(p < keys.size(), "keys_at: position past the key list");
    out.push_back(keys[p]);
  }
  return out;
}

std::vector<std::string_view> port_names_at(std::span<const std::size_t> indices, std::span<const PortSite> sites) {
  std::vector<std::string_view> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) {
    QUELLON_ASSERT(i < sites.size(), "port_names_at: index past the port list");
    out.push_back(sites[i].name);
  }
  return out;
}

Result<FemJsonBuild> build_fem_json_scene(LayoutScene& scene, const json& doc, const Stack* stack,
                                          const FemJsonOptions& o) {
  // Schema and structure.
  QUELLON_TRY_STATUS(fem_schema_version(doc));
  const json* stack_object = fem_member(doc, "stack");
  if (!stack_object) return fail(fem_error("no stack"));
  const json* layers = fem_member(*stack_object, "layers");
  if (!layers || !layers->is_array() || layers->empty()) return fail(fem_error("no stack layers"));
  const json* conductors = fem_member(doc, "conductors");
  if (!conductors || !conductors->is_array()) return fail(fem_error("no conductors"));
  const json* ports = fem_member(doc, "ports");
  if (!ports || !ports->is_array()) return fail(fem_error("no ports"));
  QUELLON_TRY(slabs, fem_slabs(*stack_object, stack));
  QUELLON_TRY_STATUS(fem_check_port_names(*ports));

  // Outlines and the drawing's box.
  FemScene fs{*layers, {}, {}, {}};
  fs.conductors.reserve(conductors->size());
  FemBox drawing = fem_empty_box();
  std::size_t vertices = 0;
  for (std::size_t c = 0; c < conductors->size(); ++c) {
    const json& conductor = (*conductors)[c];
    QUELLON_TRY(outline, fem_vertices(fem_member(conductor, "polygon"), fem_conductor_name(c, conductor), "its polygon"));
    FemConductor fc;
    fc.layer = fem_member(conductor, "layer");
    FemBox box = fem_empty_box();
    for (const Point2& p : outline) fem_widen(box, p);
    for (const Point2& p : outline) fem_widen(drawing, p);
    fc.box_m = {box[0] * kUm, box[1] * kUm, box[2] * kUm, box[3] * kUm};
    vertices += outline.size();
    fc.outline = std::move(outline);
    if (fc.layer && fc.layer->is_string()) fs.conductors_on[fc.layer->get<std::string>()].push_back(c);
    fs.conductors.push_back(std::move(fc));
  }
  if (vertices == 0) return fail(Error::value("no conductor polygons in FEM JSON"));
  for (std::size_t i = 0; i < layers->size(); ++i)
    if (const json* id = fem_member((*layers)[i], "id"); id && id->is_string())
      fs.layer_by_id.try_emplace(id->get<std::string>(), i);

  // Heights of the stack.
  std::vector<std::size_t> all(layers->size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  const std::vector<std::size_t> by_height = fem_by_height(*layers, all);
  QUELLON_TRY(z_bot, fem_layer_number((*layers)[by_height.front()], "z_um"));
  QUELLON_TRY(z_last, fem_layer_number((*layers)[by_height.back()], "z_um"));
  QUELLON_TRY(t_last, fem_layer_thickness((*layers)[by_height.back()]));
  const double z_top = z_last + t_last;

  // Footprint.
  const double grow = 1.0 + 2.0 * o.footprint_margin;
  FemFootprint f;
  f.sx = std::max(drawing[1] - drawing[0], 1.0) * grow * kUm;
  f.sy = std::max(drawing[3] - drawing[2], 1.0) * grow * kUm;
  f.cx = (drawing[0] + drawing[1]) / 2 * kUm;
  f.cy = (drawing[2] + drawing[3]) / 2 * kUm;
  if (!(fem_positive_finite(f.sx) && fem_positive_finite(f.sy)))
    return fail(fem_error(fmt::format("footprint_margin {} leaves a footprint of {} x {} m", o.footprint_margin,
                                      f.sx, f.sy)));
  if (!(std::isfinite(z_bot) && std::isfinite(z_top) && z_top > z_bot))
    return fail(fem_error(fmt::format("the stack from z_um {} to {} has no height", z_bot, z_top)));
  QUELLON_TRY_STATUS(fem_check_lengths(o, slabs, !ports->empty()));
  const double x0 = f.cx - f.sx / 2, y0 = f.cy - f.sy / 2;
  FemJsonBuild out;
  out.maxh = std::min(f.sx, f.sy) / 5;
  scene.geometry.set_global_maxh(out.maxh);

  // Boxes, taken into the scene's extent first: a height or thickness far out of
  // proportion with the drawing is refused here, before the kernel meets it.
  const auto admit_box = [&](const char* what, const Vec3& size, const Vec3& corner) {
    return scene.admit(fmt::format("FEM JSON: the {} box", what), corner,
                       {corner[0] + size[0], corner[1] + size[1], corner[2] + size[2]},
                       std::min({size[0], size[1], size[2]}));
  };
  QUELLON_TRY_STATUS(admit_box("substrate", {f.sx, f.sy, slabs.t_sub * kUm}, {x0, y0, z_bot * kUm - slabs.t_sub * kUm}));
  QUELLON_TRY_STATUS(admit_box("oxide", {f.sx, f.sy, (z_top - z_bot) * kUm}, {x0, y0, z_bot * kUm}));
  QUELLON_TRY_STATUS(admit_box("air", {f.sx, f.sy, o.air_height_um * kUm}, {x0, y0, z_top * kUm}));
  NativeMaterialSpec air_material;
  air_material.air = true;
  out.substrate = scene.geometry.push_box({f.sx, f.sy, slabs.t_sub * kUm}, {x0, y0, z_bot * kUm - slabs.t_sub * kUm},
                                          std::nullopt);
  scene.add_material({out.substrate}, {std::nullopt, std::nullopt, slabs.er_sub, 0.0, slabs.sigma_sub, false});
  out.oxide = scene.geometry.push_box({f.sx, f.sy, (z_top - z_bot) * kUm}, {x0, y0, z_bot * kUm}, std::nullopt);
  scene.add_material({out.oxide}, {std::nullopt, std::nullopt, slabs.er_ox, slabs.tand_ox, 0.0, false});
  out.air = scene.geometry.push_box({f.sx, f.sy, o.air_height_um * kUm}, {x0, y0, z_top * kUm}, std::nullopt);
  scene.add_material({out.air}, air_material);

  // Conductor prisms, and per layer what they draw (m), which the ports are checked on.
  std::vector<ObjectId> prisms;
  std::map<std::string, FemDrawn> drawn_on;
  for (std::size_t c = 0; c < conductors->size(); ++c) {
    const json& conductor = (*conductors)[c];
    const std::string owner = fem_conductor_name(c, conductor);
    QUELLON_TRY(layer_name, fem_string(conductor, "layer", fmt::format("conductor {}: ", c)));
    QUELLON_TRY(layer, fs.layer(layer_name));
    QUELLON_TRY(z, fem_layer_number(*layer, "z_um"));
    QUELLON_TRY(thickness, fem_layer_thickness(*layer, owner + ": "));
    if (!(std::isfinite(z) && std::isfinite(thickness)))
      return fail(fem_error(fmt::format("layer {} has z_um {} and thickness_um {}", layer_name, z, thickness)));
    std::vector<FemRegion> regions;
    std::vector<Ring2> holes;
    std::vector<std::size_t> hole_numbers;  // each kept hole's place in the document's list
    const json* cells = fem_member(conductor, "polygon_cells");
    if (o.via_mode == "cells" && cells && cells->is_array() && !cells->empty()) {
      for (std::size_t k = 0; k < cells->size(); ++k) {
        const std::string name = fmt::format("polygon cell {}", k);
        QUELLON_TRY(ring, fem_vertices(&(*cells)[k], owner, name));
        regions.push_back({std::move(ring), name});
      }
    } else {
      regions.push_back({fs.conductors[c].outline, "its polygon"});
      if (const json* hole_list = fem_member(conductor, "holes"); hole_list && hole_list->is_array()) {
        for (std::size_t k = 0; k < hole_list->size(); ++k) {
          QUELLON_TRY(ring, fem_vertices(&(*hole_list)[k], owner, fmt::format("hole {}", k)));
          Ring2 cleaned = fem_clean_ring(ring);
          if (cleaned.size() < 3) continue;
          holes.push_back(std::move(cleaned));
          hole_numbers.push_back(k);
        }
      }
    }
    for (const FemRegion& region : regions) {
      Ring2 cleaned = fem_clean_ring(region.outline);
      // Points that merge into fewer than three would drop the conductor without a word.
      if (cleaned.size() < 3)
        return fail(fem_error(fmt::format(
            "{}: {} has {} distinct {} (vertices closer than 0.01 µm merge) and encloses no area", owner, region.name,
            cleaned.size(), cleaned.size() == 1 ? "vertex" : "vertices")));
      Polygon2 rings;
      rings.reserve(1 + holes.size());
      rings.push_back(um_points_to_m(cleaned));
      for (const Ring2& hole : holes) rings.push_back(um_points_to_m(hole));
      if (auto e = polygon_error(rings))
        return fail(fem_error(fmt::format("conductor {} on layer {}: {}", c, layer_name, *e)));
      std::vector<Ring2> drawn;
      drawn.reserve(1 + holes.size());
      drawn.push_back(std::move(cleaned));
      drawn.insert(drawn.end(), holes.begin(), holes.end());
      // An edge drawn twice is said first: the crossing test compares every pair of
      // coincident copies, and the hole checks assume no crossing.
      const std::optional<OutlineFault> fault = outline_fault(drawn);
      const auto refuse = [&] {
        return fail(fem_error(fmt::format("{}: {}", owner, fem_fault_text(*fault, region.name, hole_numbers))));
      };
      if (fault && fault->kind == OutlineFault::Kind::SharedEdge) return refuse();
      if (tessark::polygon::loops_cross(rings[0], std::span<const Ring2>(rings).subspan(1)))
        return fail(fem_error(fmt::format("a conductor outline on layer {} crosses itself or its holes", layer_name)));
      if (fault) return refuse();
      QUELLON_TRY(id, scene.add_polygon(rings, true, std::nullopt, true, z * kUm, thickness * kUm,
                                        o.conductor_maxh_um * kUm));
      scene.geometry.name_object(id, layer_name);
      FemDrawn& on_layer = drawn_on[layer_name];
      on_layer.outlines.push_back(rings[0]);
      on_layer.holes.insert(on_layer.holes.end(), rings.begin() + 1, rings.end());
      auto group = std::find_if(out.conductors.begin(), out.conductors.end(),
                                [&](const NamedIds& g) { return g.first == layer_name; });
      if (group == out.conductors.end()) group = out.conductors.insert(out.conductors.end(), {layer_name, {}});
      group->second.push_back(id);
      prisms.push_back(id);
    }
  }

  // Metal layers, bottom to top.
  std::vector<std::size_t> metal_indices;
  for (std::size_t i = 0; i < layers->size(); ++i) {
    const json* type = fem_member((*layers)[i], "type");
    if (type && type->is_string() && type->get_ref<const std::string&>() == "metal") metal_indices.push_back(i);
  }
  if (metal_indices.empty()) return fail(fem_error("the stack has no metal layer"));
  const std::vector<std::size_t> metals = fem_by_height(*layers, std::move(metal_indices));
  const double inset = o.port_inset_um.value_or(o.port_tab_um / 2) * kUm;

  // Port sites, with the layers their tabs join.
  std::vector<PortSite> sites;
  std::vector<FemTabEnds> tab_ends;
  sites.reserve(ports->size());
  for (std::size_t k = 0; k < ports->size(); ++k) {
    const json& port = (*ports)[k];
    const std::string context = fem_port_context(k, port);
    QUELLON_TRY(port_layer_name, fem_string(port, "layer", context));
    auto found_layer = fs.layer(port_layer_name);
    if (!found_layer) return fail(fem_error(context + std::move(found_layer).error().message));
    const json* port_layer = *found_layer;
    QUELLON_TRY_STATUS(fem_layer_number(*port_layer, "z_um"));  // read first, for the order of errors
    QUELLON_TRY(x_um, fem_number(port, "x_um", context));
    QUELLON_TRY(y_um, fem_number(port, "y_um", context));
    double x = x_um * kUm, y = y_um * kUm;
    const double dx = x - f.cx, dy = y - f.cy, r = std::hypot(dx, dy);
    if (r > 1e-15) {
      x -= inset * dx / r;
      y -= inset * dy / r;
    }
    const json& lowest = (*layers)[metals.front()];
    QUELLON_TRY(z_lowest, fem_layer_number(lowest, "z_um"));
    QUELLON_TRY(t_lowest, fem_layer_thickness(lowest));
    QUELLON_TRY(z_port, fem_layer_number(*port_layer, "z_um"));
    const std::optional<FemBox> above = fs.conductor_at(port_layer_name, x, y);
    PortSite site{"", x, y, z_port * kUm, (z_lowest + t_lowest) * kUm, true};
    const json* lowest_id = fem_member(lowest, "id");
    std::string low_layer = lowest_id && lowest_id->is_string() ? lowest_id->get<std::string>() : "";
    for (std::size_t k = metals.size(); k-- > 0;) {
      const json& metal = (*layers)[metals[k]];
      QUELLON_TRY(z_l, fem_layer_number(metal, "z_um"));
      if (!(z_l < z_port)) continue;
      QUELLON_TRY(id, fem_string(metal, "id", fem_layer_context(metal)));
      const std::optional<FemBox> below = fs.conductor_at(id, x, y);
      if (!below) continue;
      QUELLON_TRY(joined, fs.via_joins(above, below, z_l, z_port));
      if (joined) continue;
      QUELLON_TRY(t_l, fem_layer_thickness(metal));
      site.z_low = (z_l + t_l) * kUm;
      site.ground = false;
      low_layer = std::move(id);
      break;
    }
    QUELLON_TRY(name, fem_string(port, "name", context));
    site.name = std::move(name);
    if (!(std::isfinite(site.x) && std::isfinite(site.y)))
      return fail(fem_error(fmt::format("port {} is not at a finite point", site.name)));
    // A tab from a ground patch on the lowest metal's top up to a port on that same
    // metal would stand inside its own conductor.
    if (!(site.z_port > site.z_low)) {
      if (site.ground)
        return fail(fem_error(fmt::format(
            "port {} on layer {} has no conductor below it, and its layer is not above the top of the lowest "
            "metal layer {}: its tab would stand inside the conductor",
            site.name, port_layer_name, low_layer)));
      return fail(fem_error(fmt::format("port {} on layer {} does not lie above the top of layer {} below it",
                                        site.name, port_layer_name, low_layer)));
    }
    tab_ends.push_back({port_layer_name, site.ground ? std::string() : low_layer, x_um, y_um});
    sites.push_back(std::move(site));
  }
  QUELLON_TRY_STATUS(fem_check_tabs(sites, tab_ends, drawn_on, f, o.port_tab_um * kUm, out.warnings));

  // Port tabs.
  const double tab = o.port_tab_um * kUm, port_maxh = o.port_maxh_um * kUm;
  for (const PortSite& s : sites) {
    const auto [ux, uy] = fem_tab_direction(f, s.x, s.y);
    const Vec3 u{ux * tab, uy * tab, 0.0};
    const tessark::Sheet::Plate plate{
        {s.x - u[0] / 2, s.y - u[1] / 2, s.z_low}, u, {0.0, 0.0, s.z_port - s.z_low}};
    const ObjectId id = scene.geometry.push_sheet({tessark::Sheet{plate}}, port_maxh);
    scene.geometry.name_object(id, s.name);
    out.ports.emplace_back(s.name, id);
  }

  // Ground patches.
  const std::vector<std::size_t> ground = ungrounded_port_indices(sites, 0, sites.size());
  const double margin = std::max(tab, 4e-6);
  for (const std::vector<std::size_t>& members : fem_ground_groups(sites, ground, 4 * tab)) {
    FemBox box = fem_empty_box();
    for (std::size_t i : members) fem_widen(box, {sites[i].x, sites[i].y});
    const tessark::Sheet::Plate plate{{box[0] - margin, box[2] - margin, sites[members.front()].z_low},
                                      {box[1] - box[0] + 2 * margin, 0.0, 0.0},
                                      {0.0, box[3] - box[2] + 2 * margin, 0.0}};
    const ObjectId id = scene.geometry.push_sheet({tessark::Sheet{plate}}, port_maxh);
    scene.geometry.name_object(id, fmt::format("gnd_{}", fmt::join(port_names_at(members, sites), "_")));
    out.ground_patches.push_back(id);
  }

  // Later wins where solids overlap; the oxide yields to everything.
  std::vector<ObjectId> order{out.substrate};
  order.insert(order.end(), prisms.begin(), prisms.end());
  order.insert(order.end(), out.ground_patches.begin(), out.ground_patches.end());
  for (const auto& [name, id] : out.ports) order.push_back(id);
  order.push_back(out.air);
  scene.geometry.bring_to_front(order);

  // Conductor walls and ground patches are perfect conductors.
  std::vector<FaceKey> walls;
  for (const NamedIds& group : out.conductors) {
    QUELLON_TRY(hollowed, geometry::hollow(scene.geometry, group.first));
    if (hollowed) walls.insert(walls.end(), hollowed->walls.begin(), hollowed->walls.end());
  }
  PhysicsRecord pec = record_on_keys({PhysicsKind::Pec{}}, walls);
  for (ObjectId id : out.ground_patches) pec.targets.push_back(Target{Target::Object{id}});
  // A record with nothing to hold would be refused at set-up as a key naming no face.
  if (!pec.targets.empty()) geometry::push_physics(scene.table, std::move(pec));

  for (const auto& [name, id] : out.ports) {
    const FaceSpec::Lumped lumped{0, o.port_z0, 0.0, std::nullopt, {0.0, 0.0, 1.0}, 0.0, 0.0, 1.0};
    geometry::push_physics(scene.table, PhysicsRecord{{PhysicsKind::Face{FaceSpec{lumped}}},
                                                      {Target{Target::Object{id}}}, {}, {}});
  }

  // The air faces on the model's outer box absorb.
  QUELLON_TRY(air_faces, geometry::faces_of(scene.geometry, out.air));
  std::vector<Extent> extents;
  extents.reserve(air_faces.size());
  for (const FaceKey& key : air_faces) {
    QUELLON_TRY(extent, geometry::extent_of(scene.geometry, key));
    extents.push_back(extent);
  }
  QUELLON_TRY(model_box, geometry::model_bbox(scene.geometry));
  const std::vector<FaceKey> outer =
      keys_at(geometry::select_on_box(extents, model_box, geometry::selection_tolerance(model_box)), air_faces);
  geometry::push_physics(scene.table, record_on_keys({PhysicsKind::Face{FaceSpec{FaceSpec::Abc{}}}}, outer));
  return out;
}

}  // namespace quellon::rfic
