#pragma once
// A recorded trajectory in the compact form a field viewer animates: the DG corner
// nodes merged into a conforming mesh, at most a given number of frames spread evenly
// over the run, and per kept frame the mean |E| and |H| at every merged node quantised
// to 0..1000 of the largest value over the kept frames.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "td/operator.hpp"

namespace quellon::td {

struct ViewerTrajectory {
  std::vector<Vec3> nodes;                        // merged nodes, in merged order
  std::vector<std::array<std::uint64_t, 4>> tets; // merged node of each element corner
  std::vector<std::uint64_t> frames;              // kept frame indices, increasing
  std::vector<std::vector<std::int16_t>> frames_e, frames_h;  // per kept frame, per node
  double field_max_e = 0.0, field_max_h = 0.0;    // what 1000 stands for
  Vec3 bbox_min{}, bbox_max{};
};

// The frames kept of `n_frames` (>= 1) when at most `max_frames` are shown: all of them,
// frame 0 alone (max_frames <= 1), or max_frames frames evenly spaced from the first to
// the last, rounded to the nearest index with ties to even.
std::vector<std::uint64_t> kept_frames(std::size_t n_frames, std::size_t max_frames);

// Each value divided by `field_max`, times 1000, rounded with ties to even and clamped to
// 0..1000 (NaN gives 0).
std::vector<std::vector<std::int16_t>> quantise_frames(const std::vector<std::vector<double>>& magnitudes,
                                                       double field_max);

// The viewer's record of `states` (a positive whole number of n_dof blocks; anything
// else is a ValueError).
Result<ViewerTrajectory> viewer_trajectory(const DgOperator& op, std::span<const double> states,
                                           std::size_t max_frames);

}  // namespace quellon::td
