#pragma once
// A uniform grid over 2-D boxes: for a query box, the indices of the boxes that may
// overlap it (closed), ascending and without repeats. It only narrows the candidates of
// exact tests, so it may return more: a box with a bound that is not finite, or one
// that spans a large share of the grid, is a candidate of every query.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tessark {

struct Box2 {
  std::array<double, 2> lo, hi;
  bool overlaps(const Box2& o) const {
    return lo[0] <= o.hi[0] && o.lo[0] <= hi[0] && lo[1] <= o.hi[1] && o.lo[1] <= hi[1];
  }
  bool finite() const;
};

class BoxGrid2 {
 public:
  explicit BoxGrid2(std::span<const Box2> boxes);
  // The same with the cells laid over `region` (finite), where the queries lie, instead
  // of over the boxes' extent: boxes far outside it (a container around the points)
  // land in its border cells.
  BoxGrid2(std::span<const Box2> boxes, const Box2& region);
  // Replaces `out` by the candidates' indices, ascending.
  void query(const Box2& q, std::vector<std::size_t>& out) const;

 private:
  std::size_t cell(int axis, double c) const;
  void fill(std::array<double, 2> lo, std::array<double, 2> hi, std::size_t finite);

  std::span<const Box2> boxes_;
  std::array<double, 2> origin_{}, size_{};
  std::size_t n_ = 1;
  std::vector<std::size_t> start_, entries_;  // cell (i, j) at i + n j, rows of `entries_`
  std::vector<std::size_t> always_;
};

}  // namespace tessark
