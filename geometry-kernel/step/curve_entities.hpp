#pragma once
// The readers of STEP curve entities: an edge's or a sweep profile's curve instance
// into a StepCurve (wrapper curves followed to their basis), B-spline curves with
// their knots and weights, and the number accessors they share with the surface
// readers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry-kernel/step/entities.hpp"
#include "geometry-kernel/step/exchange_file.hpp"

namespace tessark::step {

// The number (Integer, Real, or Typed around one) at position i of the record; fails
// "{keyword} has no parameter {i}" or "parameter {i} of {keyword} is no number", with id.
StepResult<double> number_attr(const Part21Record& record, std::size_t i, std::uint32_t id);

// number_attr for a number that scales lengths (a VECTOR's magnitude, a parameter-space
// radius): refused beyond the kernel's coordinate range.
StepResult<double> magnitude_attr(const Part21Record& record, std::size_t i, std::uint32_t id);

// The Integer at position i ("parameter {i} of {keyword} is no integer").
StepResult<std::int64_t> integer_attr(const Part21Record& record, std::size_t i);

// An expanded knot vector. `count` is the length the file's multiplicities ask for
// (saturating); `values` stops growing once it passes the `limit` given to read_knots,
// so a huge multiplicity cannot exhaust memory, and is complete otherwise.
struct KnotList {
  std::vector<double> values;
  std::uint64_t count = 0;
};

// The knots of a record: the multiplicities at one position (a list), the values at
// another (a list of numbers), walked in step to the end of the shorter; a
// multiplicity below 1 adds nothing, one that is no Integer fails "a knot
// multiplicity is no integer".
StepResult<KnotList> read_knots(const Part21Record& record, std::size_t multiplicities_at, std::size_t knots_at,
                                std::size_t limit);

// What a B-spline read from a file holds before its points are resolved.
struct BsplineCurveParts {
  std::vector<std::uint32_t> point_ids;
  std::vector<double> knots;
  std::size_t degree = 1;                     // max(file degree, 1)
  std::optional<std::vector<double>> weights;  // when the curve is rational
};

// Whether instance id is a B-spline curve: a complex instance with a B_SPLINE_CURVE
// part, or a simple B_SPLINE_CURVE_WITH_KNOTS.
bool is_bspline_curve(const Part21File& file, std::uint32_t id);

// A B_SPLINE_CURVE_WITH_KNOTS (simple) or B_SPLINE_CURVE instance (complex, rational
// or not), checked with bspline_fault.
StepResult<BsplineCurveParts> read_bspline_curve(const Part21File& file, std::uint32_t id);

// The first rule a B-spline breaks, as its message, or none: degree at most 25
// ("degree {} above the largest supported"), one finite positive weight per point
// when weights are given ("weights that do not fit the points"), points + degree + 1
// knots ("{} knots for {} points of degree {}"), more points than the degree,
// finite non-decreasing knots with a domain of positive length.
std::optional<std::string> bspline_fault(std::int64_t degree, std::size_t point_count,
                                         const std::optional<std::vector<double>>& weights, std::uint64_t knot_count,
                                         std::span<const double> knots);

// The curve of any curve instance. SURFACE_CURVE, SEAM_CURVE, TRIMMED_CURVE and
// INTERSECTION_CURVE resolve to their basis curve (a trimmed curve to the whole of
// it); LINE, the conics and B-splines are read; any other curve fails "the curve {}
// is not read".
StepResult<StepCurve> read_curve(const StepDecoder& decoder, std::uint32_t id);

}  // namespace tessark::step
