#include "geom/polygon_boolean.hpp"

#include <clipper.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/cancel.hpp"
#include "common/numeric_cast.hpp"

namespace quellon {

namespace {

namespace cl = ClipperLib;

// The map between shape coordinates and the integer grid.
struct Grid {
  double cx = 0.0;
  double cy = 0.0;
  double scale = 1.0;

  static Grid around(const std::vector<Shape2>& a, const std::vector<Shape2>& b) {
    double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[2] = {-lo[0], -lo[1]};
    for (const auto* set : {&a, &b}) {
      for (const Shape2& shape : *set) {
        for (const Ring2& ring : shape) {
          for (const Point2& p : ring) {
            for (int k = 0; k < 2; ++k) {
              lo[k] = std::min(lo[k], p[k]);
              hi[k] = std::max(hi[k], p[k]);
            }
          }
        }
      }
    }
    Grid g;
    if (!(lo[0] <= hi[0])) return g;  // no points at all
    g.cx = 0.5 * (lo[0] + hi[0]);
    g.cy = 0.5 * (lo[1] + hi[1]);
    const double h = std::max(0.5 * (hi[0] - lo[0]), 0.5 * (hi[1] - lo[1]));
    if (h > 0.0) g.scale = std::ldexp(1.0, 29 - static_cast<int>(std::clamp(std::round(std::log2(h)), -2000.0, 2000.0)));
    return g;
  }

  std::optional<cl::IntPoint> to_grid(const Point2& p) const {
    auto x = checked_cast<std::int32_t>(std::round((p[0] - cx) * scale));
    auto y = checked_cast<std::int32_t>(std::round((p[1] - cy) * scale));
    if (!x || !y) return std::nullopt;
    return cl::IntPoint(*x, *y);
  }

  Point2 from_grid(const cl::IntPoint& q) const {
    return {static_cast<double>(q.X) / scale + cx, static_cast<double>(q.Y) / scale + cy};
  }
};

// The shapes' rings on the grid: outer rings counter-clockwise, holes clockwise.
Result<cl::Paths> to_paths(const std::vector<Shape2>& shapes, const Grid& grid, RingOrientation orientation) {
  cl::Paths paths;
  for (const Shape2& shape : shapes) {
    for (std::size_t r = 0; r < shape.size(); ++r) {
      cl::Path path;
      path.reserve(shape[r].size());
      for (const Point2& p : shape[r]) {
        auto q = grid.to_grid(p);
        if (!q) return fail(Error::value("a sheet outline has a coordinate out of range"));
        path.push_back(*q);
      }
      if (orientation == RingOrientation::Normalised && cl::Orientation(path) != (r == 0)) cl::ReversePath(path);
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

Ring2 to_ring(const cl::Path& path, const Grid& grid) {
  Ring2 ring;
  ring.reserve(path.size());
  for (const cl::IntPoint& q : path) ring.push_back(grid.from_grid(q));
  return ring;
}

// Outer nodes in tree order, each with its holes; islands in holes follow their hole's
// outer ring. An explicit stack keeps deep nestings off the call stack.
std::vector<Shape2> shapes_of(const cl::PolyTree& tree, const Grid& grid) {
  std::vector<Shape2> shapes;
  std::vector<const cl::PolyNode*> stack;
  for (auto it = tree.Childs.rbegin(); it != tree.Childs.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    const cl::PolyNode* outer = stack.back();
    stack.pop_back();
    Shape2 shape;
    shape.push_back(to_ring(outer->Contour, grid));
    for (const cl::PolyNode* hole : outer->Childs) shape.push_back(to_ring(hole->Contour, grid));
    shapes.push_back(std::move(shape));
    for (auto h = outer->Childs.rbegin(); h != outer->Childs.rend(); ++h) {
      for (auto island = (*h)->Childs.rbegin(); island != (*h)->Childs.rend(); ++island) {
        stack.push_back(*island);
      }
    }
  }
  return shapes;
}

// One overlay of the paths with the non-zero rule into `out` (paths or a tree).
template <class Out>
Status execute(cl::ClipType type, const cl::Paths& subject, const cl::Paths& clip, Out& out) {
  cl::Clipper clipper;
  try {
    clipper.AddPaths(subject, cl::ptSubject, true);
    clipper.AddPaths(clip, cl::ptClip, true);
    if (!clipper.Execute(type, out, cl::pftNonZero, cl::pftNonZero)) {
      return fail(Error::value("the polygon boolean failed"));
    }
  } catch (const cl::clipperException& e) {
    return fail(Error::value(std::string("the polygon boolean failed: ") + e.what()));
  }
  return {};
}

// One pass joins the coincident edges of its output pairwise: a few thousand copies of
// a shape a small step apart took it tens of seconds. In groups of this many rings,
// then the groups' unions pairwise, each pass joins few.
constexpr std::size_t kUnionGroup = 64;

// Whether the ring's winding number is 0 or 1 everywhere: it runs counter-clockwise and
// its signed area is the area it encloses (a ring crossing itself has lobes of other
// windings).
bool winds_once(const cl::Path& ring) {
  if (!cl::Orientation(ring)) return false;
  cl::Paths enclosed;
  cl::SimplifyPolygon(ring, enclosed, cl::pftNonZero);
  double area = 0;
  for (const cl::Path& p : enclosed) area += cl::Area(p);
  return std::abs(area - cl::Area(ring)) <= 1e-9 * cl::Area(ring);
}

}  // namespace

Result<std::vector<Shape2>> polygon_boolean(const std::vector<Shape2>& subject,
                                            const std::vector<Shape2>& clip, PolygonOverlay overlay,
                                            RingOrientation orientation) {
  const Grid grid = Grid::around(subject, clip);
  QUELLON_TRY(subject_paths, to_paths(subject, grid, orientation));
  QUELLON_TRY(clip_paths, to_paths(clip, grid, orientation));
  const cl::ClipType type = overlay == PolygonOverlay::Intersection ? cl::ctIntersection
                            : overlay == PolygonOverlay::Difference ? cl::ctDifference
                                                                    : cl::ctUnion;
  cl::PolyTree tree;
  QUELLON_TRY_STATUS(execute(type, subject_paths, clip_paths, tree));
  return shapes_of(tree, grid);
}

Result<std::vector<Shape2>> union_of_simple_rings(const std::vector<Shape2>& shapes) {
  const Grid grid = Grid::around(shapes, {});
  QUELLON_TRY(paths, to_paths(shapes, grid, RingOrientation::AsGiven));
  // Where every ring winds once no winding number is negative, and a point is in the
  // union of all when it is in the union of one group.
  if (paths.size() > kUnionGroup && std::all_of(paths.begin(), paths.end(), winds_once)) {
    std::vector<cl::Paths> level;
    for (std::size_t first = 0; first < paths.size(); first += kUnionGroup) {
      cancel::check();
      const auto begin = paths.begin() + static_cast<std::ptrdiff_t>(first);
      const cl::Paths group(begin, begin + static_cast<std::ptrdiff_t>(std::min(kUnionGroup, paths.size() - first)));
      QUELLON_TRY_STATUS(execute(cl::ctUnion, group, {}, level.emplace_back()));
    }
    while (level.size() > 2) {
      std::vector<cl::Paths> next;
      for (std::size_t k = 0; k < level.size(); k += 2) {
        cancel::check();
        if (k + 1 == level.size()) {
          next.push_back(std::move(level[k]));
          continue;
        }
        level[k].insert(level[k].end(), level[k + 1].begin(), level[k + 1].end());
        QUELLON_TRY_STATUS(execute(cl::ctUnion, level[k], {}, next.emplace_back()));
      }
      level = std::move(next);
    }
    paths.clear();
    for (const cl::Paths& united : level) paths.insert(paths.end(), united.begin(), united.end());
  }
  cl::PolyTree tree;
  QUELLON_TRY_STATUS(execute(cl::ctUnion, paths, {}, tree));
  return shapes_of(tree, grid);
}

}  // namespace quellon
