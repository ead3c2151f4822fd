/*
 * Indexes 2-D boxes in a uniform grid held as compressed rows: one pass counts the entries per
 * cell, a running sum turns the counts into row starts, and a second pass writes the box indices.
 * Building and querying map coordinates through the same clamped, non-decreasing cell function, so
 * two overlapping finite boxes with lo <= hi share at least one cell. The boxes are only viewed,
 * so the caller's array must outlive the grid.
 */
#include "geometry-kernel/csg/box_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessark {

bool Box2::finite() const {
  return std::isfinite(lo[0]) && std::isfinite(lo[1]) && std::isfinite(hi[0]) && std::isfinite(hi[1]);
}

BoxGrid2::BoxGrid2(std::span<const Box2> boxes) : boxes_(boxes) {
  constexpr double kMax = std::numeric_limits<double>::max();
  std::array<double, 2> lo{kMax, kMax}, hi{-kMax, -kMax};
  std::size_t finite = 0;
  for (const Box2& b : boxes) {
    if (!b.finite()) continue;
    ++finite;
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::min(lo[k], b.lo[k]);
      hi[k] = std::max(hi[k], b.hi[k]);
    }
  }
  fill(lo, hi, finite);
}

BoxGrid2::BoxGrid2(std::span<const Box2> boxes, const Box2& region) : boxes_(boxes) {
  std::size_t finite = 0;
  for (const Box2& b : boxes) finite += b.finite() ? 1 : 0;
  // An infinite, NaN or inverted region cannot be divided into cells, so the boxes' own extent is
  // used instead.
  if (!region.finite() || region.lo[0] > region.hi[0] || region.lo[1] > region.hi[1]) {
    *this = BoxGrid2(boxes);
    return;
  }
  fill(region.lo, region.hi, finite);
}

void BoxGrid2::fill(std::array<double, 2> lo, std::array<double, 2> hi, std::size_t finite) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const std::span<const Box2> boxes = boxes_;
  // About one box per cell.
  n_ = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(finite)))), 1, 2048);
  for (int k = 0; k < 2; ++k) {
    origin_[k] = finite ? lo[k] : 0.0;
    double extent = finite ? hi[k] - lo[k] : 0.0;
    // The smallest normal double as a floor keeps cell() from dividing by zero on an axis without
    // extent; a width that overflowed to infinity is capped below.
    size_[k] = std::max(extent / static_cast<double>(n_), std::numeric_limits<double>::min());
    if (!std::isfinite(size_[k])) size_[k] = kMax;
  }
  std::vector<std::size_t> count(n_ * n_ + 1, 0);
  auto for_cells = [&](const Box2& b, auto&& f) {
    std::size_t i0 = cell(0, b.lo[0]), i1 = cell(0, b.hi[0]), j0 = cell(1, b.lo[1]), j1 = cell(1, b.hi[1]);
    for (std::size_t j = j0; j <= j1; ++j)
      for (std::size_t i = i0; i <= i1; ++i) f(i + n_ * j);
  };
  // A box over a large share of the cells is cheaper to keep as a candidate of every query.
  const std::size_t wide = std::max<std::size_t>(16, n_ * n_ / 4);
  std::vector<char> gridded(boxes.size(), 0);
  for (std::size_t id = 0; id < boxes.size(); ++id) {
    const Box2& b = boxes[id];
    // With 100 finite boxes n_ is 10 and wide is 25: a box over 6 x 5 cells goes to always_, one
    // over 5 x 5 is gridded.
    if (!b.finite() ||
        (cell(0, b.hi[0]) - cell(0, b.lo[0]) + 1) * (cell(1, b.hi[1]) - cell(1, b.lo[1]) + 1) > wide) {
      always_.push_back(id);
      continue;
    }
    gridded[id] = 1;
    for_cells(b, [&](std::size_t c) { ++count[c + 1]; });
  }
  for (std::size_t c = 0; c < n_ * n_; ++c) count[c + 1] += count[c];
  // Copied before the fill, because count[c] then serves as the write position of cell c and ends
  // at the start of the next row.
  start_ = count;
  entries_.resize(count.back());
  for (std::size_t id = 0; id < boxes.size(); ++id)
    if (gridded[id]) for_cells(boxes[id], [&](std::size_t c) { entries_[count[c]++] = id; });
}

std::size_t BoxGrid2::cell(int axis, double c) const {
  double x = std::floor((c - origin_[axis]) / size_[axis]);
  if (!(x > 0)) return 0;  // also NaN
  // Clamped before the cast, since converting an infinite or too large double to an integer is
  // undefined.
  if (x >= static_cast<double>(n_ - 1)) return n_ - 1;
  return static_cast<std::size_t>(x);
}

void BoxGrid2::query(const Box2& q, std::vector<std::size_t>& out) const {
  out.clear();
  if (q.finite()) {
    std::size_t i0 = cell(0, q.lo[0]), i1 = cell(0, q.hi[0]), j0 = cell(1, q.lo[1]), j1 = cell(1, q.hi[1]);
    for (std::size_t j = j0; j <= j1; ++j)
      for (std::size_t i = i0; i <= i1; ++i) {
        std::size_t c = i + n_ * j;
        for (std::size_t e = start_[c]; e < start_[c + 1]; ++e)
          if (boxes_[entries_[e]].overlaps(q)) out.push_back(entries_[e]);
      }
    out.insert(out.end(), always_.begin(), always_.end());
  } else {
    for (std::size_t id = 0; id < boxes_.size(); ++id)
      if (!boxes_[id].finite() || boxes_[id].overlaps(q)) out.push_back(id);
    return;
  }
  // A gridded box is met once in each cell it shares with the query, so repeats are removed after
  // sorting.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace tessark
