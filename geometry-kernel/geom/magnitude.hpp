#pragma once
// The range of lengths the kernel computes with. Its measures take products of up to
// four coordinate differences (squared areas, squared lengths of cross products), so a
// coordinate's magnitude must keep the fourth power of twice it finite, and a nonzero
// length must keep its fourth power a normal number. The readers and the argument
// checks refuse what lies outside, naming the input, instead of letting the kernel meet
// infinities, zeros from underflow or lost digits.
#include <cmath>
#include <optional>
#include <string>

namespace tessark::magnitude {

// (DBL_MAX / 16)^(1/4), rounded down: the largest coordinate magnitude.
inline constexpr double kLargestCoordinate = 5.78e76;
// DBL_MIN^(1/4), rounded up: the smallest nonzero length.
inline constexpr double kSmallestLength = 1.23e-77;
// The smallest feature, as a fraction of the model's extent, that double precision
// still places: below it a model's coordinates lose the digits that tell its features
// apart.
inline constexpr double kSmallestRelative = 1e-12;

// The smallest extent of a model read from a file, in its own unit. The kernel
// measures with absolute tolerances below one unit (1e-9 of max(1, extent) when it
// welds and recovers faces, 1e-6 of it when it classifies pieces): a model much smaller
// than that margin lies within it everywhere, so every piece is tested against every
// triangle and the build slows without end.
inline constexpr double kSmallestExtent = 1e-5;

// Whether x is a coordinate the kernel takes.
inline bool coordinate_ok(double x) { return std::fabs(x) <= kLargestCoordinate; }
// Whether x is a positive length the kernel takes.
inline bool length_ok(double x) { return x >= kSmallestLength && x <= kLargestCoordinate; }

// Why `value` is no coordinate ("beyond 5.78e76 ..."), or nothing when it is one.
std::optional<std::string> coordinate_error(double value);
// Why `value` is no positive length, or nothing when it is one.
std::optional<std::string> length_error(double value);
// Why a model `extent` across is too small to read ("spans {extent}, less than ..."), or
// nothing; a model of no extent is left to the reader.
std::optional<std::string> extent_error(double extent);
// Why a feature of size `feature` is too small for a model `extent` across ("{feature}
// lies below ..."), or nothing.
std::optional<std::string> relative_error(double feature, double extent);

}  // namespace tessark::magnitude
