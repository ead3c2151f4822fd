#pragma once
// Exponential frames on the GPU operator. A frame is split into substeps, each projected
// on its own device basis of at most DEVICE_KRYLOV_VECTORS vectors, until the
// a-posteriori estimate of every substep meets its share of DEVICE_KRYLOV_TOL, as the
// CPU propagator does: a fixed split over a frame far beyond what its bases resolve
// returns a wrong state. With a drive, each substep projects the operator augmented by
// the drive piece's polynomial clock (as the CPU frames do), whose values stay on the host.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "td/gpu/operator.hpp"
#include "td/drive_pieces.hpp"
#include "td/linear_map.hpp"
#include "td/propagator.hpp"

namespace quellon::td {

// The most vectors of a device basis: with single-precision products a larger basis
// covers more of a frame per product but loses accuracy (40 vectors give about 1e-6 of
// the state where 12 give 2e-7).
inline constexpr std::size_t DEVICE_KRYLOV_VECTORS = 12;
// The tolerance of the device frames: the single-precision products already leave about
// 1e-7 of the state per frame, which a tighter estimate buys nothing against.
inline constexpr double DEVICE_KRYLOV_TOL = 1e-8;

// The vectors of each device basis for a run's krylov_dim m: min(m, DEVICE_KRYLOV_VECTORS).
std::size_t device_krylov_dim(std::size_t m);

// Advances y over one frame (or piece) of internal length h: exp(h A) y without a drive
// (piece null, or one without drive), else the solution of y' = A y + p(t) s for the
// piece's polynomial p (drive_pieces.hpp), exact for that drive as on the CPU; bases of
// device_krylov_dim(m) vectors, the substeps' estimates adding up to at most
// DEVICE_KRYLOV_TOL of the (augmented) state's norm. Fails with NON_FINITE_STATE for a
// state or products that are not finite, and as the CPU propagator for a frame that
// cannot meet the tolerance. `stop` is asked after every substep; when it answers true
// the frame ends unfinished (the outcome says so).
Result<KrylovOutcome, std::string> gpu_exponential_frame(GpuOperator& g, std::vector<double>& y,
                                                         std::span<const double> s, const DrivePiece* piece,
                                                         double h, std::size_t m, const StopCheck& stop = {});

}  // namespace quellon::td
