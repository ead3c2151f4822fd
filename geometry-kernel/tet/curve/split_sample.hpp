#pragma once
// The parameter of the curve point nearest a target, refined from a list of samples of
// the curve and the sample found nearest to the target.
#include <cstddef>
#include <span>

#include "geometry-kernel/tet/curve/curve.hpp"
#include "geometry-kernel/tet/curve/edge_snap.hpp"

namespace tessark::curve {

// The parameter of the point of `curve` nearest `target`. `samples` run along the
// curve by ascending parameter and sample `nearest` is the one nearest the target.
// Newton refinements over the two sample segments around it start from its parameter
// and from its neighbours'; on a closed sample list (first and last points within
// 1e-12 of the curve's parameter end) whose nearest sample is an end one, refinements
// over the segment at the other end start from that end's two samples too. The
// refined point nearest the target wins, the earlier start on ties. An empty list or an
// index past it is an internal error.
double split_sample(const CurveKind& curve, std::span<const SnapSample> samples, std::size_t nearest,
                    const Vec3& target);

}  // namespace tessark::curve
