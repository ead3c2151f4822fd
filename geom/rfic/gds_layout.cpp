#include "geom/rfic/gds_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "common/memory_budget.hpp"
#include "common/text_format.hpp"

namespace quellon::rfic {
namespace {

using gds::ElementKind;

constexpr double kDegree = 0.017453292519943295;

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::uint64_t instances(std::int32_t n) { return static_cast<std::uint64_t>(std::max(n, 1)); }

Failure<Error> too_deep(const gds::Cell& cell) {
  return fail(Error::value(
      fmt::format("GDS: references nest deeper than {} levels at cell {} (a cycle?)", kMaxGdsDepth, cell.name)));
}

Failure<Error> missing_cell(const gds::Reference& ref) {
  return fail(Error::value(fmt::format("GDS: reference to missing cell {}", ref.cell)));
}

// A reference's own map m·R(θ)·F as a row-major 2×2 matrix.
std::array<double, 4> local_matrix(const std::optional<gds::Transformation>& tr) {
  double m = 1.0, theta = 0.0, f = 1.0;
  if (tr) {
    m = tr->magnification.value_or(1.0);
    theta = tr->angle_deg.value_or(0.0) * kDegree;
    f = tr->reflect ? -1.0 : 1.0;
  }
  const double cs = std::cos(theta), sn = std::sin(theta);
  return {m * cs, -m * sn * f, m * sn, m * cs * f};
}

// The child transform of a reference with local matrix `l` placed at `p` (parent
// database coordinates).
CellTransform child_transform(const CellTransform& t, const std::array<double, 4>& l, double px, double py) {
  CellTransform out;
  out.a = t.a * l[0] + t.b * l[2];
  out.b = t.a * l[1] + t.b * l[3];
  out.c = t.c * l[0] + t.d * l[2];
  out.d = t.c * l[1] + t.d * l[3];
  const Point2 origin = t.apply(px, py);
  out.tx = origin[0];
  out.ty = origin[1];
  return out;
}

// What flattening a cell makes: polygons, their points, and how deep its references
// nest below it.
struct Tally {
  std::uint64_t polygons = 0;
  std::uint64_t points = 0;
  int height = 0;
  std::map<std::pair<std::int32_t, std::int32_t>, std::uint64_t> paths;  // left out, by (layer, datatype)
};

// Counts exactly as flatten_cell visits, so it meets the same first error; a cell's
// tally is kept once known and reused wherever its references still fit the depth
// bound. Counts saturate instead of wrapping.
class Counter {
 public:
  explicit Counter(const GdsCellIndex& index) : index_(index), memo_(index.library->cells.size()) {}

  Result<Tally> count(std::uint32_t ci, int depth) {
    const gds::Cell& cell = index_.library->cells[ci];
    if (depth > kMaxGdsDepth) return too_deep(cell);
    if (memo_[ci] && depth + memo_[ci]->height <= kMaxGdsDepth) return *memo_[ci];
    Tally t;
    for (const gds::PathLayer& p : cell.paths) {
      std::uint64_t& n = t.paths[{p.layer, p.datatype}];
      n = saturating_sum(n, 1);
    }
    for (const gds::ElementRef& e : cell.elements) {
      if (e.kind == ElementKind::Shape) {
        t.polygons = saturating_sum(t.polygons, 1);
        t.points = saturating_sum(t.points, cell.shapes[e.index].points.size());
        continue;
      }
      const gds::Reference& ref = cell.references[e.index];
      const std::uint32_t child = index_.resolved[ci][e.index];
      if (child == GdsCellIndex::kMissing) return missing_cell(ref);
      QUELLON_TRY(sub, count(child, depth + 1));
      const std::uint64_t n = ref.is_array ? saturating_mul(instances(ref.columns), instances(ref.rows)) : 1;
      t.polygons = saturating_sum(t.polygons, saturating_mul(n, sub.polygons));
      t.points = saturating_sum(t.points, saturating_mul(n, sub.points));
      t.height = std::max(t.height, sub.height + 1);
      for (const auto& [key, count] : sub.paths) {
        std::uint64_t& total = t.paths[key];
        total = saturating_sum(total, saturating_mul(n, count));
      }
    }
    memo_[ci] = t;
    return t;
  }

  // The reference that makes a cell's flattening exceed `bound` polygons: from `ci`
  // down, the reference that places the most polygons, followed into its cell while
  // one instance of that cell alone exceeds the bound. Its cell and reference index.
  std::pair<std::uint32_t, std::uint32_t> culprit(std::uint32_t ci, std::uint64_t bound) const {
    for (;;) {
      const gds::Cell& cell = index_.library->cells[ci];
      std::uint64_t most = 0;
      std::uint32_t best = 0, child_of_best = GdsCellIndex::kMissing;
      for (std::uint32_t r = 0; r < cell.references.size(); ++r) {
        const std::uint32_t child = index_.resolved[ci][r];
        if (child == GdsCellIndex::kMissing || !memo_[child]) continue;
        const gds::Reference& ref = cell.references[r];
        const std::uint64_t n = ref.is_array ? saturating_mul(instances(ref.columns), instances(ref.rows)) : 1;
        const std::uint64_t placed = saturating_mul(n, memo_[child]->polygons);
        if (child_of_best == GdsCellIndex::kMissing || placed > most) most = placed, best = r, child_of_best = child;
      }
      if (child_of_best == GdsCellIndex::kMissing || memo_[child_of_best]->polygons <= bound) return {ci, best};
      ci = child_of_best;
    }
  }

  // Whether each cell counted so far yields a polygon.
  std::vector<bool> yields_polygons() const {
    std::vector<bool> out(memo_.size(), false);
    for (std::size_t k = 0; k < memo_.size(); ++k) out[k] = memo_[k] && memo_[k]->polygons > 0;
    return out;
  }

 private:
  const GdsCellIndex& index_;
  std::vector<std::optional<Tally>> memo_;
};

// A cycle of references (each cell references the next, the last the first, which is
// repeated at the end) among the cells reachable from `from` (all cells without it), or
// nothing. Cells are walked in file order, references in element order, without
// recursion.
std::vector<std::uint32_t> reference_cycle(const GdsCellIndex& index, std::optional<std::uint32_t> from) {
  const std::size_t n = index.library->cells.size();
  enum : std::uint8_t { kUnseen, kOpen, kDone };
  std::vector<std::uint8_t> state(n, kUnseen);
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;  // cell, next reference
  for (std::uint32_t start = from.value_or(0); start < (from ? *from + 1 : n); ++start) {
    if (state[start] != kUnseen) continue;
    stack.push_back({start, 0});
    state[start] = kOpen;
    while (!stack.empty()) {
      auto& [cell, next] = stack.back();
      if (next == index.resolved[cell].size()) {
        state[cell] = kDone;
        stack.pop_back();
        continue;
      }
      const std::uint32_t child = index.resolved[cell][next++];
      if (child == GdsCellIndex::kMissing || state[child] == kDone) continue;
      if (state[child] == kOpen) {
        std::vector<std::uint32_t> cycle;
        auto from = std::find_if(stack.begin(), stack.end(), [&](const auto& e) { return e.first == child; });
        for (; from != stack.end(); ++from) cycle.push_back(from->first);
        cycle.push_back(child);
        return cycle;
      }
      state[child] = kOpen;
      stack.push_back({child, 0});
    }
  }
  return {};
}

// "a reference cycle A -> B -> A (a cell cannot contain itself)".
std::string cycle_text(const GdsCellIndex& index, const std::vector<std::uint32_t>& cycle) {
  std::string path;
  for (std::uint32_t c : cycle) path += (path.empty() ? "" : " -> ") + index.library->cells[c].name;
  return fmt::format("a reference cycle {} (a cell cannot contain itself)", path);
}

// Where two edges of a drawn ring cross at a point inside both, in the ring's own
// database coordinates, decided exactly in integers; edges that only touch or run along
// each other do not count. A sweep along x compares the edges whose x ranges overlap;
// `budget` is what is left of the comparisons the whole layout may spend (past it the
// kernel's own check at placement remains).
std::optional<Point2> gds_ring_crossing(const std::vector<gds::IntPoint>& drawn, std::uint64_t& budget) {
  std::vector<gds::IntPoint> ring;
  ring.reserve(drawn.size());
  for (const gds::IntPoint& p : drawn)
    if (ring.empty() || p != ring.back()) ring.push_back(p);
  while (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
  const std::size_t n = ring.size();
  if (n < 4) return std::nullopt;
  const auto lo = [&](std::size_t k) { return std::min(ring[k][0], ring[(k + 1) % n][0]); };
  const auto hi = [&](std::size_t k) { return std::max(ring[k][0], ring[(k + 1) % n][0]); };
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t k = 0; k < n; ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return lo(a) < lo(b) || (lo(a) == lo(b) && a < b); });
  // The sign of the cross product (b - a) x (c - a): differences fit 33 bits, products 66.
  const auto side = [](const gds::IntPoint& a, const gds::IntPoint& b, const gds::IntPoint& c) {
    const __int128 d = static_cast<__int128>(std::int64_t{b[0]} - a[0]) * (std::int64_t{c[1]} - a[1]) -
                       static_cast<__int128>(std::int64_t{b[1]} - a[1]) * (std::int64_t{c[0]} - a[0]);
    return d > 0 ? 1 : (d < 0 ? -1 : 0);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t e = order[i];
    const gds::IntPoint &a = ring[e], &b = ring[(e + 1) % n];
    for (std::size_t j = i + 1; j < n && lo(order[j]) <= hi(e); ++j) {
      if (budget == 0) return std::nullopt;
      --budget;
      const std::uint32_t f = order[j];
      const gds::IntPoint &c = ring[f], &d = ring[(f + 1) % n];
      const int s1 = side(a, b, c), s2 = side(a, b, d);
      if (s1 == 0 || s2 == 0 || s1 == s2) continue;
      const int s3 = side(c, d, a), s4 = side(c, d, b);
      if (s3 == 0 || s4 == 0 || s3 == s4) continue;
      // The crossing point, for the message only.
      const double ax = a[0], ay = a[1], bx = b[0], by = b[1], cx = c[0], cy = c[1], dx = d[0], dy = d[1];
      const double t = ((cx - ax) * (dy - cy) - (cy - ay) * (dx - cx)) / ((bx - ax) * (dy - cy) - (by - ay) * (dx - cx));
      return Point2{ax + t * (bx - ax), ay + t * (by - ay)};
    }
  }
  return std::nullopt;
}

// A drawn shape of a cell the layout places that crosses itself: the kernel cannot
// extrude it, and says so late and without the cell or the layer.
Status refuse_crossing_shapes(const gds::Library& library, const std::vector<bool>& placed) {
  std::uint64_t budget = std::uint64_t{1} << 27;  // well under a second
  for (std::uint32_t c = 0; c < library.cells.size(); ++c) {
    if (!placed[c]) continue;
    const gds::Cell& cell = library.cells[c];
    for (const gds::Shape& shape : cell.shapes) {
      const std::optional<Point2> at = gds_ring_crossing(shape.points, budget);
      if (!at) continue;
      const double um = library.meters_per_db_unit / 1e-6;
      return fail(Error::value(fmt::format(
          "GDS: a polygon on layer {}/{} in cell {} crosses itself at ({}, {}) µm of the cell's own coordinates; a "
          "polygon's edges must not cross",
          shape.layer, shape.datatype, cell.name, text::plain((*at)[0] * um), text::plain((*at)[1] * um))));
    }
  }
  return {};
}

std::string joined_names(const std::vector<const std::string*>& names) {
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += *names[k];
  }
  return out;
}

Result<std::uint32_t> choose_top_cell(const GdsCellIndex& index, const std::optional<std::string>& top_cell) {
  const auto& cells = index.library->cells;
  if (top_cell) {
    const std::uint32_t found = index.find(*top_cell);
    if (found != GdsCellIndex::kMissing) return found;
    std::vector<const std::string*> names;
    for (const gds::Cell& c : cells) names.push_back(&c.name);
    return fail(Error::value(fmt::format("top_cell {} not in GDS; available: {}", *top_cell, joined_names(names))));
  }
  std::set<std::string_view> referenced;
  for (const gds::Cell& c : cells)
    for (const gds::Reference& r : c.references) referenced.insert(r.cell);
  std::vector<const std::string*> top;
  std::uint32_t first = 0;
  for (std::uint32_t k = 0; k < cells.size(); ++k) {
    if (referenced.count(cells[k].name)) continue;
    if (top.empty()) first = k;
    top.push_back(&cells[k].name);
  }
  if (top.size() == 1) return first;
  if (top.empty()) {
    const std::vector<std::uint32_t> cycle = reference_cycle(index, std::nullopt);
    if (!cycle.empty())
      return fail(Error::value(fmt::format("GDS has 0 top-level cells: {}", cycle_text(index, cycle))));
  }
  return fail(Error::value(
      fmt::format("GDS has {} top-level cells ({}); specify top_cell=...", top.size(), joined_names(top))));
}

}  // namespace

GdsCellIndex GdsCellIndex::build(const gds::Library& library) {
  GdsCellIndex index;
  index.library = &library;
  index.by_name_.reserve(library.cells.size());
  for (std::uint32_t k = 0; k < library.cells.size(); ++k) index.by_name_.emplace_back(library.cells[k].name, k);
  // Stable by name: the last cell of a name wins.
  std::stable_sort(index.by_name_.begin(), index.by_name_.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::pair<std::string, std::uint32_t>> unique;
  for (auto& entry : index.by_name_) {
    if (!unique.empty() && unique.back().first == entry.first)
      unique.back().second = entry.second;
    else
      unique.push_back(std::move(entry));
  }
  index.by_name_ = std::move(unique);
  index.resolved.resize(library.cells.size());
  for (std::size_t k = 0; k < library.cells.size(); ++k) {
    for (const gds::Reference& r : library.cells[k].references) index.resolved[k].push_back(index.find(r.cell));
  }
  return index;
}

std::uint32_t GdsCellIndex::find(const std::string& name) const {
  auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                             [](const auto& entry, const std::string& n) { return entry.first < n; });
  return it != by_name_.end() && it->first == name ? it->second : kMissing;
}

void clean_ring_in_place(Ring2& points) {
  if (points.empty()) return;
  std::size_t kept = 1;
  for (std::size_t k = 1; k < points.size(); ++k) {
    const Point2& last = points[kept - 1];
    // NaN > 0 is false: a step of no defined length is dropped too.
    if (std::hypot(points[k][0] - last[0], points[k][1] - last[1]) > 0.0) points[kept++] = points[k];
  }
  points.resize(kept);
  while (points.size() > 1 && points.back()[0] == points.front()[0] && points.back()[1] == points.front()[1])
    points.pop_back();
}

Ring2 clean_ring(const Ring2& points) {
  Ring2 out = points;
  clean_ring_in_place(out);
  return out;
}

namespace {

// One flattening: the layout filled and the array references met so far, by cell and
// reference index.
struct Flattening {
  const GdsCellIndex& index;
  GdsLayout& out;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> source_of;

  // The source index of array reference r of cell ci, registered on first use.
  std::uint32_t array_source(std::uint32_t ci, std::uint32_t r) {
    auto [it, fresh] = source_of.try_emplace({ci, r}, static_cast<std::uint32_t>(out.array_sources.size()));
    if (fresh) {
      const gds::Cell& cell = index.library->cells[ci];
      const gds::Reference& ref = cell.references[r];
      out.array_sources.push_back(
          fmt::format("the array reference to {} ({} x {}) in cell {}", ref.cell, ref.columns, ref.rows, cell.name));
    }
    return it->second;
  }

  Status cell(std::uint32_t ci, const CellTransform& t, int depth, std::uint32_t source) {
    const gds::Cell& cell = index.library->cells[ci];
    if (depth > kMaxGdsDepth) return too_deep(cell);
    for (const gds::ElementRef& e : cell.elements) {
      if (e.kind == ElementKind::Shape) {
        const gds::Shape& s = cell.shapes[e.index];
        LayerPolygon& p = out.polygons.emplace_back();
        p.layer = s.layer;
        p.datatype = s.datatype;
        p.array_source = source;
        p.points.resize(s.points.size());
        for (std::size_t k = 0; k < s.points.size(); ++k)
          p.points[k] = t.apply(static_cast<double>(s.points[k][0]), static_cast<double>(s.points[k][1]));
        clean_ring_in_place(p.points);
        continue;
      }
      const gds::Reference& ref = cell.references[e.index];
      const std::uint32_t child = index.resolved[ci][e.index];
      if (child == GdsCellIndex::kMissing) return missing_cell(ref);
      if (!index.yields_polygons.empty() && !index.yields_polygons[child]) continue;
      const double x0 = ref.points[0][0], y0 = ref.points[0][1];
      const std::array<double, 4> local = local_matrix(ref.transformation);
      if (!ref.is_array) {
        QUELLON_TRY_STATUS(this->cell(child, child_transform(t, local, x0, y0), depth + 1, source));
        continue;
      }
      const std::uint32_t below = source == kNoArraySource ? array_source(ci, e.index) : source;
      const std::int32_t cols = std::max(ref.columns, 1), rows = std::max(ref.rows, 1);
      const double col_dx = (ref.points[1][0] - x0) / cols, col_dy = (ref.points[1][1] - y0) / cols;
      const double row_dx = (ref.points[2][0] - x0) / rows, row_dy = (ref.points[2][1] - y0) / rows;
      for (std::int32_t i = 0; i < cols; ++i) {
        for (std::int32_t j = 0; j < rows; ++j) {
          const double px = x0 + i * col_dx + j * row_dx, py = y0 + i * col_dy + j * row_dy;
          QUELLON_TRY_STATUS(this->cell(child, child_transform(t, local, px, py), depth + 1, below));
        }
      }
    }
    return {};
  }
};

}  // namespace

Status flatten_cell(std::uint32_t ci, const CellTransform& t, const GdsCellIndex& index, GdsLayout& out, int depth) {
  return Flattening{index, out, {}}.cell(ci, t, depth, kNoArraySource);
}

Result<GdsLayout> layout_of_library(const gds::Library& library, const std::optional<std::string>& top_cell,
                                    std::uint64_t size_limit) {
  GdsCellIndex index = GdsCellIndex::build(library);
  QUELLON_TRY(top, choose_top_cell(index, top_cell));
  if (const std::vector<std::uint32_t> cycle = reference_cycle(index, top); !cycle.empty())
    return fail(Error::value(fmt::format("GDS: cell {} holds {}", library.cells[top].name, cycle_text(index, cycle))));
  // Nested arrays in a small file can ask for more polygons than any machine holds:
  // count first, refuse what cannot fit, then fill a list reserved once.
  Counter counter(index);
  QUELLON_TRY(tally, counter.count(top, 0));
  if (tally.polygons > kMaxGdsPolygons) {
    const auto [cell, r] = counter.culprit(top, kMaxGdsPolygons);
    const gds::Reference& ref = library.cells[cell].references[r];
    const std::string what =
        ref.is_array ? fmt::format("the array reference to {} ({} x {})", ref.cell, ref.columns, ref.rows)
                     : fmt::format("the reference to {}", ref.cell);
    return fail(Error::value(fmt::format(
        "GDS: flattening cell {} gives {} polygons, more than the {} a layout takes: {} in cell {} multiplies them; "
        "flatten a smaller cell with top_cell=...",
        library.cells[top].name, tally.polygons, kMaxGdsPolygons, what, library.cells[cell].name)));
  }
  if (saturating_sum(tally.polygons, tally.points) > size_limit)
    return fail(Error::value(fmt::format("GDS: flattening cell {} into {} polygons of {} points exceeds the limit of {}",
                                         library.cells[top].name, tally.polygons, tally.points, size_limit)));
  memory::PeakEstimate estimate;
  estimate.add("polygons", saturating_mul(tally.polygons, sizeof(LayerPolygon)));
  estimate.add("points", saturating_mul(tally.points, sizeof(Point2)));
  QUELLON_TRY_STATUS(memory::check(
      fmt::format("GDS: flattening cell {} into {} polygons", library.cells[top].name, tally.polygons), estimate,
      "flatten a smaller cell with top_cell=..."));
  // Counting met every error the flattening can meet; what remains is to place
  // the instances that yield polygons, at most depth times the polygons.
  index.yields_polygons = counter.yields_polygons();
  QUELLON_TRY_STATUS(refuse_crossing_shapes(library, index.yields_polygons));
  GdsLayout layout;
  layout.cell = library.cells[top].name;
  for (const auto& [key, count] : tally.paths) layout.paths.push_back({key.first, key.second, count});
  layout.polygons.reserve(static_cast<std::size_t>(tally.polygons));
  const double u = library.meters_per_db_unit;
  layout.grid = u;
  QUELLON_TRY_STATUS(flatten_cell(top, CellTransform{u, 0.0, 0.0, u, 0.0, 0.0}, index, layout, 0));
  return layout;
}

Result<GdsLayout> load_gds_layout(const std::string& path, const std::optional<std::string>& top_cell) {
  QUELLON_TRY(library, gds::read_file(path));
  return layout_of_library(library, top_cell);
}

}  // namespace quellon::rfic
