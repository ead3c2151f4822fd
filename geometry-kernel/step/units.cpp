/*
 * Turns the unit records of a STEP file into factors to metres and radians. A lookup gathers the
 * unit references of the contexts, keeps those of one kind and takes the first that yields a
 * factor; the factor comes from a recursive walk that ends at an SI unit or a recognised name. A
 * failed walk is passed up as an error, while a unit without a factor is passed over for the next
 * candidate. The file-wide units start with a check that no context contradicts itself, because
 * the lookup after it would silently take the first of two. A single representation begins from
 * the file-wide units and replaces what its own context states.
 */
#include "geometry-kernel/step/units.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/text_format.hpp"
#include "common/utf8.hpp"

namespace tessark::step {
namespace {

// Serves both the lookup by name and the snapping in unit_factor, so a degree found either way is
// the same double.
constexpr double kDegree = 0.017453292519943295;  // pi / 180

// The prefixes of ISO 10303-41 (si_prefix).
std::optional<double> prefix_factor(std::string_view prefix) {
  static constexpr std::pair<std::string_view, double> kPrefixes[] = {
      {"EXA", 1e18},  {"PETA", 1e15}, {"TERA", 1e12},  {"GIGA", 1e9},  {"MEGA", 1e6},  {"KILO", 1e3},
      {"HECTO", 1e2}, {"DECA", 1e1},  {"DECI", 1e-1},  {"CENTI", 1e-2}, {"MILLI", 1e-3}, {"MICRO", 1e-6},
      {"NANO", 1e-9}, {"PICO", 1e-12}, {"FEMTO", 1e-15}, {"ATTO", 1e-18},
  };
  for (const auto& [name, factor] : kPrefixes)
    if (name == prefix) return factor;
  // unit_factor turns this empty result into an error instead of reading the unit as unprefixed.
  return std::nullopt;
}

// The factor of a conversion-based unit by its name alone.
std::optional<double> factor_by_name(const Part21Record& unit) {
  const bool named = !unit.params.empty() && unit.params[0].is(Part21Value::Kind::String);
  const std::string name = quellon::utf8::to_upper(named ? unit.params[0].text() : std::string_view{});
  // A substring match on the upper-cased name, so "inch" and a longer name containing it both give
  // 0.0254.
  if (name.find("INCH") != std::string::npos) return 0.0254;
  if (name.find("FOOT") != std::string::npos) return 0.3048;
  if (name.find("DEGREE") != std::string::npos) return kDegree;
  return std::nullopt;
}

}  // namespace

// References of every kind stay mixed here and resolve_unit sorts them out; since it takes the
// first match, the order of this list decides which unit wins.
std::vector<std::uint32_t> context_unit_refs(const Part21File& file) {
  std::vector<std::uint32_t> refs;
  for (std::uint32_t id : file.ids_of_type("GLOBAL_UNIT_ASSIGNED_CONTEXT")) {
    const Part21Record* context = file.find_record(id, "GLOBAL_UNIT_ASSIGNED_CONTEXT");
    if (context->params.empty() || !context->params[0].is(Part21Value::Kind::List)) continue;
    for (const Part21Value& v : context->params[0].items())
      if (v.is(Part21Value::Kind::Ref)) refs.push_back(v.ref_id());
  }
  return refs;
}

StepResult<double> resolve_unit(const Part21File& file, std::span<const std::uint32_t> refs,
                                std::string_view kind, double default_factor) {
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t id : refs)
    if (file.find_record(id, kind)) candidates.push_back(id);
  // The whole file is searched only when none of the references is of this kind.
  if (candidates.empty()) candidates = file.ids_of_type(kind);
  for (std::uint32_t id : candidates) {
    auto factor = unit_factor(file, id, 0);
    if (!factor) return quellon::fail(std::move(factor).error());
    // The outer result holds success or failure, the inner optional whether the unit has a factor;
    // an empty one moves on to the next candidate.
    if (*factor) return **factor;
  }
  return default_factor;
}

namespace {

// Every context names at most one unit of each kind: a context with both a millimetre
// and an inch leaves its lengths in no one unit.
StepResult<void> check_context_units(const Part21File& file) {
  for (std::uint32_t context : file.ids_of_type("GLOBAL_UNIT_ASSIGNED_CONTEXT")) {
    const Part21Record* assigned = file.find_record(context, "GLOBAL_UNIT_ASSIGNED_CONTEXT");
    if (assigned->params.empty() || !assigned->params[0].is(Part21Value::Kind::List)) continue;
    for (std::string_view kind : {"LENGTH_UNIT", "PLANE_ANGLE_UNIT"}) {
      // Reset for each kind and each context, so different contexts may use different units, and a
      // length is never compared with an angle.
      std::optional<std::pair<std::uint32_t, double>> first;
      for (const Part21Value& v : assigned->params[0].items()) {
        if (!v.is(Part21Value::Kind::Ref) || !file.find_record(v.ref_id(), kind)) continue;
        auto factor = unit_factor(file, v.ref_id(), 0);
        if (!factor) return quellon::fail(std::move(factor).error());
        // A unit without a factor can't be compared, so it neither becomes the first nor conflicts
        // with it.
        if (!*factor) continue;
        if (!first) {
          first = {v.ref_id(), **factor};
        } else if (**factor != first->second) {
          const bool length = kind == "LENGTH_UNIT";
          return quellon::fail(StepError{
              fmt::format("the context names two {} units, #{} ({} {}) and #{} ({} {}): its {} are in no one unit",
                          length ? "length" : "plane angle", first->first, quellon::text::plain(first->second),
                          length ? "m" : "rad", v.ref_id(), quellon::text::plain(**factor), length ? "m" : "rad",
                          length ? "lengths" : "angles"),
              context});
        }
      }
    }
  }
  return {};
}

}  // namespace

StepResult<StepUnits> file_units(const Part21File& file) {
  if (auto agreed = check_context_units(file); !agreed) return quellon::fail(std::move(agreed).error());
  const auto refs = context_unit_refs(file);
  // NaN marks "no length unit found". It can't be mistaken for a real factor, since unit_factor
  // returns only positive finite ones.
  auto length = resolve_unit(file, refs, "LENGTH_UNIT", std::numeric_limits<double>::quiet_NaN());
  if (!length) return quellon::fail(std::move(length).error());
  auto angle = resolve_unit(file, refs, "PLANE_ANGLE_UNIT", 1.0);
  if (!angle) return quellon::fail(std::move(angle).error());
  const bool assumed = std::isnan(*length);
  return StepUnits{assumed ? 0.001 : *length, assumed, *angle};
}

StepResult<StepUnits> representation_units(const Part21File& file, std::uint32_t representation,
                                           const StepUnits& file_wide) {
  // Starting from the file-wide units means every early return and every kind left unmatched below
  // keeps the file's value.
  StepUnits out = file_wide;
  // The context is parameter 2 of the representation's record (of its REPRESENTATION
  // part in a complex instance).
  std::optional<std::uint32_t> context;
  if (auto records = file.instance(representation))
    for (const Part21Record& r : *records)
      if (r.params.size() >= 3 && r.params[2].is(Part21Value::Kind::Ref)) {
        context = r.params[2].ref_id();
        break;
      }
  const Part21Record* assigned = context ? file.find_record(*context, "GLOBAL_UNIT_ASSIGNED_CONTEXT") : nullptr;
  if (!assigned || assigned->params.empty() || !assigned->params[0].is(Part21Value::Kind::List)) return out;
  std::vector<std::uint32_t> refs;
  for (const Part21Value& v : assigned->params[0].items())
    if (v.is(Part21Value::Kind::Ref)) refs.push_back(v.ref_id());
  // Each kind is paired with the field it fills, so one loop serves both and a missing angle
  // leaves a found length in place.
  for (auto [kind, factor] : {std::pair<std::string_view, double*>{"LENGTH_UNIT", &out.length_m},
                              std::pair<std::string_view, double*>{"PLANE_ANGLE_UNIT", &out.angle_rad}})
    for (std::uint32_t id : refs) {
      if (!file.find_record(id, kind)) continue;
      auto f = unit_factor(file, id, 0);
      if (!f) return quellon::fail(std::move(f).error());
      if (*f) {
        *factor = **f;
        // The first unit with a factor wins; one without leaves the loop running to the next
        // reference.
        break;
      }
    }
  return out;
}

StepResult<std::optional<double>> unit_factor(const Part21File& file, std::uint32_t id, int depth) {
  if (!file.contains(id)) return std::optional<double>();
  if (const Part21Record* si = file.find_record(id, "SI_UNIT")) {
    // An SI unit whose first parameter is not an enumeration value has no prefix and is the base
    // unit itself, factor 1.
    if (si->params.empty() || !si->params[0].is(Part21Value::Kind::Enum)) return std::optional<double>(1.0);
    const std::string_view prefix = si->params[0].text();
    if (auto factor = prefix_factor(prefix)) return factor;
    return quellon::fail(StepError{fmt::format("unknown SI prefix {}", prefix), id});
  }
  const Part21Record* unit = file.find_record(id, "CONVERSION_BASED_UNIT");
  if (!unit) return std::optional<double>();
  // Callers start at depth 0, so measures are followed at depths 0 to 3 and a unit reached at
  // depth 4 must be an SI unit or be known by name. This bound also ends a chain of units that
  // refer to each other in a circle.
  if (depth <= 3 && unit->params.size() >= 2 && unit->params[1].is(Part21Value::Kind::Ref)) {
    const std::uint32_t measure_id = unit->params[1].ref_id();
    const Part21Record* measure = nullptr;
    for (const char* keyword : {"LENGTH_MEASURE_WITH_UNIT", "PLANE_ANGLE_MEASURE_WITH_UNIT", "MEASURE_WITH_UNIT"})
      if ((measure = file.find_record(measure_id, keyword))) break;
    if (measure && measure->params.size() >= 2 && measure->params[1].is(Part21Value::Kind::Ref)) {
      if (auto v = measure->params[0].as_f64()) {
        // The factors multiply along the chain: an inch given as 25.4 of a millimetre unit is 25.4
        // * 0.001 = 0.0254.
        auto f = unit_factor(file, measure->params[1].ref_id(), depth + 1);
        if (!f) return quellon::fail(std::move(f).error());
        if (*f) {
          // A measure of zero, below zero or beyond the doubles gives no unit: its name
          // ("INCH") would give one the file does not say.
          const double factor = *v * **f;
          // Written as a negated comparison so that NaN is rejected too.
          if (!(factor > 0.0) || !std::isfinite(factor))
            return quellon::fail(StepError{
                fmt::format("{} makes unit #{} {} times unit #{}, {} in all: a unit's size is a positive finite "
                            "number",
                            measure->keyword, id, quellon::text::significant(*v, 6), measure->params[1].ref_id(),
                            quellon::text::significant(factor, 6)),
                measure_id});
          // Files write the degree with few digits: 0.0174533 differs from kDegree by about 4e-7
          // in relative terms and becomes exactly kDegree, while 0.01745, off by about 2e-4, is
          // kept as written.
          return std::optional<double>(std::abs(factor / kDegree - 1.0) < 1e-6 ? kDegree : factor);
        }
      }
    }
  }
  // Reached when the measure is absent, unreadable, too deep or based on a unit without a factor;
  // a measure that gives an invalid size has already failed above.
  return factor_by_name(*unit);
}

}  // namespace tessark::step
