#pragma once
// A frequency far below what a mesh resolves: where k0·L (L the model's size) falls
// under about 1e-6, the frequency terms of the curl-curl system sink below its
// round-off, and the solve is singular or returns noise. Such a frequency is most
// often a slip of units (10 for 10 GHz), and is refused before the set-up.
#include <span>

#include "common/result.hpp"
#include "core/core.hpp"

namespace quellon::fd {

// k0·L below which a frequency is refused.
inline constexpr double kLowestWavenumberSize = 1e-6;

// A ValueError naming the first frequency (Hz) whose k0·L is below the bound, with
// k0, L (the mesh's largest extent along an axis, in metres) and their product.
Status check_low_frequencies(const TetMesh& mesh, std::span<const double> frequencies);

}  // namespace quellon::fd
