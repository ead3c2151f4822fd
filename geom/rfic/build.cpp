#include "geom/rfic/build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/text_format.hpp"
#include "geom/rfic/constants.hpp"
#include "geom/rfic/gds_layout.hpp"
#include "geom/rfic/left_out.hpp"
#include "geom/rfic/prisms.hpp"
#include "geom/rfic/region.hpp"

namespace quellon::rfic {
namespace {

bool rfic_positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

Error rfic_build_error(std::string text) { return Error::value("rfic.build: " + std::move(text)); }

bool is_air(const StackMaterial& m) { return m.er == 1.0 && m.sigma == 0.0; }

bool known_model(const std::string& model) {
  return model == "pec" || model == "sibc" || model == "volume" || model == "volume_iso" || model == "auto";
}

// The option checks, in the order a caller meets them; nothing is built before.
Status check_options(const Stack& stack, const BuildOptions& o) {
  if (stack.dielectrics().empty())
    return fail(Error::value(
        "stack has no background dielectrics; build() needs the full vertical cross-section (Stack.from_xml "
        "or a preset with dielectrics)"));
  if (o.passivation != "none" && o.passivation != "conformal" && o.passivation != "planar")
    return fail(Error::value(fmt::format("passivation must be planar|conformal|none, got {}", o.passivation)));
  if (o.boundary != "abc" && o.boundary != "pml")
    return fail(Error::value(fmt::format("boundary must be abc|pml, got {}", o.boundary)));
  if (o.boundary == "pml" && o.pec_floor) return fail(Error::value("pec_floor is an ABC-mode option"));
  // A model name the build does not know would leave the layer without any model.
  for (const auto& [layer, model] : o.conductor_model)
    if (!known_model(model))
      return fail(rfic_build_error(fmt::format(
          "conductor model {} of layer {} is not one of pec, sibc, volume, volume_iso, auto", model, layer)));
  // Zero, negative or non-finite lengths make degenerate boxes.
  if (!rfic_positive_finite(o.air)) return fail(rfic_build_error(fmt::format("air must be positive and finite, got {}", o.air)));
  if (!std::isfinite(o.margin)) return fail(rfic_build_error(fmt::format("margin must be finite, got {}", o.margin)));
  if (o.air_top && !rfic_positive_finite(*o.air_top))
    return fail(rfic_build_error(fmt::format("air_top must be positive and finite, got {}", *o.air_top)));
  for (const DielectricLayer& slab : stack.dielectrics())
    if (!(std::isfinite(slab.z) && std::isfinite(slab.thickness)))
      return fail(rfic_build_error(
          fmt::format("slab {} has bottom {} and thickness {}", slab.name, slab.z, slab.thickness)));
  if (o.passivation == "conformal") {
    if (!(std::isfinite(o.pass_t_side) && o.pass_t_side >= 0.0))
      return fail(rfic_build_error(fmt::format("pass_t_side must be non-negative and finite, got {}", o.pass_t_side)));
    if (o.pass_t_top && !rfic_positive_finite(*o.pass_t_top))
      return fail(rfic_build_error(fmt::format("pass_t_top must be positive and finite, got {}", *o.pass_t_top)));
  }
  return {};
}

Status check_mesh_size(const char* what, double h) {
  if (rfic_positive_finite(h)) return {};
  return fail(rfic_build_error(fmt::format("mesh size {} must be positive and finite, got {}", what, h)));
}

// The sizes the build reads: every one must make a positive size.
Status check_mesh_spec(const MeshSpec& spec, const Stack& stack) {
  QUELLON_TRY_STATUS(check_mesh_size("scale", spec.scale));
  QUELLON_TRY_STATUS(check_mesh_size("conductor", spec.conductor));
  QUELLON_TRY_STATUS(check_mesh_size("port", spec.port));
  QUELLON_TRY_STATUS(check_mesh_size("global_h", spec.global_h));
  if (spec.slab_default) QUELLON_TRY_STATUS(check_mesh_size("slab_default", *spec.slab_default));
  for (const DielectricLayer& slab : stack.dielectrics()) {
    if (auto it = spec.slabs.find(slab.name); it != spec.slabs.end())
      QUELLON_TRY_STATUS(check_mesh_size(fmt::format("of slab {}", slab.name).c_str(), it->second));
    if (auto it = spec.graded.find(slab.name); it != spec.graded.end()) {
      for (const GradedZone& zone : it->second) {
        QUELLON_TRY_STATUS(check_mesh_size(fmt::format("of a zone of slab {}", slab.name).c_str(), zone.second));
        if (!std::isfinite(zone.first))
          return fail(rfic_build_error(fmt::format("a zone of slab {} has thickness {}", slab.name, zone.first)));
      }
    }
  }
  return {};
}

// Micrometres, as stacks are given, to the nanometre.
std::string um_text(double metres) { return text::plain(std::round(metres * 1e9) / 1e3); }

// A slab as the build's texts name it: "pass (nit, er 7, 1 um thick from z = 10 um)".
std::string slab_text(const Stack& stack, const DielectricLayer& slab) {
  const StackMaterial m = stack.slab_material(slab);
  return fmt::format("{} ({}, er {}, {} um thick from z = {} um)", slab.name, m.name, text::plain(m.er),
                     um_text(slab.thickness), um_text(slab.z));
}

// An air slab on top of the stack, above the passivation, takes its place under "none".
bool air_above_passivation(const Stack& stack, std::size_t index) {
  const auto& slabs = stack.dielectrics();
  const StackMaterial top = stack.slab_material(slabs.back());
  return index + 1 < slabs.size() && top.kind != "conductor" && is_air(top);
}

// The slab "none" removes is the highest dielectric that is not air, whatever it is: on
// a board stack (a laminate under air) that is the substrate, so the build says which.
std::string removed_slab_warning(const Stack& stack, std::size_t index) {
  return fmt::format(
      "rfic.build: passivation=\"none\" removed the slab {}, the highest slab of a dielectric that is not air, and "
      "let the air above reach down to its bottom; if it is no passivation (a board's substrate, say), pass "
      "passivation=\"planar\" to keep it",
      slab_text(stack, stack.dielectrics().at(index)));
}

// Without air above it, "none" would leave the slab's height empty: a hole in the model,
// which the solve walls with perfect conductors, and port sheets in it without a mesh.
Error removed_slab_without_air(const Stack& stack, std::size_t index, const std::vector<PdkLayer>& drawn) {
  const DielectricLayer& slab = stack.dielectrics().at(index);
  std::vector<std::string> inside;
  for (const PdkLayer& layer : drawn)
    if (layer.z < slab.z_top() && layer.z_top() > slab.z) inside.push_back(layer.name);
  const std::string layers =
      inside.empty() ? std::string()
                     : fmt::format(", with the drawn layer{} {} in it", inside.size() > 1 ? "s" : "", fmt::join(inside, ", "));
  return Error::value(fmt::format(
      "rfic.build: passivation=\"none\" would remove the slab {}, the highest slab of a dielectric that is not air, "
      "and no air slab above it takes its place: its height would be a hole in the model, walled by perfect "
      "conductors{}; pass passivation=\"planar\" to keep it, or give the stack an air slab on top",
      slab_text(stack, slab), layers));
}

// "conformal" over a metal that the slabs below the passivation cover (the oxide over
// a top metal) has nothing to follow: the layer lies flat, and the build says so.
std::string flat_conformal_warning(const PdkLayer& cover, const DielectricLayer& slab, double t_top) {
  return fmt::format(
      "rfic.build: passivation=\"conformal\" over {}: its top at z = {} um lies under the passivation slab {} "
      "(from z = {} um), inside the slabs below, which stay as the stack has them; the passivation is a flat "
      "layer {} um thick on them, as with \"planar\"",
      cover.name, um_text(cover.z_top()), slab.name, um_text(slab.z), um_text(t_top));
}

// A stack this many times taller than its layout is wide, or taller than this many
// metres, is one given in other units than metres: heights in micrometre numbers make a
// model a million times too tall, a board's in millimetre numbers (a 0.8 mm substrate
// and 6 mm of air as 0.8 and 6 over a 16 mm layout) 400 times.
constexpr double kTallStack = 100.0;
constexpr double kTallStackMetres = 1.0;

// Two drawn metals that share part of their heights, one reaching into the other, are
// a slip in the stack (a bottom or thickness mistyped): the build would fuse or cut
// them, and a port between them would run through both. Metals of one height range (a
// level drawn in two datatypes) are one level.
Status check_metals_apart(const std::vector<PdkLayer>& drawn) {
  for (std::size_t i = 0; i < drawn.size(); ++i)
    for (std::size_t j = i + 1; j < drawn.size(); ++j) {
      const PdkLayer &a = drawn[i], &b = drawn[j];
      if (a.type != "metal" || b.type != "metal") continue;
      const double tol = 1e-9 * std::max({std::fabs(a.z_top()), std::fabs(b.z_top()), a.thickness, b.thickness});
      const bool same = std::fabs(a.z - b.z) <= tol && std::fabs(a.z_top() - b.z_top()) <= tol;
      const bool apart = a.z_top() <= b.z + tol || b.z_top() <= a.z + tol;
      if (same || apart) continue;
      return fail(rfic_build_error(fmt::format(
          "the metals {} (z = {} to {} um) and {} (z = {} to {} um) overlap in height: the stack has a bottom or a "
          "thickness wrong; give each metal its own height range, the upper one starting at or above the lower "
          "one's top",
          a.name, um_text(a.z), um_text(a.z_top()), b.name, um_text(b.z), um_text(b.z_top()))));
    }
  return {};
}

// A stack whose highest slab is not air ends the model at that slab's top, with only
// the shell's `air` above it under the boundary. Over a chip's oxide that margin is
// many times the metals' heights; under a board stack given without its air (a 1.6 mm
// laminate under the shell's tens of micrometres) the boundary cuts off the field over
// the layout. A drawn layer reaching through the shell would stand outside the model.
constexpr double kAirOverDrawnHeights = 3.0;

Result<std::optional<std::string>> missing_air_slab(const Stack& stack, const std::vector<PdkLayer>& drawn,
                                                    double air) {
  const DielectricLayer& top = stack.dielectrics().back();
  const StackMaterial m = stack.slab_material(top);
  if ((m.kind != "conductor" && is_air(m)) || drawn.empty()) return std::optional<std::string>();
  const PdkLayer* highest = &drawn.front();
  double bottom = drawn.front().z;
  for (const PdkLayer& l : drawn) {
    if (l.z_top() > highest->z_top()) highest = &l;
    bottom = std::min(bottom, l.z);
  }
  const std::string no_air = fmt::format("stack {} has no air slab on top: its slabs end at z = {} um with {}",
                                         text::quoted(stack.name()), um_text(top.z_top()), slab_text(stack, top));
  if (highest->z_top() - top.z_top() >= air)
    return fail(rfic_build_error(fmt::format(
        "{}, and the drawn layer {} reaches up to z = {} um, through the {} um of air the build adds above them, out "
        "of the model; give the stack an air slab on top",
        no_air, highest->name, um_text(highest->z_top()), um_text(air))));
  const double span = highest->z_top() - bottom;
  if (air >= kAirOverDrawnHeights * span) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format(
      "rfic.build: {}; above them only the {} um of air the build adds (the argument air) lies under the boundary, "
      "less than "
      "{} times the {} um the drawn layers span, and the boundary cuts off the field over the layout: give the stack "
      "an air slab on top, several times as thick as the drawn layers span",
      no_air, um_text(air), text::plain(kAirOverDrawnHeights), um_text(span)));
}

// The state the steps after the layout share.
struct FootprintFrame {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double z_b = 0, z_top = 0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
};

std::string tall_stack_warning(const FootprintFrame& f) {
  return fmt::format(
      "rfic.build: the stack's slabs reach from z = {} to {} m, {} times the width of the layout's footprint "
      "({} x {} m): stack heights and thicknesses are in metres, as the layout is (a layer at 31 um has z=31e-6, "
      "a 0.8 mm substrate thickness=0.8e-3)",
      text::exponent(f.z_b, 2), text::exponent(f.z_top, 2),
      text::exponent((f.z_top - f.z_b) / std::max(f.width(), f.height()), 1), text::exponent(f.width(), 2),
      text::exponent(f.height(), 2));
}

// No metal or via of a layout is a millimetre thick, no slab ten centimetres, and no slab
// of a chip's stack (one with a semiconductor slab) but air a millimetre: a stack with
// one is given in other units than metres. The stack's height alone passes a board in
// millimetre numbers under a thin air slab (0.857 m over a 20 mm layout, 42 times).
constexpr double kThickLayerMetres = 1e-3;
constexpr double kThickSlabMetres = 0.1;
constexpr double kThickChipSlabMetres = 1e-3;

// The drawn layer and the slab (as built: the top air `air_top` thick) thickest beyond
// those bounds, said with the remedy of the tall stack; none when there is none.
std::optional<std::string> thick_layer_warning(const Stack& stack, const std::vector<PdkLayer>& drawn,
                                               std::optional<double> air_top) {
  const PdkLayer* layer = nullptr;
  for (const PdkLayer& l : drawn)
    if (l.thickness > kThickLayerMetres && (!layer || l.thickness > layer->thickness)) layer = &l;
  const auto& slabs = stack.dielectrics();
  const bool chip = std::any_of(slabs.begin(), slabs.end(), [&](const DielectricLayer& d) {
    return stack.slab_material(d).kind == "semiconductor";
  });
  const DielectricLayer* slab = nullptr;
  double slab_t = 0.0;
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    const StackMaterial m = stack.slab_material(slabs[i]);
    const bool air = m.kind != "conductor" && is_air(m);
    const double t = i + 1 == slabs.size() && air ? air_top.value_or(slabs[i].thickness) : slabs[i].thickness;
    const double bound = chip && !air ? kThickChipSlabMetres : kThickSlabMetres;
    if (t > bound && t > slab_t) slab = &slabs[i], slab_t = t;
  }
  if (!layer && !slab) return std::nullopt;
  std::string what;
  if (layer) what = fmt::format("layer {} is {} m thick", layer->name, text::exponent(layer->thickness, 2));
  if (slab)
    what += fmt::format("{}slab {} {} m{}", layer ? " and its " : "slab ", slab->name, text::exponent(slab_t, 2),
                        layer ? "" : " thick");
  return fmt::format(
      "rfic.build: the stack's {}, more than a layout's metal (1 mm) or slab ({}) is: stack heights and thicknesses "
      "are in metres, as the layout is (a layer at 31 um has z=31e-6, a 0.8 mm substrate thickness=0.8e-3)",
      what, chip ? "1 mm beside a semiconductor substrate, 10 cm of air" : "10 cm");
}

// The choice "auto" made for a layer without a band, where it holds, and what a band
// would change.
std::string no_band_warning(const PdkLayer& layer, const std::string& model, double depths) {
  // The frequency at which the layer is `n` skin depths thick.
  const auto at_depths = [&](double n) { return kNoBandFrequency * (n / depths) * (n / depths); };
  const bool volume = model != "sibc";
  const std::string ghz = text::plain(kNoBandFrequency / 1e9);
  return fmt::format(
      "rfic.build: no band given, layer {} ({} um thick, {} skin depths at {} GHz) {}, as for a band from {} GHz; "
      "{} {} GHz, where it is {} than {} skin depths thick, {}: pass band=(f_min, f_max) so that a layer at most {} "
      "skin depths thick at f_min is meshed as a volume conductor, in sublayers no thicker than its skin depth at "
      "f_max, and a thicker one takes a surface impedance",
      layer.name, text::significant(layer.thickness / 1e-6, 3), text::significant(depths, 3), ghz,
      volume ? "is meshed as a volume conductor at the conductors' size" : "takes a surface impedance", ghz,
      volume ? "above" : "below", text::significant(at_depths(volume ? kVolumeSkinDepthsMin : kVolumeSkinDepthsMax) / 1e9, 3),
      volume ? "more" : "less", volume ? kVolumeSkinDepthsMin : kVolumeSkinDepthsMax,
      volume ? "that size may not resolve its skin depth" : "its current spreads over its thickness, which a surface "
                                                           "impedance does not carry where the field meets one face only",
      kVolumeSkinDepthsMax);
}

// "volume" is the via-array model: on a metal its current runs sideways at a tenth.
std::string via_model_on_metal_warning(const PdkLayer& layer) {
  return fmt::format(
      "rfic.build: metal layer {} has the conductor model \"volume\", the model of a via array: it conducts "
      "sideways at VIA_LATERAL_FACTOR = {} of its conductivity, so a line drawn on it reads {} times its "
      "resistance; \"volume_iso\" conducts alike in every direction",
      layer.name, text::plain(VIA_LATERAL_FACTOR), text::plain(1.0 / VIA_LATERAL_FACTOR));
}

// What the passivation options resolve to.
struct Passivation {
  std::optional<std::size_t> slab;  // P, removed or rebuilt
  std::optional<PdkLayer> covered;  // C, for "conformal"
  double t_top = 0.0;
};

Result<Passivation> passivation_of(const Stack& stack, const BuildOptions& o) {
  Passivation p;
  if (o.passivation == "planar") return p;
  for (std::size_t i = stack.dielectrics().size(); i-- > 0;) {
    if (is_passivation_slab(stack, i)) {
      p.slab = i;
      break;
    }
  }
  if (!p.slab) return fail(Error::value("stack has no passivation slab to modify"));
  if (o.passivation == "conformal") {
    if (o.conformal_over) {
      QUELLON_TRY(layer, stack.layer(*o.conformal_over));
      p.covered = std::move(layer);
    } else {
      p.covered = topmost_metal(stack.layers());
      if (!p.covered) return fail(Error::value("stack has no metal for the conformal passivation"));
    }
    p.t_top = o.pass_t_top.value_or(stack.dielectrics()[*p.slab].thickness);
  }
  return p;
}

// The drawn layers bottom to top, each once, with the ids the prisms step gave it.
std::vector<NamedIds> drawn_conductors(const Stack& stack, const std::vector<LayerObjects>& placed) {
  std::vector<NamedIds> out;
  for (const PdkLayer& layer : stack.layers()) {
    auto it = std::find_if(placed.begin(), placed.end(), [&](const LayerObjects& l) { return l.layer == layer.name; });
    if (it == placed.end() || it->ids.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const NamedIds& c) { return c.first == layer.name; })) continue;
    out.emplace_back(layer.name, it->ids);
  }
  return out;
}

// The box of the drawn conductors in x and y. The prisms stand upright on the layout
// polygons the stack places, so their boxes are those polygons' boxes.
Result<std::array<double, 4>> drawn_box(const Stack& stack, const std::vector<LayerPolygon>& polygons) {
  std::array<double, 4> box{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const LayerPolygon& polygon : polygons) {
    if (!stack.by_gds(polygon.layer, polygon.datatype)) continue;
    for (const Point2& p : polygon.points) {
      if (!(std::isfinite(p[0]) && std::isfinite(p[1])))
        return fail(rfic_build_error(fmt::format("a polygon on GDS layer {}/{} has a vertex that is not finite",
                                            polygon.layer, polygon.datatype)));
      box = {std::min(box[0], p[0]), std::min(box[1], p[1]), std::max(box[2], p[0]), std::max(box[3], p[1])};
    }
  }
  if (!(box[0] <= box[2] && box[1] <= box[3])) return fail(rfic_build_error("the drawn conductors have no vertex"));
  return box;
}

NativeMaterialSpec with_maxh(NativeMaterialSpec spec, std::optional<double> maxh) {
  spec.maxh = maxh;
  return spec;
}

const NativeMaterialSpec kAir{std::nullopt, std::nullopt, 1.0, 0.0, 0.0, true};

// A full-footprint box from z up by t; a box without height is skipped.
std::optional<ObjectId> footprint_box(LayoutScene& scene, const FootprintFrame& f, double z, double t,
                                      std::optional<double> maxh) {
  if (!(t > 0.0)) return std::nullopt;
  return scene.geometry.push_box({f.width(), f.height(), t}, {f.x0, f.y0, z}, maxh);
}

// The topmost drawn conductor that reaches within `reach` under a layer from z up by t,
// or into it.
const PdkLayer* conductor_under(const std::vector<PdkLayer>& drawn, double z, double t, double reach) {
  const PdkLayer* top = nullptr;
  for (const PdkLayer& l : drawn)
    if (l.z < z + t && l.z_top() > z - reach && (!top || l.z_top() > top->z_top())) top = &l;
  return top;
}

// The size of a background layer from z up by t (a slab, or the conformal passivation):
// `h`, or, when the MeshSpec does not size the slab by name, the layer is thinner than the
// conductors' size and a drawn conductor reaches within that size under it (or into it),
// no coarser than that size. Such a layer (a passivation over the top metal) is else
// meshed at a size of its own, and where that differs from the conductors' the elements
// between the two, over the metal where the field is strongest, come out flat: at order 1
// a microstrip's C' moved by several percent with the layer's er set to 1.
double layer_h(const MeshSpec& spec, const std::string& name, double z, double t, double h,
               const std::vector<PdkLayer>& drawn) {
  const double conductor = spec.h(spec.conductor);
  if (spec.slabs.contains(name) || !(t < conductor)) return h;
  return conductor_under(drawn, z, t, conductor) ? std::min(h, conductor) : h;
}

// A layer a quarter of its elements' size and of the conductors' or thinner, apart from a
// metal by less than a third of that size, is meshed in flat elements, there and between
// it and the metal, which at order 1 misread the field's energy over the metal by more than a
// thin dielectric adds to it (a microstrip's C' moved 0.1 and 0.5 % at elements 2 and 2.7
// times the gap, 2.8 and 1.4 % at 3.3 and 4 times); none when the layer is not that.
constexpr double kFlatLayer = 4.0;
constexpr double kFlatGap = 3.0;
std::optional<std::string> thin_layer_warning(const MeshSpec& spec, const std::string& name, double z, double t,
                                              double h, const std::vector<PdkLayer>& drawn) {
  const double conductor = spec.h(spec.conductor);
  const PdkLayer* metal = conductor_under(drawn, z, t, conductor);
  if (!metal || !(kFlatLayer * t < std::min(h, conductor))) return std::nullopt;
  const double gap = std::max(0.0, z - metal->z_top());
  if (!(gap > 0.0 && h > kFlatGap * gap)) return std::nullopt;
  return fmt::format(
      "rfic.build: slab {} ({} um thick, {} um over the top of {}) is meshed at {} um, in flat elements: at order 1 "
      "they misread C' near it by up to a few percent, more than a passivation adds (a 0.4 um layer 1.5 um over a "
      "3 um strip, its er set to 1, moved a microstrip's C' by 0.1 % at 3 um elements and 2.8 % at 5 um); solve at "
      "order 2 to compare the passivation options (within 0.3 % there)",
      name, um_text(t), um_text(gap), metal->name, um_text(h));
}

// Step "background slabs": every slab but a removed or rebuilt passivation, the top air
// stretched or left to the conformal step.
void build_slabs(LayoutScene& scene, const Stack& stack, const BuildOptions& o, const Passivation& pass,
                 const MeshSpec& spec, const std::vector<PdkLayer>& drawn, FootprintFrame& f, BuildResult& result) {
  const auto& slabs = stack.dielectrics();
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    const DielectricLayer& slab = slabs[i];
    const StackMaterial m = stack.slab_material(slab);
    if (pass.slab == i) continue;
    double z = slab.z, t = slab.thickness;
    if (i + 1 == slabs.size() && m.kind != "conductor" && is_air(m)) {
      t = o.air_top.value_or(slab.thickness);
      if (o.passivation == "conformal") {
        f.z_top = z + t;
        continue;
      }
      if (o.passivation == "none") {
        z = slabs[*pass.slab].z;
        t += slabs[*pass.slab].thickness;
      }
      f.z_top = z + t;
    }
    const NativeMaterialSpec material = native_material_of(m);
    std::vector<ObjectId> ids;
    auto graded = spec.graded.find(slab.name);
    if (graded != spec.graded.end() && !graded->second.empty()) {
      const std::vector<GradedZone>& zones = graded->second;
      double remaining = t, top = z + t;
      for (std::size_t k = 0; k < zones.size(); ++k) {
        const double dz = k + 1 < zones.size() ? std::min(zones[k].first, remaining) : remaining;
        if (!(dz > 0.0)) break;
        const ObjectId id = *footprint_box(scene, f, top - dz, dz, std::nullopt);
        scene.add_material({id}, with_maxh(material, spec.h(zones[k].second)));
        ids.push_back(id);
        top -= dz;
        remaining -= dz;
      }
    } else if (auto id = footprint_box(scene, f, z, t, std::nullopt)) {
      const double h = layer_h(spec, slab.name, z, t, spec.slab_h(slab.name), drawn);
      scene.add_material({*id}, with_maxh(material, h));
      ids.push_back(*id);
      if (auto w = thin_layer_warning(spec, slab.name, z, t, h, drawn)) result.warnings.push_back(std::move(*w));
    }
    result.slabs.emplace_back(slab.name, std::move(ids));
  }
}

// Every ring of the cover layer counter-clockwise: a mirrored cell draws its rings the
// other way round, and the union would cancel opposite copies.
std::vector<region::RegionPolygon> cover_regions(const PdkLayer& cover, const std::vector<LayerPolygon>& polygons) {
  std::vector<region::RegionPolygon> out;
  for (const LayerPolygon& polygon : polygons) {
    if (polygon.layer != cover.gds || polygon.datatype != cover.datatype) continue;
    Ring2 ring = polygon.points;
    if (region::twice_signed_area(ring) < 0.0) std::reverse(ring.begin(), ring.end());
    out.push_back({std::move(ring)});
  }
  return out;
}

// Step "conformal passivation": the air above it, a planar layer on the slabs below
// (from the passivation slab's bottom: the oxide stays as the stack has it) and, where
// the covered metal stands above that, its grown outline up to `t_top` over its top,
// fused into one passivation. Returns the air box.
Result<ObjectId> build_conformal(LayoutScene& scene, const Stack& stack, const BuildOptions& o,
                                 const Passivation& pass, const MeshSpec& spec, const std::vector<PdkLayer>& drawn,
                                 const FootprintFrame& f, const std::vector<LayerPolygon>& polygons,
                                 BuildResult& result) {
  const PdkLayer& cover = *pass.covered;
  const DielectricLayer& slab = stack.dielectrics()[*pass.slab];
  const double base = slab.z;
  const double air_bottom = base + pass.t_top;
  const double air_height = f.z_top - air_bottom;
  if (!rfic_positive_finite(air_height))
    return fail(rfic_build_error(fmt::format(
        "no air above the conformal passivation: its top {} is not below the top of the stack {}", air_bottom,
        f.z_top)));
  QUELLON_TRY(united, region::union_(cover_regions(cover, polygons)));
  if (united.empty())
    return fail(Error::value(
        fmt::format("no polygons on GDS layer {}/{} for the conformal passivation", cover.gds, cover.datatype)));
  std::vector<region::RegionPolygon> grown;
  if (cover.z_top() > base) {
    QUELLON_TRY(g, region::grow(united, o.pass_t_side));
    grown = std::move(g);
  }
  const ObjectId air = scene.geometry.push_box({f.width(), f.height(), air_height}, {f.x0, f.y0, air_bottom},
                                               spec.h(spec.global_h));
  scene.add_material({air}, kAir);

  const double h_p = layer_h(spec, slab.name, base, pass.t_top, spec.slab_h(slab.name), drawn);
  if (auto w = thin_layer_warning(spec, slab.name, base, pass.t_top, h_p, drawn)) result.warnings.push_back(std::move(*w));
  std::vector<ObjectId> ids = {scene.geometry.push_box({f.width(), f.height(), pass.t_top}, {f.x0, f.y0, base}, h_p)};
  QUELLON_TRY(prisms, scene.add_prisms(grown, std::nullopt, base, cover.z_top() + pass.t_top - base, h_p));
  ids.insert(ids.end(), prisms.begin(), prisms.end());
  scene.geometry.add_fuse_group(ids);
  scene.add_material(ids, native_material_of(stack.slab_material(slab)));
  result.slabs.emplace_back(slab.name, std::move(ids));
  result.slabs.emplace_back(stack.dielectrics().back().name, std::vector<ObjectId>{air});
  return air;
}

std::array<ObjectId, 6> build_air_shell(LayoutScene& scene, const FootprintFrame& f, double a) {
  const double w = f.width(), h = f.height(), side = f.z_top - f.z_b;
  Geometry& g = scene.geometry;
  const std::array<ObjectId, 6> shell = {
      g.push_box({w + 2 * a, h + 2 * a, a}, {f.x0 - a, f.y0 - a, f.z_top}, std::nullopt),
      g.push_box({w + 2 * a, h + 2 * a, a}, {f.x0 - a, f.y0 - a, f.z_b - a}, std::nullopt),
      g.push_box({a, h + 2 * a, side}, {f.x0 - a, f.y0 - a, f.z_b}, std::nullopt),
      g.push_box({a, h + 2 * a, side}, {f.x1, f.y0 - a, f.z_b}, std::nullopt),
      g.push_box({w, a, side}, {f.x0, f.y0 - a, f.z_b}, std::nullopt),
      g.push_box({w, a, side}, {f.x0, f.y1, f.z_b}, std::nullopt)};
  scene.add_material({shell.begin(), shell.end()}, kAir);
  return shell;
}

// The area and the outline length of a layer's drawn polygons.
std::pair<double, double> drawn_area_and_perimeter(const PdkLayer& layer, const std::vector<LayerPolygon>& polygons) {
  double area = 0.0, perimeter = 0.0;
  for (const LayerPolygon& polygon : polygons) {
    if (polygon.layer != layer.gds || polygon.datatype != layer.datatype || polygon.points.size() < 3) continue;
    area += std::fabs(region::twice_signed_area(polygon.points)) / 2;
    for (std::size_t i = 0, n = polygon.points.size(); i < n; ++i) {
      const Point2& p = polygon.points[i];
      const Point2& q = polygon.points[(i + 1) % n];
      perimeter += std::hypot(q[0] - p[0], q[1] - p[1]);
    }
  }
  return {area, perimeter};
}

// A preset meshes each conductor prism no coarser than this many of its widths: a 2 um
// Metal5 strip over Metal2 in the preset's 2.94 um elements read C' 6.6 % high and L'
// 3 % low at order 2 (its charge crowds at its edges), at its width C' 5.2 % high, at
// half its width 2.2 % (L' within 1 %).
constexpr double kPresetStripWidths = 0.5;

// Step "conductor materials and sizes": the meshing of every drawn layer. The sheets of
// a layer's sublayers join its objects, after its prisms.
std::vector<ConductorMesh> size_conductors(LayoutScene& scene, std::vector<NamedIds>& conductors,
                                           const std::vector<PdkLayer>& drawn, const std::vector<std::string>& models,
                                           const BuildOptions& o, const MeshSpec& spec) {
  std::vector<ConductorMesh> out;
  for (std::size_t k = 0; k < conductors.size(); ++k) {
    const PdkLayer& layer = drawn[k];
    const std::string& model = models[k];
    // One material over the layer's prisms: they are fused into one region, on which a
    // material per prism would land once per prism and add the conductivities up.
    const std::vector<ObjectId>& ids = conductors[k].second;
    if (model == "dielectric") {
      scene.add_material(ids, {std::nullopt, std::nullopt, layer.er, layer.tand, 0.0, false});
    } else if (model == "volume_iso") {
      scene.add_material(ids, {std::nullopt, std::nullopt, 1.0, 0.0, layer.sigma, false});
    } else if (model == "volume") {
      const double lateral = VIA_LATERAL_FACTOR * layer.sigma;
      scene.add_material(ids, {Vec3{lateral, lateral, layer.sigma}, std::nullopt, 1.0, 0.0, 0.0, false});
    }
    ConductorMesh mesh = conductor_mesh(layer, model, spec.h(spec.conductor), o.band);
    if (std::holds_alternative<MeshArg::Preset>(o.mesh.value)) mesh.widths = kPresetStripWidths;
    const std::vector<ObjectId> sheets =
        place_conductor_mesh(scene.geometry, ids, layer.name, layer.z, layer.thickness, mesh);
    conductors[k].second.insert(conductors[k].second.end(), sheets.begin(), sheets.end());
    out.push_back(mesh);
  }
  return out;
}

// Elements beyond which the band's meshing of the conductors is said before the mesher
// runs: a model of a million elements takes minutes to mesh and gigabytes to solve.
constexpr double kCostlyElements = 3e5;

// What the band's meshing of the conductors adds, when it is that much: per layer its
// sublayers and side faces, and the elements they make about.
std::optional<std::string> band_cost_warning(const std::vector<PdkLayer>& drawn,
                                             const std::vector<ConductorMesh>& meshes,
                                             const std::vector<LayerPolygon>& polygons, const Band& band) {
  double total = 0.0;
  std::vector<std::string> parts;
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    const ConductorMesh& m = meshes[k];
    if (m.sublayers == 1 && !m.edge) continue;
    const auto [area, perimeter] = drawn_area_and_perimeter(drawn[k], polygons);
    total += extra_elements(m, area, perimeter, drawn[k].thickness);
    std::string part = fmt::format("{} ({} um thick", drawn[k].name, um_text(drawn[k].thickness));
    if (m.sublayers > 1) part += fmt::format(", {} sublayers at {} um", m.sublayers, um_text(m.size));
    if (m.edge) part += fmt::format(", sides at {} um", um_text(*m.edge));
    parts.push_back(part + ")");
  }
  if (!(total > kCostlyElements)) return std::nullopt;
  return fmt::format(
      "rfic.build: band=({}, {}) meshes the conductors' skin depth at f_max across their thickness and at their sides: "
      "{}, about {} elements more than without the band, which take minutes to mesh and gigabytes to solve (at order 1 "
      "some 1.2 unknowns an element, at order 2 six); narrow the band, or give the layers thickest in skin depths "
      "conductor_model \"sibc\"",
      text::exponent(band.first, 2), text::exponent(band.second, 2), fmt::join(parts, ", "),
      text::significant(total, 2));
}

// Conductors thinner than their elements: at order 1 the field around them, and the
// current in them, is resolved too coarsely for L' (the build does not know the order).
std::optional<std::string> order_one_warning(const std::vector<PdkLayer>& drawn, const std::vector<std::string>& models,
                                             const std::vector<ConductorMesh>& meshes) {
  std::vector<std::string> thin;
  for (std::size_t k = 0; k < drawn.size(); ++k)
    if (models[k] != "dielectric" && meshes[k].size > drawn[k].thickness)
      thin.push_back(fmt::format("{} ({} um thick, at {} um)", drawn[k].name, um_text(drawn[k].thickness),
                                 um_text(meshes[k].size)));
  if (thin.empty()) return std::nullopt;
  return fmt::format(
      "rfic.build: the conductor{} {} {} meshed in elements larger than {} thickness: at order 1 they read L' low and "
      "C' high, by more the more times the elements exceed the thickness (a 10 um TopMetal2 strip over a TopMetal1 "
      "plate, 3 um thick: L' 29 % low at 12 um elements, 9 % at 3 um, 4.5 % at 2 um, at 1 GHz; a 2 um Metal5 strip "
      "over a Metal2 plate, both 0.49 um thick, at 2.94 um elements: L' 26 % low, C' 42 % high); solve at order 2 "
      "(L' within 3 % at 12 um on TopMetal2; on the 0.49 um metals, a 2 um strip at half its width, L' within 1 % and C' 2.2 % high), or mesh the conductors no coarser than their thickness for order 1",
      thin.size() > 1 ? "s" : "", fmt::join(thin, ", "), thin.size() > 1 ? "are" : "is",
      thin.size() > 1 ? "their" : "its");
}

// The conductors of the layers drawn, with the gap up to which a sheet's edge is taken
// to lie on one: the kernel's resolution, a millionth of the model's diagonal, or half
// the layout's grid, where points off the grid are the drawing's rounding.
LayoutConductors drawn_conductor_record(const std::vector<PdkLayer>& drawn, const std::vector<std::string>& models,
                                        const GdsLayout& layout, const FootprintFrame& f, double air) {
  LayoutConductors out;
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    if (models[k] == "dielectric") continue;
    DrawnConductor c{drawn[k].name, drawn[k].z, drawn[k].z_top(), {}};
    for (const LayerPolygon& polygon : layout.polygons)
      if (polygon.layer == drawn[k].gds && polygon.datatype == drawn[k].datatype && polygon.points.size() >= 3)
        c.rings.push_back(polygon.points);
    out.conductors.push_back(std::move(c));
  }
  const double dx = f.width() + 2 * air, dy = f.height() + 2 * air, dz = f.z_top - f.z_b + 2 * air;
  out.snap = std::max(1e-6 * std::sqrt(dx * dx + dy * dy + dz * dz), 0.5 * layout.grid);
  return out;
}

}  // namespace

bool is_passivation_slab(const Stack& stack, std::size_t slab) {
  const StackMaterial m = stack.slab_material(stack.dielectrics().at(slab));
  return m.kind == "dielectric" && !is_air(m);
}

std::optional<PdkLayer> topmost_metal(const std::vector<PdkLayer>& layers) {
  std::optional<PdkLayer> top;
  for (const PdkLayer& layer : layers)
    if (layer.type == "metal" && (!top || layer.z_top() > top->z_top())) top = layer;
  return top;
}

NativeMaterialSpec native_material_of(const StackMaterial& m) {
  if (m.kind == "conductor") return {std::nullopt, std::nullopt, m.er, m.tand, 0.0, false};
  if (is_air(m)) return kAir;
  if (m.kind == "semiconductor" && m.sigma > 0.0) return {std::nullopt, std::nullopt, m.er, 0.0, m.sigma, false};
  return {std::nullopt, std::nullopt, m.er, m.tand, 0.0, false};
}

ConductorModels choose_conductor_models(const std::vector<PdkLayer>& drawn, const BuildOptions& o) {
  ConductorModels out;
  for (const PdkLayer& layer : drawn) {
    auto entry = o.conductor_model.find(layer.name);
    std::string model;
    if (entry != o.conductor_model.end() && entry->second != "auto")
      model = entry->second;
    else if (entry == o.conductor_model.end() && layer.is_pec())
      model = "pec";
    else if (entry == o.conductor_model.end() && layer.type == "via")
      model = "volume";
    // A layer that does not conduct is meshed as the dielectric it is, unless asked
    // to be a perfect conductor.
    if (!(layer.sigma > 0.0) && model != "pec") {
      out.models.push_back("dielectric");
      continue;
    }
    if (model.empty()) {
      const double f_min = o.band ? o.band->first : kNoBandFrequency;
      const double depths = layer.thickness / skin_depth(f_min, layer.sigma);
      model = depths <= kVolumeSkinDepthsMax ? "volume_iso" : "sibc";
      if (!o.band) out.warnings.push_back(no_band_warning(layer, model, depths));
    } else if (model == "volume" && layer.type == "metal") {
      out.warnings.push_back(via_model_on_metal_warning(layer));
    }
    out.models.push_back(std::move(model));
  }
  return out;
}

Result<BuildResult> build_rfic_model(LayoutScene& scene, const std::string& gds_path, const Stack& stack,
                                     const BuildOptions& o) {
  QUELLON_TRY_STATUS(check_options(stack, o));
  QUELLON_TRY(pass, passivation_of(stack, o));

  QUELLON_TRY(layout, load_gds_layout(gds_path, o.top_cell));
  QUELLON_TRY(placed, build_layer_prisms(scene, layout.polygons, stack.layers(), std::nullopt, true, false,
                                         layout.array_sources));
  BuildResult result;
  result.warnings = left_out_path_warnings(layout, stack.layers());
  std::vector<std::int32_t> markers;
  for (const ViaPort& port : o.ports)
    if (port.marker) markers.push_back(*port.marker);
  for (std::string& w : unmapped_layer_warnings(layout, stack.layers(), markers)) result.warnings.push_back(std::move(w));
  result.conductors = drawn_conductors(stack, placed);
  if (result.conductors.empty()) {
    std::string text = fmt::format("no stack layers found in {}", gds_path);
    for (const std::string& w : result.warnings) text += "; " + w;
    return fail(Error::value(std::move(text)));
  }
  if (o.passivation == "conformal") {
    const DielectricLayer& slab = stack.dielectrics()[*pass.slab];
    if (!(pass.covered->z_top() > slab.z))
      result.warnings.push_back(flat_conformal_warning(*pass.covered, slab, pass.t_top));
  }
  std::vector<std::string> drawn_names;
  std::vector<PdkLayer> drawn;
  for (const NamedIds& c : result.conductors) {
    drawn_names.push_back(c.first);
    QUELLON_TRY(layer, stack.layer(c.first));
    if (!(std::isfinite(layer.z) && rfic_positive_finite(layer.thickness)))
      return fail(rfic_build_error(
          fmt::format("drawn layer {} has bottom {} and thickness {}", layer.name, layer.z, layer.thickness)));
    drawn.push_back(std::move(layer));
  }
  QUELLON_TRY_STATUS(check_metals_apart(drawn));
  if (o.passivation == "none") {
    if (!air_above_passivation(stack, *pass.slab)) return fail(removed_slab_without_air(stack, *pass.slab, drawn));
    result.warnings.push_back(removed_slab_warning(stack, *pass.slab));
  } else {
    QUELLON_TRY(no_air, missing_air_slab(stack, drawn, o.air));
    if (no_air) result.warnings.push_back(std::move(*no_air));
  }

  MeshSpec spec;
  if (const auto* preset = std::get_if<MeshArg::Preset>(&o.mesh.value)) {
    QUELLON_TRY(policy, mesh_policy(stack, drawn_names, preset->name));
    spec = std::move(policy);
  } else {
    spec = std::get<MeshSpec>(o.mesh.value);
  }
  QUELLON_TRY_STATUS(check_mesh_spec(spec, stack));

  QUELLON_TRY(box, drawn_box(stack, layout.polygons));
  FootprintFrame f{box[0] - o.margin, box[1] - o.margin, box[2] + o.margin, box[3] + o.margin,
          stack.dielectrics().front().z, stack.dielectrics().back().z_top()};
  if (!(f.width() > 0.0 && f.height() > 0.0))
    return fail(rfic_build_error(fmt::format("the footprint {} x {} has no area (margin {})", f.width(), f.height(),
                                        o.margin)));
  result.footprint = {f.x0, f.y0, f.x1, f.y1};

  build_slabs(scene, stack, o, pass, spec, drawn, f, result);
  std::optional<ObjectId> conformal_air;
  if (o.passivation == "conformal") {
    QUELLON_TRY(air, build_conformal(scene, stack, o, pass, spec, drawn, f, layout.polygons, result));
    conformal_air = air;
  }
  if (f.z_top - f.z_b > std::min(kTallStack * std::max(f.width(), f.height()), kTallStackMetres))
    result.warnings.push_back(tall_stack_warning(f));
  else if (auto w = thick_layer_warning(stack, drawn, o.air_top))
    result.warnings.push_back(std::move(*w));
  result.air_shell = build_air_shell(scene, f, o.air);

  ConductorModels models = choose_conductor_models(drawn, o);
  result.warnings.insert(result.warnings.end(), models.warnings.begin(), models.warnings.end());
  const std::vector<ConductorMesh> meshes = size_conductors(scene, result.conductors, drawn, models.models, o, spec);
  if (o.band)
    if (auto w = band_cost_warning(drawn, meshes, layout.polygons, *o.band)) result.warnings.push_back(std::move(*w));
  if (auto w = order_one_warning(drawn, models.models, meshes)) result.warnings.push_back(std::move(*w));

  QUELLON_TRY(placed_ports, place_port_sheets(scene, o.ports, stack, layout.polygons, layout.grid, spec,
                                              result.footprint));
  const std::vector<PortSheet>& sheets = placed_ports.sheets;
  for (const PortSheet& s : sheets) result.ports.push_back(s.id);
  result.warnings.insert(result.warnings.end(), placed_ports.warnings.begin(), placed_ports.warnings.end());

  // Later wins where solids overlap. The air over a conformal passivation goes first:
  // the passivation rises above the air's bottom over the covered metal and must keep
  // that place.
  std::vector<ObjectId> order;
  if (conformal_air) order.push_back(*conformal_air);
  for (const NamedIds& slab : result.slabs)
    for (ObjectId id : slab.second) {
      // Named after its layer, as the conductors are: what the mesher's warnings and
      // errors call it.
      scene.geometry.name_object(id, slab.first);
      if (id != conformal_air) order.push_back(id);
    }
  order.insert(order.end(), result.air_shell.begin(), result.air_shell.end());
  for (const NamedIds& c : result.conductors) order.insert(order.end(), c.second.begin(), c.second.end());
  order.insert(order.end(), result.ports.begin(), result.ports.end());
  scene.geometry.bring_to_front(order);

  std::vector<WalledLayer> walled;
  for (std::size_t k = 0; k < drawn.size(); ++k) walled.push_back({drawn[k].name, models.models[k], drawn[k].sigma});
  const ShellFrame shell{result.air_shell, result.footprint, f.z_b, f.z_top, o.air};
  QUELLON_TRY_STATUS(add_walls_ports_boundary(scene, walled, sheets, shell, o.boundary, o.pec_floor));

  result.drawn = drawn_conductor_record(drawn, models.models, layout, f, o.air);
  result.global_maxh = spec.h(spec.global_h);
  scene.geometry.set_global_maxh(result.global_maxh);
  return result;
}

}  // namespace quellon::rfic
