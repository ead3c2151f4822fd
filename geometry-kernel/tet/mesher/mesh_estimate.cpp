#include "geometry-kernel/tet/mesher/mesh_estimate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <optional>
#include <variant>

#include "common/numeric_cast.hpp"
#include "common/text_format.hpp"
#include "common/overloaded.hpp"
#include "geometry-kernel/tet/mesher/errors.hpp"
#include "geometry-kernel/tet/sizing/rule.hpp"

namespace tessark::mesher {
namespace {

// The smaller and the larger of two sizes, a NaN giving way.
double least_of(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }
double largest_of(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }

// Elements of size h in a measure: measure / h^power, 0 for a size that is not positive
// finite (no bound) or a measure that is not positive.
double per_size(double measure, double h, int power) {
  if (!(h > 0.0) || !std::isfinite(h) || !(measure > 0.0)) return 0.0;
  return measure / std::pow(h, power);
}

// The radius of the tightest bend of a face triangle's carrier, in closed form from the
// triangle's centroid `at` and unit normal `n`: across the axis on cylinders, cones,
// tubes and surfaces of revolution (the distance to the axis over the normal's share
// towards it), the sphere's radius, the torus' tube. Infinite on planes and where no
// closed form is cheap (B-spline, extruded and discrete faces), and for a profile's own
// bend, which the estimate leaves to the triangles' sizes.
double bend_radius(const Carrier& carrier, const Vec3& at, const Vec3& n) {
  constexpr double flat = std::numeric_limits<double>::infinity();
  const auto across_axis = [&](const Vec3& origin, const Vec3& axis) {
    const double length = vec3::norm(axis);
    if (!(length > 0.0)) return flat;
    const Vec3 a = vec3::scale(axis, 1.0 / length);
    const Vec3 d = vec3::sub(at, origin);
    const Vec3 radial = vec3::sub(d, vec3::scale(a, vec3::dot(d, a)));
    const double rho = vec3::norm(radial);
    const double towards = std::fabs(vec3::dot(n, radial));
    return towards > 1e-3 * rho ? rho * rho / towards : flat;
  };
  return std::visit(quellon::Overloaded{
                        [&](const Carrier::Cylinder& c) { return c.radius > 0.0 ? c.radius : flat; },
                        [&](const Carrier::Sphere& c) { return c.radius > 0.0 ? c.radius : flat; },
                        [&](const Carrier::Tube& c) { return c.radius > 0.0 ? c.radius : flat; },
                        [&](const Carrier::Torus& c) { return c.minor_radius > 0.0 ? c.minor_radius : flat; },
                        [&](const Carrier::Cone& c) { return across_axis(c.apex, c.axis); },
                        [&](const Carrier::Revolution& c) { return across_axis(c.origin, c.axis); },
                        [&](const auto&) { return flat; },
                    },
                    carrier.value);
}

// The share of the radius the curvature rule gives a surface triangle's side, when every
// face follows one relative rule at most this strict (the least strict of the default
// and the faces' own); NaN under the thickness rule, whose tolerances are absolute.
double curvature_share(const MeshSizing& sizing) {
  if (sizing.thickness_coefficient > 0.0) return NAN;
  double tol = sizing.face_curvature_default;
  for (const auto& [face, own] : sizing.face_curvature) tol = largest_of(tol, own);
  if (!(tol > 0.0) || !std::isfinite(tol)) return NAN;
  return CurvatureRule{CurvatureRule::RELATIVE, 1, tol}.surface_step(1.0);
}

// The least counts with the thin sizes `stretch` times the thin rule's (never above the
// size a thin region or part would take without the rule).
LeastCounts counts_at(const Plc& plc, const MeshSizing& sizing, const ThinSizing& thin, double stretch) {
  LeastCounts out;
  if (plc.vertices.empty()) return out;
  const double hmax = sizing.maxh > 0.0 && sizing.maxh < INFINITY ? sizing.maxh : sizing::fallback_maxh(plc);
  // The centre of the vertex box keeps the signed volumes of far-off scenes well scaled.
  Vec3 lo = plc.vertices[0], hi = lo;
  for (const Vec3& p : plc.vertices)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const Vec3 centre{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  std::map<std::uint32_t, double> thin_size;
  for (const sizing::ThinRegion& r : thin.regions)
    thin_size[r.region] = least_of(r.size, stretch * sizing::THIN_SIZE_PER_THICKNESS * r.thickness);
  std::map<std::uint32_t, double> part_size;
  for (const sizing::ThinPart& p : thin.parts) {
    const double h = least_of(p.size, stretch * p.capped());
    const auto [at, added] = part_size.try_emplace(p.triangle, h);
    if (!added) at->second = least_of(at->second, h);
  }
  std::map<std::uint32_t, double> volume, area_of, cap, boundary;
  // Per neighbour region and thin size: the area of the thin regions' faces it lies on.
  std::map<std::pair<std::uint32_t, double>, double> graded;
  // The same for the sizes of tightly bent faces, per region beside them.
  std::map<std::pair<std::uint32_t, double>, double> bent_graded;
  auto cap_of = [&](std::uint32_t region) {
    const auto [at, added] = cap.try_emplace(region, 0.0);
    if (added) at->second = largest_size(sizing, hmax, region);
    return at->second;
  };
  const double share = curvature_share(sizing);
  double one_layer = 0.0, curved_layer = 0.0;
  const std::size_t n = std::min(plc.triangles.size(), plc.triangle_regions.size());
  for (std::size_t i = 0; i < n; ++i) {
    const RegionPair r = plc.triangle_regions[i];
    std::array<Vec3, 3> p;
    for (int k = 0; k < 3; ++k) {
      if (plc.triangles[i][k] >= plc.vertices.size()) return out;
      p[k] = vec3::sub(plc.vertices[plc.triangles[i][k]], centre);
    }
    const Vec3 normal = vec3::cross(vec3::sub(p[1], p[0]), vec3::sub(p[2], p[0]));
    const double area = vec3::norm(normal) / 2;
    // The size the curvature rule asks for where the face bends tightly.
    double bend_h = NAN;
    if (share > 0.0 && area > 0.0 && i < plc.triangle_faces.size() && plc.triangle_faces[i] < plc.carriers.size()) {
      const Vec3 at = vec3::add(centre, vec3::scale(vec3::add(vec3::add(p[0], p[1]), p[2]), 1.0 / 3));
      const double radius = bend_radius(plc.carriers[plc.triangle_faces[i]], at, vec3::scale(normal, 0.5 / area));
      if (std::isfinite(radius)) bend_h = share * radius;
    }
    double h = largest_of(cap_of(r.front), cap_of(r.back));
    // A thin region's size holds on its faces whatever lies beyond them.
    double thin_h = NAN;
    for (const std::uint32_t side : {r.front, r.back})
      if (const auto it = thin_size.find(side); it != thin_size.end()) thin_h = least_of(thin_h, it->second);
    if (!std::isnan(thin_h)) h = thin_h;
    const auto part = part_size.find(static_cast<std::uint32_t>(i));
    if (part != part_size.end()) h = least_of(h, part->second);
    // A curved layer's faces are meshed at the size its chords' sag allows.
    const sizing::LayerSpot* layer = nullptr;
    if (i < thin.layers.size() && thin.layers[i].size() < h) {
      layer = &thin.layers[i];
      h = layer->size();
      if (h < out.finest.size()) out.finest = *layer;
    }
    // Layers one element across are counted at the thin sizes: where the face bends
    // more tightly, its elements are no longer flat.
    const double layer_triangles = TRIANGLES_PER_SQUARE * per_size(area, h, 2);
    const bool bent = bend_h < h;
    const double triangles = bent ? TRIANGLES_PER_SQUARE * per_size(area, bend_h, 2) : layer_triangles;
    out.triangles += triangles;
    if (bent) {
      out.bent_triangles += triangles;
      if (bend_h / share < out.tightest) {
        out.tightest = bend_h / share;
        out.tightest_region = r.back != 0 ? r.back : r.front;
      }
    }
    if (part != part_size.end()) one_layer += layer_triangles;
    if (layer && !thin_size.contains(layer->region)) curved_layer += layer_triangles;
    if (r.front == r.back) continue;
    for (const std::uint32_t side : {r.front, r.back})
      if (thin_size.contains(side)) boundary[side] += layer_triangles;
    // A thin or tightly bent face's size spreads into the regions beside it, a bend's
    // into thin regions as well.
    if (bent) {
      for (const std::uint32_t side : {r.front, r.back})
        if (side != 0) bent_graded[{side, bend_h}] += area;
    } else if (!std::isnan(thin_h)) {
      for (const std::uint32_t side : {r.front, r.back})
        if (side != 0 && !thin_size.contains(side)) graded[{side, thin_h}] += area;
    } else if (layer) {
      for (const std::uint32_t side : {r.front, r.back})
        if (side != 0 && side != layer->region) graded[{side, h}] += area;
    }
    const double v = vec3::dot(p[0], normal) / 6;
    for (const std::uint32_t side : {r.front, r.back})
      if (side != 0) area_of[side] += area;
    if (r.back != 0) volume[r.back] += v;
    if (r.front != 0) volume[r.front] -= v;
  }
  for (const auto& [region, v] : volume) {
    const auto thin_at = thin_size.find(region);
    const double tets = TETS_PER_CUBE * per_size(v, thin_at == thin_size.end() ? cap_of(region) : thin_at->second, 3);
    if (thin_at == thin_size.end()) {
      out.tetrahedra += tets;
      continue;
    }
    const double layer = THIN_TETS_PER_TRIANGLE * boundary[region];
    out.tetrahedra += std::max(tets, layer);
    out.layers += layer;
  }
  // A thin size spreads into the regions beside it as the grading lets it grow: over a
  // face of area A a layer of sizes h0 + g x, within the region's thickness D, up to its
  // own size: h1 = min(size, h0 + g D).
  const double g = sizing.grading > 0.0 ? sizing.grading : 0.5;
  const auto spread = [&](const std::map<std::pair<std::uint32_t, double>, double>& faces) {
    double tets = 0.0;
    for (const auto& [key, area] : faces) {
      const auto& [region, h0] = key;
      const double depth = area_of[region] > 0.0 ? 2.0 * std::fabs(volume[region]) / area_of[region] : 0.0;
      const double h1 = least_of(cap_of(region), h0 + g * depth);
      if (!(h1 > h0) || !(h0 > 0.0)) continue;
      tets += GRADED_TETS / (2.0 * g) * area * (1.0 / (h0 * h0) - 1.0 / (h1 * h1));
    }
    return tets;
  };
  out.tetrahedra += spread(graded);
  out.bent = spread(bent_graded);
  out.tetrahedra += out.bent;
  out.tetrahedra += THIN_TETS_PER_TRIANGLE * one_layer;
  out.layers += THIN_TETS_PER_TRIANGLE * one_layer;
  out.curved = THIN_TETS_PER_TRIANGLE * curved_layer;
  out.tetrahedra += out.curved;
  out.layers += out.curved;
  return out;
}

// The model's extent along x, y and z: "the model spans 22.9 × 10.2 × 50.0 m", three
// digits each, so that a model drawn in the wrong unit shows it.
std::string spans_text(const Plc& plc) {
  if (plc.vertices.empty()) return "the model is empty";
  Vec3 lo = plc.vertices[0], hi = lo;
  for (const Vec3& p : plc.vertices)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const auto length = [](double x) { return quellon::text::record(std::stod(quellon::text::exponent(x, 2))); };
  return "the model spans " + length(hi[0] - lo[0]) + " × " + length(hi[1] - lo[1]) + " × " + length(hi[2] - lo[2]) +
         " m";
}

struct Fit {
  LeastCounts least;
  quellon::Status memory;
  bool layers = true;  // the thin layers within THIN_LAYER_TETS
  bool bent = true;    // the layers about tightly bent faces within BENT_TETS
  bool ok() const { return memory.ok() && layers; }
};

// Whether the counts fit the headroom and the thin layers' bound (none under a
// cells_across of the caller's: it sizes the layers itself), with the memory refusal's
// text (ending in `advice`).
Fit fit_counts(const LeastCounts& least, const quellon::memory::Headroom& headroom, std::string_view spans,
               std::string_view advice, bool bound_layers = true) {
  quellon::memory::PeakEstimate estimate;
  estimate.add("volume mesh", quellon::saturating_cast<std::uint64_t>(least.tetrahedra * BYTES_PER_TET));
  estimate.add("surface mesh", quellon::saturating_cast<std::uint64_t>(least.triangles * BYTES_PER_TRIANGLE));
  const std::string what = fmt::format("mesh (at least {:.3g} tetrahedra and {:.3g} surface triangles; {})",
                                       least.tetrahedra, least.triangles, spans);
  return {least, quellon::memory::check(what, estimate, advice, headroom),
          !bound_layers || !(least.layers > THIN_LAYER_TETS), !(least.bent > BENT_TETS)};
}

// The size a refusal suggests leaves room for the spread of thin meshes about their
// typical counts (a 1e-4 film between two blocks: 3.1e6 tetrahedra at a peak of 1.42 GB
// against 1.33 GB estimated).
constexpr double SUGGESTION_MARGIN = 1.25;

constexpr std::string_view PLAIN_ADVICE =
    "use a larger maxh, fewer cells_across or a smaller target_elements, or raise the limit";

// x rounded up (or down) to two significant digits.
double two_digits(double x, bool up) {
  if (!(x > 0.0) || !std::isfinite(x)) return x;
  // Whole powers of ten are exact, so a negative exponent divides: 26 / 1000 prints as
  // 0.026 where 26 * 0.001 would not.
  const double exponent = std::floor(std::log10(x)) - 1;
  const double power = std::pow(10.0, std::fabs(exponent));
  const double scaled = exponent < 0 ? x * power : x / power;
  const double steps = up ? std::ceil(scaled * (1 - 1e-12)) : std::floor(scaled * (1 + 1e-12));
  return exponent < 0 ? steps / power : steps * power;
}

// Thin regions named in a refusal; the rest are counted.
constexpr std::size_t NAMED_REGIONS = 4;

// The thin regions in words: "region 1 (object 0 'plate') is 1.0e-5 thick and meshed at
// 3.0e-4 (30 times its thickness)", or for several "region 1 is 1.0e-5 thick, region 2
// 2.0e-5 thick and 3 more thin regions, meshed at 30 times their thickness".
std::string regions_text(std::span<const sizing::ThinRegion> regions, std::span<const std::string> labels) {
  const std::string rule = quellon::text::plain(sizing::THIN_SIZE_PER_THICKNESS);
  if (regions.size() == 1) {
    const sizing::ThinRegion& r = regions.front();
    return region_text(labels, r.region) + " is " + length_text(r.thickness) + " thick and meshed at " +
           length_text(sizing::THIN_SIZE_PER_THICKNESS * r.thickness) + " (" + rule + " times its thickness)";
  }
  std::string out;
  const std::size_t named = std::min(regions.size(), NAMED_REGIONS);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += i + 1 == named && named == regions.size() ? " and " : ", ";
    out += region_text(labels, regions[i].region) + (i == 0 ? " is " : " ") + length_text(regions[i].thickness) +
           " thick";
  }
  if (named < regions.size()) out += " and " + std::to_string(regions.size() - named) + " more thin regions";
  return out + ", meshed at " + rule + " times their thickness";
}

// Where the thin regions would fit, `stretch` times their thin sizes: ": at 2.2e-3 (75
// times) it would fit. Give cells_across=0.013 (sizes of at most 75 thicknesses)".
std::string suggestion_text(std::span<const sizing::ThinRegion> regions, double stretch) {
  using quellon::text::plain;
  const double times = two_digits(stretch * sizing::THIN_SIZE_PER_THICKNESS, true);
  const std::string at = regions.size() == 1
                             ? length_text(two_digits(times * regions.front().thickness, true)) + " (" +
                                   plain(times) + " times)"
                             : plain(times) + " times";
  return ": at " + at + " it would fit. Give cells_across=" + plain(two_digits(1.0 / times, false)) +
         " (sizes of at most " + plain(times) + " thicknesses)";
}

// That no size up to FLATTEST_THICKNESSES fits.
std::string no_fit_text(std::size_t regions) {
  const std::string flattest = quellon::text::plain(FLATTEST_THICKNESSES);
  return regions == 1 ? ": up to " + flattest + " times its thickness, past which its elements go flatter than a "
                                                "degree, it would not fit. Draw it as a sheet, make it thicker"
                      : ": up to " + flattest + " times their thickness, past which their elements go flatter than "
                                                "a degree, they would not fit. Draw them as sheets, make them thicker";
}

// The refusal of a mesh whose thin regions' layers alone pass THIN_LAYER_TETS.
quellon::Error layers_refusal(std::span<const sizing::ThinRegion> regions, std::span<const std::string> labels,
                              const LeastCounts& least, std::optional<double> stretch) {
  const bool one = regions.size() == 1;
  std::string out = "cannot mesh: " + regions_text(regions, labels) + ", one element across, " +
                    (one ? "it takes " : "they take ") + fmt::format("about {:.2g}", least.layers) +
                    " tetrahedra, all of them flat and slow to finish, past the " +
                    quellon::text::plain(THIN_LAYER_TETS) + " the mesher gives thin layers on its own";
  if (stretch) return quellon::Error::runtime(out + suggestion_text(regions, *stretch) + ", or draw " +
                                              (one ? "it as a sheet." : "them as sheets."));
  return quellon::Error::runtime(out + no_fit_text(regions.size()) +
                                 ", or give cells_across to mesh " + (one ? "it" : "them") + " all the same.");
}

// A curved layer in words: "region 2 (object 1) is a curved layer 0.00245 m thick that
// bends with a radius of 0.495 m, meshed at 0.022 m so that its faces' chords sag at
// most 5 % of its thickness".
std::string curved_text(const sizing::LayerSpot& spot, std::span<const std::string> labels) {
  return region_text(labels, spot.region) + " is a curved layer " + length_text(spot.thickness) +
         " thick that bends with a radius of " + length_text(spot.radius) + ", meshed at " +
         length_text(spot.size()) + " so that its faces' chords sag at most " +
         quellon::text::plain(100 * sizing::LAYER_SAG) + " % of its thickness";
}

// The refusal of a mesh whose curved layers, one element across, pass THIN_LAYER_TETS:
// with `across`, the cells_across under which the mesh takes them all the same.
quellon::Error curved_refusal(const LeastCounts& least, std::optional<double> across,
                              std::span<const std::string> labels) {
  std::string out = "cannot mesh: " + curved_text(least.finest, labels) + ": its layers one element across take " +
                    fmt::format("about {:.2g}", least.layers) + " tetrahedra, past the " +
                    quellon::text::plain(THIN_LAYER_TETS) + " the mesher gives thin layers on its own";
  if (across)
    return quellon::Error::runtime(out + ". Give cells_across=" + quellon::text::plain(*across) +
                                   " to mesh them all the same, or draw it thicker.");
  return quellon::Error::runtime(out + ", and the mesh would not fit in memory at any cells_across. Draw it thicker.");
}

// The refusal of a mesh whose layers about tightly bent faces pass BENT_TETS.
quellon::Error bent_refusal(const LeastCounts& least, double share, std::span<const std::string> labels) {
  return quellon::Error::runtime(
      "cannot mesh: " + region_text(labels, least.tightest_region) + " has faces that bend as tightly as a radius of " +
      length_text(least.tightest) + ": the mesh that follows them (sides of " +
      quellon::text::plain(two_digits(share, false)) + " times the radius) takes " +
      fmt::format("about {:.2g} tetrahedra and {:.2g} surface triangles", least.bent, least.bent_triangles) +
      " about them, past the " + quellon::text::plain(BENT_TETS) +
      " the mesher gives curved faces on its own. Make them bend less tightly (a larger radius) or make them "
      "smaller.");
}

}  // namespace

double largest_size(const MeshSizing& sizing, double hmax, std::uint32_t region) {
  double own = hmax;
  if (region != 0)
    for (const auto& [id, h] : sizing.solid_sizes)
      if (id == region) {
        own = h;
        break;
      }
  return least_of(least_of(least_of(own, hmax), sizing.maxh), sizing.limit_3);
}

LeastCounts least_counts(const Plc& plc, const MeshSizing& sizing, const ThinSizing& thin) {
  return counts_at(plc, sizing, thin, 1.0);
}

quellon::Result<FittedParts> fit_mesh(const Plc& plc, const MeshSizing& sizing,
                                      std::span<const sizing::ThinRegion> regions, std::vector<sizing::ThinPart> parts,
                                      std::span<const std::string> labels, const quellon::memory::Headroom& headroom,
                                      std::span<const sizing::LayerSpot> layers) {
  const std::string spans = spans_text(plc);
  const bool bound_layers = !(sizing.cells_across > 0.0);
  const auto fits_at = [&](std::span<const sizing::ThinPart> kept, double stretch, double margin = 1.0) {
    LeastCounts least = counts_at(plc, sizing, {regions, kept, layers}, stretch);
    least.tetrahedra *= margin;
    least.triangles *= margin;
    least.layers *= margin;
    return fit_counts(least, headroom, spans, PLAIN_ADVICE, bound_layers);
  };
  // Faces bent past BENT_TETS are refused as such, fit the memory or not: their count,
  // not thinness, is what keeps the mesh from fitting.
  const Fit with = fits_at(parts, 1.0);
  if (!with.bent) return quellon::fail(bent_refusal(with.least, curvature_share(sizing), labels));
  if (with.ok()) return FittedParts{std::move(parts), PartsLeft::Kept};
  const Fit bare = fits_at({}, 1.0);
  if (!bare.bent) return quellon::fail(bent_refusal(bare.least, curvature_share(sizing), labels));
  if (bare.ok()) return FittedParts{{}, with.memory.ok() ? PartsLeft::ForLayers : PartsLeft::ForMemory};
  // Curved layers keep their sizes: past the memory they are refused as such, past the
  // layers' bound with the cells_across under which the mesh takes them all the same.
  const bool curved = bare.least.finest.thickness > 0.0;
  const auto curved_across = [&]() -> std::optional<double> {
    MeshSizing given = sizing;
    given.cells_across = two_digits(1.0 / sizing::THIN_SIZE_PER_THICKNESS, false);
    const MeshSizing completed = sizing::apply_cells_across(given, plc);
    LeastCounts least = counts_at(plc, completed, {{}, {}, layers}, 1.0);
    least.tetrahedra *= SUGGESTION_MARGIN;
    least.triangles *= SUGGESTION_MARGIN;
    if (!fit_counts(least, headroom, spans, PLAIN_ADVICE, false).memory.ok()) return std::nullopt;
    return given.cells_across;
  };
  if (curved && !bare.memory.ok() && bare.least.curved >= bare.least.tetrahedra / 2)
    return quellon::fail(
        fit_counts(bare.least, headroom, spans, curved_text(bare.least.finest, labels) + ": draw it thicker, or raise the limit")
            .memory.error());
  // Without thin regions the layers are none but curved ones, and the memory alone refuses.
  if (regions.empty()) {
    if (bare.memory.ok() && curved) return quellon::fail(curved_refusal(bare.least, curved_across(), labels));
    return quellon::fail(bare.memory.error());
  }
  // Past this stretch every thin region is back at its own size; past the flattest
  // size its elements would be of no use.
  double widest = 1.0;
  for (const sizing::ThinRegion& r : regions)
    widest = std::max(widest, r.size / (sizing::THIN_SIZE_PER_THICKNESS * r.thickness));
  const double top = std::min(widest, FLATTEST_THICKNESSES / sizing::THIN_SIZE_PER_THICKNESS);
  std::optional<double> stretch;
  if (top > 1.0 && fits_at({}, top, SUGGESTION_MARGIN).ok()) {
    double low = 1.0, high = top;
    for (int i = 0; i < 24 && high > low * 1.001; ++i) {
      const double mid = std::sqrt(low * high);
      (fits_at({}, mid, SUGGESTION_MARGIN).ok() ? high : low) = mid;
    }
    stretch = high;
  }
  if (bare.memory.ok() && !stretch && curved) return quellon::fail(curved_refusal(bare.least, curved_across(), labels));
  if (bare.memory.ok()) return quellon::fail(layers_refusal(regions, labels, bare.least, stretch));
  const std::string advice = regions_text(regions, labels) +
                             (stretch ? suggestion_text(regions, *stretch) : no_fit_text(regions.size())) +
                             ", or raise the limit";
  return quellon::fail(fit_counts(bare.least, headroom, spans, advice).memory.error());
}

quellon::Result<FittedParts> fit_mesh(const Plc& plc, const MeshSizing& sizing,
                                      std::span<const sizing::ThinRegion> regions, std::vector<sizing::ThinPart> parts,
                                      std::span<const std::string> labels,
                                      std::span<const sizing::LayerSpot> layers) {
  return fit_mesh(plc, sizing, regions, std::move(parts), labels, quellon::memory::headroom(), layers);
}

std::optional<quellon::Error> bent_beyond_bound(const Plc& plc, const MeshSizing& sizing,
                                                std::span<const std::string> labels) {
  const LeastCounts least = least_counts(plc, sizing);
  if (!(least.bent > BENT_TETS)) return std::nullopt;
  return bent_refusal(least, curvature_share(sizing), labels);
}

std::vector<sizing::ThinPart> fit_in_memory(const Plc& plc, const MeshSizing& sizing,
                                            std::span<const sizing::ThinRegion> regions,
                                            std::vector<sizing::ThinPart> parts, std::span<const std::string> labels,
                                            const quellon::memory::Headroom& headroom,
                                            std::span<const sizing::LayerSpot> layers) {
  auto fitted = fit_mesh(plc, sizing, regions, std::move(parts), labels, headroom, layers);
  if (fitted.ok()) return std::move(fitted).value().parts;
  if (fitted.error().kind == quellon::ErrorKind::Memory) throw quellon::memory::OutOfMemory(fitted.error().message);
  return {};
}

std::vector<sizing::ThinPart> fit_in_memory(const Plc& plc, const MeshSizing& sizing,
                                            std::span<const sizing::ThinRegion> regions,
                                            std::vector<sizing::ThinPart> parts, std::span<const std::string> labels,
                                            std::span<const sizing::LayerSpot> layers) {
  return fit_in_memory(plc, sizing, regions, std::move(parts), labels, quellon::memory::headroom(), layers);
}

void refuse_beyond_memory(const Plc& plc, const MeshSizing& sizing) {
  fit_in_memory(plc, sizing, {}, {});
}

}  // namespace tessark::mesher
