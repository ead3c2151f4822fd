/*
 * Turns the curve instances of a parsed STEP file into StepCurve values. read_curve is the entry
 * point: it follows wrapper curves to their basis, then passes the instance to the reader for
 * lines, conics or B-splines. Those readers fetch parameters through the checked attribute
 * helpers, which report a missing or mistyped parameter as an error carrying an instance id.
 * B-splines take a longer path: the knots are expanded under a storage limit, then the whole
 * description is checked before a NurbsCurve is built. The first error ends the read and is
 * returned to the caller.
 */
#include "geometry-kernel/step/curve_entities.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "geometry-kernel/geom/magnitude.hpp"

namespace tessark::step {

namespace {

StepError error_at(const Part21Record& r, std::string message) { return {std::move(message), r.id}; }

// A length of a conic: it must be finite and positive, or sampling and inversion
// produce NaN.
StepResult<double> positive_length(const Part21Record& r, std::size_t i, const char* what) {
  auto x = number_attr(r, i, r.id);
  if (!x) return x;
  // Written as a negated comparison so that NaN is refused along with zero and negative values;
  // the second test catches infinity.
  if (!(*x > 0.0) || !std::isfinite(*x))
    return quellon::fail(error_at(r, fmt::format("{} {} of {} is not a finite positive length", what, *x, r.keyword)));
  if (auto e = magnitude::length_error(*x)) return quellon::fail(error_at(r, fmt::format("{} of {}: {}", what, r.keyword, *e)));
  return x;
}

StepResult<StepFrame> frame_at(const Part21File& file, const Part21Record& r, std::size_t i) {
  auto placement = r.ref_param(i);
  if (!placement) return quellon::fail(std::move(placement).error());
  return axis2_placement_3d(file, *placement);
}

// Parameter 0 of a LINE and of a VECTOR is the entity's name, so the data starts at 1. The vector
// is a separate instance, which in turn refers to its DIRECTION.
StepResult<StepCurve> read_line(const Part21File& file, const Part21Record& r) {
  auto point_id = r.ref_param(1);
  if (!point_id) return quellon::fail(std::move(point_id).error());
  auto point = file.point3(*point_id, "CARTESIAN_POINT");
  if (!point) return quellon::fail(std::move(point).error());
  auto vector_id = r.ref_param(2);
  if (!vector_id) return quellon::fail(std::move(vector_id).error());
  auto vector = file.record(*vector_id, "VECTOR");
  if (!vector) return quellon::fail(std::move(vector).error());
  auto direction_id = (*vector)->ref_param(1);
  if (!direction_id) return quellon::fail(std::move(direction_id).error());
  auto direction = file.point3(*direction_id, "DIRECTION");
  if (!direction) return quellon::fail(std::move(direction).error());
  auto magnitude = magnitude_attr(**vector, 2, *vector_id);
  if (!magnitude) return quellon::fail(std::move(magnitude).error());
  // The direction's own length is dropped and the VECTOR's magnitude takes its place: direction
  // (0,3,4) with magnitude 10 gives (0,6,8).
  return StepCurve{StepCurve::Line{*point, vec3::scale(vec3::unit_or_same(*direction), *magnitude)}};
}

// A conic: its frame at position 1, then its lengths at 2, 3, ....
template <class Conic, std::size_t N>
StepResult<StepCurve> read_conic(const Part21File& file, const Part21Record& r, const std::array<const char*, N>& names) {
  auto frame = frame_at(file, r, 1);
  if (!frame) return quellon::fail(std::move(frame).error());
  std::array<double, N> lengths{};
  for (std::size_t k = 0; k < N; ++k) {
    // Parameters 0 and 1 are the name and the placement. An ellipse (N = 2) therefore reads its
    // semi-axes from parameters 2 and 3, in file order and without sorting them by size.
    auto x = positive_length(r, 2 + k, names[k]);
    if (!x) return quellon::fail(std::move(x).error());
    lengths[k] = *x;
  }
  Conic conic;
  // The branch is chosen at compile time because the conic types differ in their number of
  // members: a circle takes one length and a frame, an ellipse two lengths and a frame.
  if constexpr (N == 1) {
    conic = {lengths[0], *frame};
  } else {
    conic = {lengths[0], lengths[1], *frame};
  }
  return StepCurve{conic};
}

StepResult<StepCurve> read_bspline(const Part21File& file, std::uint32_t id) {
  auto parts = read_bspline_curve(file, id);
  if (!parts) return quellon::fail(std::move(parts).error());
  auto points = file.points3(parts->point_ids);
  if (!points) return quellon::fail(std::move(points).error());
  const std::size_t n = points->size();
  // A curve without weights gets 1.0 for each point, which makes the rational form equal to the
  // plain one. Weights from the file have already been matched to the point count by
  // read_bspline_curve.
  std::vector<double> weights = parts->weights ? std::move(*parts->weights) : std::vector<double>(n, 1.0);
  return StepCurve{StepCurve::BSpline{NurbsCurve{std::move(parts->knots), std::move(*points), std::move(weights),
                                                 parts->degree}}};
}

}  // namespace

// A B-spline comes in two encodings: split over several records of one instance, or as a single
// B_SPLINE_CURVE_WITH_KNOTS record. read_bspline_curve tells them apart by the same single-record
// test, so the two must change together.
bool is_bspline_curve(const Part21File& file, std::uint32_t id) {
  if (file.find_record(id, "B_SPLINE_CURVE")) return true;
  const auto records = file.instance(id);
  return records && records->size() == 1 && (*records)[0].keyword == "B_SPLINE_CURVE_WITH_KNOTS";
}

StepResult<double> number_attr(const Part21Record& record, std::size_t i, std::uint32_t id) {
  if (i >= record.params.size())
    return quellon::fail(StepError{fmt::format("{} has no parameter {}", record.keyword, i), id});
  auto x = record.params[i].as_f64();
  if (!x) return quellon::fail(StepError{fmt::format("parameter {} of {} is no number", i, record.keyword), id});
  return *x;
}

StepResult<double> magnitude_attr(const Part21Record& record, std::size_t i, std::uint32_t id) {
  auto x = number_attr(record, i, id);
  if (!x) return x;
  if (auto e = magnitude::coordinate_error(*x))
    return quellon::fail(StepError{fmt::format("parameter {} of {}: {}", i, record.keyword, *e), id});
  return x;
}

// Accepts only a value stored as an integer; a real is refused, not rounded.
StepResult<std::int64_t> integer_attr(const Part21Record& record, std::size_t i) {
  if (i >= record.params.size())
    return quellon::fail(error_at(record, fmt::format("{} has no parameter {}", record.keyword, i)));
  const Part21Value& v = record.params[i];
  if (!v.is(Part21Value::Kind::Integer))
    return quellon::fail(error_at(record, fmt::format("parameter {} of {} is no integer", i, record.keyword)));
  return v.integer_value();
}

// Expands (multiplicity, knot) pairs into a flat knot vector: multiplicities 4, 1, 4 with knots 0,
// 0.5, 1 give 0,0,0,0,0.5,1,1,1,1 and a count of 9. `count` is the total the file asks for, while
// `values` holds at most limit + 1 entries, so a huge multiplicity cannot exhaust memory.
StepResult<KnotList> read_knots(const Part21Record& record, std::size_t multiplicities_at, std::size_t knots_at,
                                std::size_t limit) {
  if (multiplicities_at >= record.params.size())
    return quellon::fail(error_at(record, fmt::format("{} has no parameter {}", record.keyword, multiplicities_at)));
  const Part21Value& m = record.params[multiplicities_at];
  if (!m.is(Part21Value::Kind::List))
    return quellon::fail(error_at(record, fmt::format("parameter {} of {} is no list", multiplicities_at, record.keyword)));
  auto values = record.numbers(knots_at);
  if (!values) return quellon::fail(std::move(values).error());
  const auto multiplicities = m.items();
  KnotList out;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t k = 0; k < std::min(multiplicities.size(), values->size()); ++k) {
    if (!multiplicities[k].is(Part21Value::Kind::Integer))
      return quellon::fail(error_at(record, "a knot multiplicity is no integer"));
    const std::int64_t times = multiplicities[k].integer_value();
    // Skipping these also keeps a negative multiplicity from becoming a huge unsigned number in
    // the cast below.
    if (times <= 0) continue;
    const auto add = static_cast<std::uint64_t>(times);
    // The sum stops at the largest value; if it wrapped round, an absurd total could pass as a
    // small, matching one.
    out.count = add > kMost - out.count ? kMost : out.count + add;
    // With limit 8 and nothing stored yet, a multiplicity of 1000000 adds nine values, while
    // `count` still records 1000000.
    const std::uint64_t room = out.values.size() > limit ? 0 : limit + 1 - out.values.size();
    out.values.insert(out.values.end(), static_cast<std::size_t>(std::min(add, room)), (*values)[k]);
  }
  return out;
}

// Returns the first fault found, or nothing for a usable curve. The order matters: the degree is
// bounded before it is cast to unsigned, and the counts are checked before knots are indexed by
// them. `knot_count` is passed apart from `knots` because the stored list may have been cut short.
std::optional<std::string> bspline_fault(std::int64_t degree, std::size_t point_count,
                                         const std::optional<std::vector<double>>& weights, std::uint64_t knot_count,
                                         std::span<const double> knots) {
  if (degree > static_cast<std::int64_t>(nurbs::kMaxDegree))
    return fmt::format("degree {} above the largest supported", degree);
  if (degree < 1) return fmt::format("degree {} is no B-spline degree", degree);
  if (weights && (weights->size() != point_count ||
                  std::any_of(weights->begin(), weights->end(), [](double w) { return !(w > 0.0) || !std::isfinite(w); })))
    return std::string("weights that do not fit the points");
  const auto p = static_cast<std::size_t>(degree);
  if (knot_count != point_count + p + 1)
    return fmt::format("{} knots for {} points of degree {}", knot_count, point_count, degree);
  if (point_count <= p) return fmt::format("{} points are too few for degree {}", point_count, degree);
  for (std::size_t k = 0; k < knots.size(); ++k)
    if (!std::isfinite(knots[k]) || (k > 0 && knots[k] < knots[k - 1]))
      return std::string("knots that decrease or are not finite");
  // The curve is defined between knot p and knot point_count. For degree 3 and four points with
  // knots 0,0,0,0,1,1,1,1 that compares knots[3] = 0 with knots[4] = 1.
  if (!(knots[p] < knots[point_count])) return std::string("a knot domain of zero length");
  return std::nullopt;
}

StepResult<BsplineCurveParts> read_bspline_curve(const Part21File& file, std::uint32_t id) {
  const Part21Record* curve = nullptr;       // degree and points
  const Part21Record* with_knots = nullptr;  // multiplicities and knots
  std::size_t base = 0, knots_at = 0;
  const auto records = file.instance(id);
  if (records && records->size() == 1 && (*records)[0].keyword == "B_SPLINE_CURVE_WITH_KNOTS") {
    curve = with_knots = &(*records)[0];
    if (curve->params.size() < 2)
      return quellon::fail(StepError{fmt::format("{} has no parameter {}", curve->keyword, 1), id});
    // A single record carries the inherited attributes too: name at 0, degree at 1, points at 2,
    // multiplicities at 6 and knots at 7. In the split form each record holds only its own
    // attributes, so both offsets stay 0.
    base = 1;
    knots_at = 6;
  } else {
    auto r = file.record(id, "B_SPLINE_CURVE");
    if (!r) return quellon::fail(std::move(r).error());
    auto k = file.record(id, "B_SPLINE_CURVE_WITH_KNOTS");
    if (!k) return quellon::fail(std::move(k).error());
    curve = *r;
    with_knots = *k;
  }
  auto degree = integer_attr(*curve, base);
  if (!degree) return quellon::fail(std::move(degree).error());
  auto point_ids = curve->ref_list(base + 1);
  if (!point_ids) return quellon::fail(std::move(point_ids).error());
  // No valid curve needs more knots than this; a file asking more is refused below.
  const std::int64_t p = std::max<std::int64_t>(*degree, 1);
  // Four points of degree 3 give 4 + 3 + 1 = 8, exactly the knots such a curve needs. Capping the
  // degree here keeps an enormous one in the file from raising the limit.
  const std::size_t limit = point_ids->size() + static_cast<std::size_t>(std::min<std::int64_t>(p, 26)) + 1;
  auto knots = read_knots(*with_knots, knots_at, knots_at + 1, limit);
  if (!knots) return quellon::fail(std::move(knots).error());
  std::optional<std::vector<double>> weights;
  if (const Part21Record* rational = file.find_record(id, "RATIONAL_B_SPLINE_CURVE")) {
    auto w = rational->numbers(0);
    if (!w) return quellon::fail(std::move(w).error());
    weights = std::move(*w);
  }
  // The check gets the full count, not the number of stored values, so a knot list that was cut
  // short is still judged by what the file asked for.
  if (auto fault = bspline_fault(p, point_ids->size(), weights, knots->count, knots->values))
    return quellon::fail(StepError{std::move(*fault), id});
  return BsplineCurveParts{std::move(*point_ids), std::move(knots->values), static_cast<std::size_t>(p),
                           std::move(weights)};
}

StepResult<StepCurve> read_curve(const StepDecoder& decoder, std::uint32_t id) {
  const Part21File& file = decoder.file;
  // Wrappers are followed by id; a chain that comes back to an id it passed is a
  // cycle and would never end.
  absl::flat_hash_set<std::uint32_t> visited;
  const std::uint32_t first = id;
  for (;;) {
    // Tested before the keywords below, because a split B-spline has several records and no single
    // keyword to compare.
    if (is_bspline_curve(file, id)) return read_bspline(file, id);
    auto record = file.simple_record(id);
    if (!record) return quellon::fail(std::move(record).error());
    const Part21Record& r = **record;
    const std::string_view k = r.keyword;
    if (k == "LINE") return read_line(file, r);
    if (k == "CIRCLE") return read_conic<StepCurve::Circle, 1>(file, r, {"radius"});
    if (k == "ELLIPSE") return read_conic<StepCurve::Ellipse, 2>(file, r, {"semi-axis", "semi-axis"});
    if (k == "HYPERBOLA") return read_conic<StepCurve::Hyperbola, 2>(file, r, {"semi-axis", "imaginary semi-axis"});
    if (k == "PARABOLA") return read_conic<StepCurve::Parabola, 1>(file, r, {"focal distance"});
    // Only the basis curve at parameter 1 is followed. The trim limits of a TRIMMED_CURVE are not
    // read here, so the result is its whole basis curve.
    if (k == "SURFACE_CURVE" || k == "SEAM_CURVE" || k == "TRIMMED_CURVE" || k == "INTERSECTION_CURVE") {
      auto basis = r.ref_param(1);
      if (!basis) return quellon::fail(std::move(basis).error());
      // The current id goes in before the test, so a wrapper that names itself is caught at once.
      // For #5 to #6 to #5, the set holds 5 and 6 when the basis #5 is met again.
      visited.insert(id);
      if (visited.contains(*basis))
        return quellon::fail(error_at(r, fmt::format("the wrapper curves from #{} come back to #{}", first, *basis)));
      id = *basis;
      continue;
    }
    return quellon::fail(error_at(r, fmt::format("the curve {} is not read", k)));
  }
}

}  // namespace tessark::step
