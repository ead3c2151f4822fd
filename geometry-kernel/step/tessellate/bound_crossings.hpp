#pragma once
// Bound segments of a face's domain that cross one another in its parameter plane: the
// list of every crossing segment where listing them stays cheap, and a sweep that finds
// whether any two cross in O(m log m) whatever their shape where it does not.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::tessellate {

using SegmentIndices = std::pair<std::size_t, std::size_t>;

// Segments that cross another at one point inside both (touching and collinear overlaps
// do not count), ascending: every one when every_crossing_segment lists them within 64
// pair tests a segment (and a floor of 2^20), as it does for bounds that do not zigzag
// across their domain; else those some_crossing_segments finds.
std::vector<std::size_t> crossing_segments(std::span<const Point2> points, std::span<const SegmentIndices> segments);

// A sweep in (u, v) order that keeps the segments across the sweep line in their order
// along it and tests each pair that becomes neighbouring there: a pair found crossing
// is recorded and both leave the sweep. Empty exactly when no two segments cross; else
// some crossing segments (each crosses another), ascending.
std::vector<std::size_t> some_crossing_segments(std::span<const Point2> points,
                                                std::span<const SegmentIndices> segments);

// Every crossing segment, ascending, by testing the pairs that overlap in u (a sweep
// over the segments ordered by their smaller u); nullopt when that takes more than
// `most_tests` pair tests (no list).
std::optional<std::vector<std::size_t>> every_crossing_segment(std::span<const Point2> points,
                                                               std::span<const SegmentIndices> segments,
                                                               std::uint64_t most_tests);

}  // namespace tessark::tessellate
