#include "geom/msh_volume.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "common/thread_pool.hpp"
#include "geom/msh_contacts.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::msh {
namespace {

using tessark::BoundaryTri;
using tessark::FaceTable;
using tessark::NONE;
using tessark::PointTag;
using tessark::PointTagKind;
using Range = tbb::blocked_range<std::size_t>;
using Tri = std::array<std::uint64_t, 3>;
template <class T>
using Built = Result<T, std::string>;

using tessark::vec3::cross;
using tessark::vec3::dot;
using tessark::vec3::sub;

constexpr std::uint64_t kNoPoint = ~std::uint64_t{0};

// Nodes closer than this share of the mesh's largest extent are one node, and a
// tetrahedron whose corners lie this close to one plane has no volume.
constexpr double kMergeTolerance = 1e-9;
// Hull triangles closer than this share of the mesh's size (its extent, or its distance
// from the origin when larger: coordinates written with 7 digits stray that far) lie on
// one another. The kernel's own resolution.
constexpr double kContactTolerance = 1e-6;

Tri sorted(Tri t) {
  if (t[0] > t[1]) std::swap(t[0], t[1]);
  if (t[1] > t[2]) std::swap(t[1], t[2]);
  if (t[0] > t[1]) std::swap(t[0], t[1]);
  return t;
}

// An entity tag to its 0-based index; tag 0 names no entity.
std::uint32_t entity_index(std::uint32_t tag) { return tag == 0 ? NONE : tag - 1; }

// Node tag -> point index. Points are the nodes in ascending tag order; the lookup is
// an offset when the tags are one contiguous range (gmsh numbers nodes so), a table
// over the tag range when it is not much wider than the node count, else a search.
class NodeIndex {
 public:
  explicit NodeIndex(std::vector<std::uint64_t> sorted_tags) : tags_(std::move(sorted_tags)) {
    if (tags_.empty()) return;
    first_ = tags_.front();
    const std::uint64_t span = tags_.back() - first_;
    if (span == tags_.size() - 1) {
      contiguous_ = true;
    } else if (span < 4 * tags_.size() + 1024) {
      table_.assign(span + 1, NONE);
      for (std::size_t i = 0; i < tags_.size(); ++i) table_[tags_[i] - first_] = static_cast<std::uint32_t>(i);
    }
  }

  std::uint64_t find(std::uint64_t tag) const {
    if (tags_.empty() || tag < first_) return kNoPoint;
    const std::uint64_t off = tag - first_;
    if (contiguous_) return off < tags_.size() ? off : kNoPoint;
    if (!table_.empty()) return off < table_.size() && table_[off] != NONE ? table_[off] : kNoPoint;
    auto it = std::lower_bound(tags_.begin(), tags_.end(), tag);
    return it != tags_.end() && *it == tag ? static_cast<std::uint64_t>(it - tags_.begin()) : kNoPoint;
  }

  std::uint64_t tag_of(std::uint64_t point) const { return tags_[point]; }

 private:
  std::vector<std::uint64_t> tags_;
  std::uint64_t first_ = 0;
  bool contiguous_ = false;
  std::vector<std::uint32_t> table_;
};

PointTag tag_of_entity(std::uint8_t dim, std::uint32_t entity) {
  PointTag tag;
  if (dim <= 2 && entity != 0) {
    tag.kind = static_cast<PointTagKind>(dim);
    tag.id = entity - 1;
  }
  return tag;
}

constexpr std::size_t kNoElement = std::numeric_limits<std::size_t>::max();

void lower_to(std::atomic<std::size_t>& at, std::size_t e) {
  std::size_t seen = at.load(std::memory_order_relaxed);
  while (e < seen && !at.compare_exchange_weak(seen, e, std::memory_order_relaxed)) {
  }
}

// Points in ascending tag order with their point tags (from the nodes' entities); the
// file's node columns are taken over (moved when already in order).
Built<NodeIndex> place_points(MshFile& file, tessark::VolumeMesh& out) {
  const std::size_t n = file.node_tags.size();
  if (n > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("the file has {} nodes; at most {} are read", n, std::numeric_limits<std::uint32_t>::max()));
  std::vector<PointTag> tags_of_nodes;
  tags_of_nodes.reserve(n);
  for (const MshNodeRun& run : file.node_runs)
    tags_of_nodes.insert(tags_of_nodes.end(), run.count, tag_of_entity(run.entity_dim, run.entity_tag));
  if (tags_of_nodes.size() != n) internal_error("MSH volume: node runs do not cover the nodes");

  const bool ascending = tbb::parallel_reduce(
      Range(1, std::max<std::size_t>(n, 1), 65536), true,
      [&](const Range& r, bool ok) {
        for (std::size_t i = r.begin(); ok && i != r.end(); ++i) ok = file.node_tags[i - 1] < file.node_tags[i];
        return ok;
      },
      [](bool a, bool b) { return a && b; });
  if (ascending) {
    out.points = std::move(file.node_positions);
    out.point_tags = std::move(tags_of_nodes);
    return NodeIndex(std::move(file.node_tags));
  }
  // (tag, file position) pairs sort stably by tag; an equal tag would make elements
  // ambiguous and is refused.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {file.node_tags[i], static_cast<std::uint32_t>(i)};
  tbb::parallel_sort(order.begin(), order.end());
  for (std::size_t i = 1; i < n; ++i)
    if (order[i].first == order[i - 1].first)
      return fail(fmt::format("node tag {} appears more than once in $Nodes", order[i].first));
  std::vector<std::uint64_t> tags(n);
  out.points.resize(n);
  out.point_tags.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    tags[i] = order[i].first;
    out.points[i] = file.node_positions[order[i].second];
    out.point_tags[i] = tags_of_nodes[order[i].second];
  }
  file.node_positions = {};
  file.node_tags = {};
  return NodeIndex(std::move(tags));
}

// The first elements of `list[begin, begin + count)` that fail, in list order.
struct RunCheck {
  std::size_t missing = kNoElement;  // names a node that is not in the file
  std::size_t refused = kNoElement;  // refused by the run's own check
};

// Turns the node tags of a run of elements into point indices in place. An element
// that names a missing node is left as it was (its tags name the error); `accept`
// sees every other element after mapping and may refuse it.
template <std::size_t N, class Accept>
RunCheck map_run(std::vector<std::array<std::uint64_t, N>>& list, std::size_t begin, std::size_t count,
                 const NodeIndex& index, Accept accept) {
  if (begin + count > list.size()) internal_error("MSH volume: element runs exceed their list");
  std::atomic<std::size_t> missing{kNoElement}, refused{kNoElement};
  tbb::parallel_for(Range(begin, begin + count, 8192), [&](const Range& r) {
    cancel::check();
    for (std::size_t e = r.begin(); e != r.end(); ++e) {
      std::array<std::uint64_t, N> p;
      bool found = true;
      for (std::size_t k = 0; k < N && found; ++k) found = (p[k] = index.find(list[e][k])) != kNoPoint;
      if (!found) {
        lower_to(missing, e);
        continue;
      }
      if (!accept(p)) lower_to(refused, e);
      list[e] = p;
    }
  });
  return {missing.load(), refused.load()};
}

// The longest edge of a tetrahedron whose volume can be measured in double precision:
// its cube, times the six terms of the triple product, stays below the largest double.
constexpr double kLongestEdge = 0x1p340;

// Exchanges the last two corners of every tetrahedron of list[begin, begin + count)
// whose triple product (p1 - p0) . ((p2 - p0) x (p3 - p0)) is positive, and marks it in
// `swapped`. Returns the first tetrahedron with an edge longer than kLongestEdge along
// an axis (its volume would overflow), or kNoElement.
std::size_t orient(std::vector<std::array<std::uint64_t, 4>>& list, std::size_t begin, std::size_t count,
                   const std::vector<std::array<double, 3>>& points, std::vector<std::uint8_t>& swapped) {
  // The points of a file's tetrahedra lie anywhere in memory: fetch them ahead.
  constexpr std::size_t AHEAD = 16;
  std::atomic<std::size_t> too_long{kNoElement};
  tbb::parallel_for(Range(begin, begin + count, 8192), [&](const Range& r) {
    for (std::size_t t = r.begin(); t != r.end(); ++t) {
      if (t + AHEAD < r.end())
        for (std::uint64_t v : list[t + AHEAD]) __builtin_prefetch(points.data() + v);
      auto& c = list[t];
      const auto& p0 = points[c[0]];
      const auto e1 = sub(points[c[1]], p0), e2 = sub(points[c[2]], p0), e3 = sub(points[c[3]], p0);
      double reach = 0.0;
      for (const auto* e : {&e1, &e2, &e3})
        for (const double x : *e) reach = std::max(reach, std::fabs(x));
      if (!(reach <= kLongestEdge)) {
        lower_to(too_long, t);
        continue;
      }
      if (dot(e1, cross(e2, e3)) > 0) {
        std::swap(c[2], c[3]);
        swapped[t] = 1;
      }
    }
  });
  return too_long.load();
}

// The node tags of a tetrahedron in the file's order, its last two corners exchanged
// back when orient exchanged them.
std::string tet_nodes_text(const std::array<std::uint64_t, 4>& c, bool swapped, const NodeIndex& index) {
  return fmt::format("{} {} {} {}", index.tag_of(c[0]), index.tag_of(c[1]), index.tag_of(c[swapped ? 3 : 2]),
                     index.tag_of(c[swapped ? 2 : 3]));
}

// The largest extent of tetrahedron c along an axis.
double longest_extent(const std::array<std::uint64_t, 4>& c, const std::vector<std::array<double, 3>>& points) {
  double m = 0.0;
  for (int k = 0; k < 3; ++k) {
    double lo = points[c[0]][k], hi = lo;
    for (const std::uint64_t v : c) {
      lo = std::min(lo, points[v][k]);
      hi = std::max(hi, points[v][k]);
    }
    m = std::max(m, hi - lo);
  }
  return m;
}

template <std::size_t N>
std::string missing_node(const std::array<std::uint64_t, N>& tags, const NodeIndex& index) {
  for (std::uint64_t v : tags)
    if (index.find(v) == kNoPoint) return fmt::format("element node {} is not in $Nodes", v);
  internal_error("MSH volume: element without a missing node");
}

// Maps every element's nodes, runs in file order, so that the first failing element
// of the file names the error. Tetrahedra are oriented and get their regions; file
// triangles and lines are collected with their entities.
struct FileTriangles {
  std::vector<Tri> corners;
  std::vector<std::uint32_t> entities;
};

Built<FileTriangles> map_elements(MshFile& file, tessark::VolumeMesh& out, const NodeIndex& index,
                                  std::vector<std::uint8_t>& swapped) {
  FileTriangles tris;
  swapped.assign(file.tet_nodes.size(), 0);
  std::array<std::size_t, 4> next{};  // tets, triangles, lines, points
  auto fail_at = [&](const RunCheck& c, auto& list, auto refusal) -> std::optional<std::string> {
    if (c.missing != kNoElement && c.missing <= c.refused) return missing_node(list[c.missing], index);
    if (c.refused != kNoElement) return refusal(list[c.refused]);
    return std::nullopt;
  };
  auto no_refusal = [](const auto&) -> std::string { internal_error("MSH volume: unexpected refusal"); };
  auto accept_all = [](const auto&) { return true; };
  out.tet_regions.reserve(file.tet_nodes.size());
  for (const MshElementRun& run : file.element_runs) {
    const std::size_t n = run.count;
    switch (run.element_type) {
      case kElementTet: {
        const std::size_t b = next[0];
        // Every element of a run on entity 0 is refused: the first one names it.
        const bool outside = run.entity_tag == 0;
        auto check = map_run(file.tet_nodes, b, n, index, [&](const std::array<std::uint64_t, 4>& c) {
          // A corner named twice has no faces to number; the solver mesh cannot take it.
          return !outside && c[0] != c[1] && c[0] != c[2] && c[0] != c[3] && c[1] != c[2] && c[1] != c[3] &&
                 c[2] != c[3];
        });
        auto refusal = [&](const std::array<std::uint64_t, 4>& c) {
          if (outside) return std::string("a tet outside every volume entity");
          for (int a = 0; a < 4; ++a)
            for (int d = a + 1; d < 4; ++d)
              if (c[a] == c[d]) return fmt::format("a tet names node {} twice", index.tag_of(c[a]));
          internal_error("MSH volume: refused tet without a repeated node");
        };
        if (auto e = fail_at(check, file.tet_nodes, refusal)) return fail(std::move(*e));
        if (const std::size_t t = orient(file.tet_nodes, b, n, out.points, swapped); t != kNoElement) {
          const auto& c = file.tet_nodes[t];
          return fail(fmt::format("the tet with nodes {} {} {} {} spans {}: beyond {} its volume overflows double "
                                  "precision",
                                  index.tag_of(c[0]), index.tag_of(c[1]), index.tag_of(c[2]), index.tag_of(c[3]),
                                  text::exponent(longest_extent(c, out.points), 3), text::exponent(kLongestEdge, 3)));
        }
        out.tet_regions.insert(out.tet_regions.end(), n, run.entity_tag);
        next[0] += n;
        break;
      }
      case kElementTriangle: {
        if (auto e = fail_at(map_run(file.triangle_nodes, next[1], n, index, accept_all), file.triangle_nodes,
                             no_refusal))
          return fail(std::move(*e));
        tris.entities.insert(tris.entities.end(), n, run.entity_tag);
        next[1] += n;
        break;
      }
      case kElementLine: {
        if (auto e = fail_at(map_run(file.line_nodes, next[2], n, index, accept_all), file.line_nodes, no_refusal))
          return fail(std::move(*e));
        for (std::size_t i = next[2]; i < next[2] + n; ++i) {
          tessark::FeatureSeg seg;
          seg.points = file.line_nodes[i];
          seg.curve = entity_index(run.entity_tag);
          out.features.push_back(seg);
        }
        next[2] += n;
        break;
      }
      default: {
        if (auto e = fail_at(map_run(file.point_nodes, next[3], n, index, accept_all), file.point_nodes, no_refusal))
          return fail(std::move(*e));
        next[3] += n;
        break;
      }
    }
  }
  if (next[0] != file.tet_nodes.size() || next[1] != file.triangle_nodes.size() ||
      next[2] != file.line_nodes.size() || next[3] != file.point_nodes.size())
    internal_error("MSH volume: element runs do not cover the element lists");
  out.tets = std::move(file.tet_nodes);
  tris.corners = std::move(file.triangle_nodes);
  file.line_nodes = {};
  file.point_nodes = {};
  return tris;
}

// The region of a tetrahedron from the runs of equal regions in the tetrahedron list
// (a file lists its tetrahedra entity by entity): a search among a few run starts
// instead of a random read of the region list.
class RegionRuns {
 public:
  explicit RegionRuns(const std::vector<std::uint32_t>& regions) {
    for (std::size_t t = 0; t < regions.size(); ++t)
      if (t == 0 || regions[t] != regions[t - 1]) {
        starts_.push_back(t);
        region_.push_back(regions[t]);
      }
  }
  std::uint32_t operator()(std::size_t t) const {
    if (starts_.size() == 1) return region_[0];
    return region_[std::upper_bound(starts_.begin(), starts_.end(), t) - starts_.begin() - 1];
  }

 private:
  std::vector<std::size_t> starts_;
  std::vector<std::uint32_t> region_;
};

// (front, back) of a triangle: a tetrahedron whose outward face matches the
// triangle's orientation lies behind it; later faces overwrite earlier ones.
std::pair<std::uint32_t, std::uint32_t> triangle_regions(const FaceTable& table, const tessark::VolumeMesh& m,
                                                         const RegionRuns& region_of, const Tri& tri) {
  std::uint32_t front = 0, back = 0;
  for (const FaceTable::Face& f : table.find(sorted(tri))) {
    const Tri o = table.oriented(f.slot, m.points);
    const bool same = tri == o || tri == Tri{o[1], o[2], o[0]} || tri == Tri{o[2], o[0], o[1]};
    (same ? back : front) = region_of(f.tet());
  }
  return {front, back};
}

// Calls visit(low, run) for every key of the table filed in the buckets [begin, end):
// `low` its smallest corner, `run` its faces in slot order.
template <class Visit>
void each_key(const FaceTable& table, std::size_t begin, std::size_t end, Visit&& visit) {
  for (std::size_t low = begin; low < end; ++low) {
    const auto faces = table.bucket(low);
    for (std::size_t i = 0; i < faces.size();) {
      std::size_t j = i + 1;
      while (j < faces.size() && faces[j].mid == faces[i].mid && faces[j].high == faces[i].high) ++j;
      visit(std::uint64_t{low}, faces.subspan(i, j - i));
      i = j;
    }
  }
}

// What collect(low, run, out) appends to `out` for every key of the table, gathered on
// the pool in the table's order.
template <class T, class Collect>
std::vector<T> gather_keys(const FaceTable& table, Collect&& collect) {
  const std::size_t buckets = table.n_buckets();
  const std::size_t chunk = 4096;
  std::vector<std::vector<T>> parts((buckets + chunk - 1) / chunk);
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t part) {
    each_key(table, part * chunk, std::min(buckets, (part + 1) * chunk),
             [&](std::uint64_t low, std::span<const FaceTable::Face> run) { collect(low, run, parts[part]); });
  });
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<T> out;
  out.reserve(total);
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The faces of the table that the file does not list and that bound the mesh or
// separate two regions, oriented out of their first tetrahedron and sorted; or the
// refusal of a tetrahedron that the file lists twice.
Built<std::vector<Tri>> derived_faces(const FaceTable& table, const tessark::VolumeMesh& m,
                                      const RegionRuns& region_of, const std::vector<Tri>& listed,
                                      const NodeIndex& index, const std::vector<std::uint8_t>& swapped) {
  std::atomic<std::size_t> repeated{kNoElement};
  std::vector<Tri> derived =
      gather_keys<Tri>(table, [&](std::uint64_t low, std::span<const FaceTable::Face> run, std::vector<Tri>& out) {
        // Two tetrahedra with one face and the same opposite corner are one tetrahedron
        // listed twice; the later of the two is named.
        for (std::size_t a = 0; a < run.size(); ++a)
          for (std::size_t b = a + 1; b < run.size(); ++b)
            if (run[a].apex == run[b].apex) lower_to(repeated, run[b].tet());
        const bool qualifies = run.size() == 1 || region_of(run[0].tet()) != region_of(run[1].tet());
        const Tri key{low, run[0].mid, run[0].high};
        if (qualifies && !std::binary_search(listed.begin(), listed.end(), key))
          out.push_back(table.oriented(run[0].slot, m.points));
      });
  if (const std::size_t t = repeated.load(); t != kNoElement)
    return fail(fmt::format("the tet with nodes {} is listed twice", tet_nodes_text(m.tets[t], swapped[t], index)));
  tbb::parallel_sort(derived.begin(), derived.end());
  return derived;
}

// Points that lie on the outside of the tetrahedra (on a face of only one of them) or
// on a file triangle: where two pieces of a mesh can meet through copies of nodes. The
// box is that of the outside points alone, the extent of the tetrahedra.
struct SeamCandidates {
  std::vector<std::uint64_t> points;  // ascending
  std::array<double, 6> box{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
};

SeamCandidates seam_candidates(const FaceTable& table, const std::vector<Tri>& triangles,
                               const std::vector<std::array<double, 3>>& points) {
  const std::size_t n = points.size();
  std::vector<std::uint8_t> on_hull(n, 0);
  tbb::parallel_for(Range(0, table.n_buckets(), 4096), [&](const Range& r) {
    each_key(table, r.begin(), r.end(), [&](std::uint64_t low, std::span<const FaceTable::Face> run) {
      if (run.size() == 1)
        for (const std::uint64_t p : {low, std::uint64_t{run[0].mid}, std::uint64_t{run[0].high}})
          std::atomic_ref<std::uint8_t>(on_hull[p]).store(1, std::memory_order_relaxed);
    });
  });
  SeamCandidates out;
  for (std::size_t p = 0; p < n; ++p)
    if (on_hull[p])
      for (int k = 0; k < 3; ++k) {
        out.box[k] = std::min(out.box[k], points[p][k]);
        out.box[k + 3] = std::max(out.box[k + 3], points[p][k]);
      }
  for (const Tri& t : triangles)
    for (const std::uint64_t p : t) on_hull[p] = 1;
  for (std::size_t p = 0; p < n; ++p)
    if (on_hull[p]) out.points.push_back(p);
  return out;
}

// Merges each of `candidates` (ascending) that lies within `tol` of an earlier kept one
// into that one. Returns, per point, the point it becomes (itself when kept), or
// nothing when no point merges. Kept points are filed in a grid of cells `tol` wide and
// each candidate looks through the 27 cells around it; kept points lie more than `tol`
// apart, so a cell holds a few and the work stays linear. The candidates' order decides
// which point is kept, whatever the thread count.
std::optional<std::vector<std::uint64_t>> coincident_points(const std::vector<std::array<double, 3>>& points,
                                                            const std::vector<std::uint64_t>& candidates,
                                                            const std::array<double, 3>& origin, double tol) {
  using Cell = std::array<std::int64_t, 3>;
  constexpr double kReach = 0x1p60;  // farther cells (a stray node far away) are passed over
  absl::flat_hash_map<Cell, std::uint32_t> head;  // cell -> its latest kept candidate
  std::vector<std::uint32_t> next(candidates.size(), NONE);
  std::vector<std::uint32_t> kept_as(candidates.size(), NONE);  // the kept candidate a merged one became
  bool any = false;
  const auto within = [&](std::uint32_t i, const Cell& cell) -> std::uint32_t {
    const auto& p = points[candidates[i]];
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          const auto it = head.find(Cell{cell[0] + dx, cell[1] + dy, cell[2] + dz});
          if (it == head.end()) continue;
          for (std::uint32_t j = it->second; j != NONE; j = next[j]) {
            const auto& q = points[candidates[j]];
            const double ex = p[0] - q[0], ey = p[1] - q[1], ez = p[2] - q[2];
            if (ex * ex + ey * ey + ez * ez <= tol * tol) return j;
          }
        }
    return NONE;
  };
  for (std::uint32_t i = 0; i < candidates.size(); ++i) {
    if ((i & 0xFFFF) == 0) cancel::check();
    const auto& p = points[candidates[i]];
    Cell cell;
    bool near = true;
    for (int k = 0; k < 3; ++k) {
      const double c = std::floor((p[k] - origin[k]) / tol);
      near = near && std::fabs(c) < kReach;
      cell[k] = near ? static_cast<std::int64_t>(c) : 0;
    }
    if (!near) continue;
    if (const std::uint32_t j = within(i, cell); j != NONE) {
      kept_as[i] = j;
      any = true;
      continue;
    }
    const auto [it, fresh] = head.try_emplace(cell, i);
    if (!fresh) {
      next[i] = it->second;
      it->second = i;
    }
  }
  if (!any) return std::nullopt;
  std::vector<std::uint64_t> to(points.size());
  std::iota(to.begin(), to.end(), std::uint64_t{0});
  for (std::uint32_t i = 0; i < candidates.size(); ++i)
    if (kept_as[i] != NONE) to[candidates[i]] = candidates[kept_as[i]];
  return to;
}

// "volume entity 3" with its group's name when it has one: "volume entity 3 ("air")".
std::string region_text(const MshFile& file, std::uint32_t tag) {
  std::string out = fmt::format("volume entity {}", tag);
  const auto ent = file.entities.find({3, tag});
  if (ent != file.entities.end() && !ent->second.empty())
    if (const auto name = file.physical_names.find({3, ent->second.front()}); name != file.physical_names.end())
      out += fmt::format(" ({})", text::quoted(name->second));
  return out;
}

std::string point_text(const std::array<double, 3>& p) {
  return fmt::format("({}, {}, {})", text::significant(p[0], 3), text::significant(p[1], 3),
                     text::significant(p[2], 3));
}

// The height of a tetrahedron over its largest face: how close its corners come to one
// plane (0 when they lie in one).
double tet_height(const std::array<std::uint64_t, 4>& c, const std::vector<std::array<double, 3>>& points) {
  const auto& p0 = points[c[0]];
  const auto e1 = sub(points[c[1]], p0), e2 = sub(points[c[2]], p0), e3 = sub(points[c[3]], p0);
  const double six_volume = std::fabs(dot(e1, cross(e2, e3)));
  double largest = 0.0;
  for (const auto& n : {cross(e1, e2), cross(e2, e3), cross(e3, e1), cross(sub(e2, e1), sub(e3, e1))})
    largest = std::max(largest, std::sqrt(dot(n, n)));
  return largest > 0.0 ? six_volume / largest : 0.0;
}

// The refusal of the first tetrahedron, in file order, whose corners lie within `tol`
// of one plane: it has no volume for the solver's elements.
std::optional<std::string> flat_tet(const tessark::VolumeMesh& m, const MshFile& file, const NodeIndex& index,
                                    const std::vector<std::uint8_t>& swapped, double tol) {
  std::atomic<std::size_t> first{kNoElement};
  tbb::parallel_for(Range(0, m.tets.size(), 8192), [&](const Range& r) {
    cancel::check();
    for (std::size_t t = r.begin(); t != r.end(); ++t)
      if (tet_height(m.tets[t], m.points) <= tol) lower_to(first, t);
  });
  cancel::check_loop();
  const std::size_t t = first.load();
  if (t == kNoElement) return std::nullopt;
  const auto& c = m.tets[t];
  // The two closest corners, when they are closer than the tolerance themselves.
  std::string close;
  double closest = INFINITY;
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) {
      const auto d = sub(m.points[c[a]], m.points[c[b]]);
      if (const double length = std::sqrt(dot(d, d)); length <= tol && length < closest) {
        closest = length;
        close = fmt::format(" (its nodes {} and {} are {} m apart)", index.tag_of(c[a]), index.tag_of(c[b]),
                            text::significant(length, 3));
      }
    }
  return fmt::format("the tet with nodes {} in {} is flat: its corners lie within {} m of one plane{}, "
                     "below {} m, 1e-9 of the mesh's extent: it has no volume for the solver. Mend the mesh where it "
                     "was made: merge the nodes that should be one, or remesh there",
                     tet_nodes_text(c, swapped[t], index), region_text(file, m.tet_regions[t]),
                     text::significant(tet_height(c, m.points), 3), close,
                     text::significant(tol, 3));
}

// The pieces of the mesh: tetrahedra joined through the faces they share, numbered from
// 0 in the order of their first tetrahedron.
std::vector<std::uint32_t> mesh_pieces(const FaceTable& table, std::size_t n_tets) {
  using Joint = std::pair<std::uint32_t, std::uint32_t>;
  const std::vector<Joint> joints = gather_keys<Joint>(
      table, [&](std::uint64_t, std::span<const FaceTable::Face> run, std::vector<Joint>& out) {
        for (std::size_t k = 1; k < run.size(); ++k) out.push_back({run[0].tet(), run[k].tet()});
      });
  std::vector<std::uint32_t> parent(n_tets);
  std::iota(parent.begin(), parent.end(), std::uint32_t{0});
  const auto root = [&](std::uint32_t t) {
    while (parent[t] != t) t = parent[t] = parent[parent[t]];
    return t;
  };
  for (const auto& [a, b] : joints) {
    const std::uint32_t ra = root(a), rb = root(b);
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  }
  std::vector<std::uint32_t> piece(n_tets);
  std::vector<std::uint32_t> number(n_tets, NONE);
  std::uint32_t next = 0;
  for (std::uint32_t t = 0; t < n_tets; ++t) {
    const std::uint32_t r = root(t);
    if (number[r] == NONE) number[r] = next++;
    piece[t] = number[r];
  }
  return piece;
}

// The triangles of the tetrahedra's hull (faces of one tetrahedron), outward, with the
// regions and pieces of their tetrahedra, in the table's order.
std::vector<HullTriangle> hull_triangles(const FaceTable& table, const tessark::VolumeMesh& m,
                                         const RegionRuns& region_of, const std::vector<std::uint32_t>& pieces) {
  return gather_keys<HullTriangle>(
      table, [&](std::uint64_t, std::span<const FaceTable::Face> run, std::vector<HullTriangle>& out) {
        if (run.size() == 1)
          out.push_back({table.oriented(run[0].slot, m.points), region_of(run[0].tet()), pieces[run[0].tet()],
                        run[0].apex});
      });
}

std::string pair_text(const MshFile& file, std::uint32_t a, std::uint32_t b, std::string_view one, std::string_view two) {
  return a == b ? fmt::format("{} {}", region_text(file, a), one)
                : fmt::format("{} and {} {}", region_text(file, a), region_text(file, b), two);
}

std::string more_pairs(std::size_t count, std::string_view how) {
  if (count < 2) return {};
  return fmt::format("; {} more {} of volume entities {}", count - 1, count == 2 ? "pair" : "pairs", how);
}

constexpr std::string_view kMeshTogether =
    "Mesh the pieces so that they share their nodes where they meet (in gmsh, fragment the volumes before meshing), "
    "or write them as conformal pieces";

// The refusal of pieces of the mesh that meet without sharing nodes: one's hull runs
// inside the other's tets (space meshed twice), or the hull triangles of one lie on the
// other's (each side would be a wall to the solver).
std::optional<std::string> touching_pieces(const FaceTable& table, const tessark::VolumeMesh& m,
                                           const RegionRuns& region_of, const MshFile& file, double tol) {
  const std::vector<std::uint32_t> pieces = mesh_pieces(table, m.tets.size());
  const std::vector<HullTriangle> hull = hull_triangles(table, m, region_of, pieces);
  const std::vector<PieceOverlap> overlaps = piece_overlaps(hull, m.points, m.tets, pieces, m.tet_regions);
  if (!overlaps.empty()) {
    const PieceOverlap& o = overlaps.front();
    return fmt::format("{} without sharing nodes: {} {} of one's hull {} inside the other's tets, the first {} m "
                       "deep at {}{}: that space is meshed twice, and would hold two materials at once. {}",
                       pair_text(file, o.region_a, o.region_b, "overlaps itself", "overlap"), o.nodes,
                       o.nodes == 1 ? "node" : "nodes", o.nodes == 1 ? "lies" : "lie", text::significant(o.depth, 3), point_text(o.at),
                       more_pairs(overlaps.size(), "overlap so"), kMeshTogether);
  }
  const std::vector<HullContact> contacts = hull_contacts(hull, m.points, tol);
  const auto counted = [&](auto count) {
    std::vector<HullContact> out;
    std::copy_if(contacts.begin(), contacts.end(), std::back_inserter(out),
                 [&](const HullContact& c) { return count(c) > 0; });
    return out;
  };
  const std::vector<HullContact> touches = counted([](const HullContact& c) { return c.pairs; });
  const std::vector<HullContact> crossings = counted([](const HullContact& c) { return c.crossings; });
  if (touches.empty() && !crossings.empty()) {
    const HullContact& c = crossings.front();
    return fmt::format("{} without sharing nodes: their hulls run through each other ({} {} of triangles cross, the "
                       "first at {}{}): that space is meshed twice, and would hold two materials at once. {}",
                       pair_text(file, c.region_a, c.region_b, "overlaps itself", "overlap"), c.crossings,
                       c.crossings == 1 ? "pair" : "pairs", point_text(c.crossing_at),
                       more_pairs(crossings.size(), "overlap so"), kMeshTogether);
  }
  if (touches.empty()) return std::nullopt;
  const HullContact& c = touches.front();
  return fmt::format("{} without sharing nodes: the tets' hull lies on itself there ({} {} of its triangles within "
                     "{} m of each other overlap, {} m^2 in all, near {}{}), and each side would be a wall to the "
                     "solver (faces that cross or lie within {} m of each other, 1e-6 of the mesh's size, touch). {}",
                     pair_text(file, c.region_a, c.region_b, "touches itself", "touch"), c.pairs,
                     c.pairs == 1 ? "pair" : "pairs", text::significant(std::max(tol, c.gap), 3),
                     text::significant(c.area, 3), point_text(c.at), more_pairs(touches.size(), "touch so"),
                     text::significant(tol, 3), kMeshTogether);
}

// The refusal of two face groups of one name: a port or boundary placed on the name
// would take the first alone. Only the groups that reach the mesh count: those of
// surfaces that carry triangles.
std::optional<std::string> twice_named_face_group(const MshFile& file, const std::vector<std::uint32_t>& surfaces) {
  std::map<std::string, std::vector<std::uint32_t>> tags_of_name;
  std::set<std::uint32_t> used;
  for (const std::uint32_t s : surfaces) {
    const auto ent = file.entities.find({2, s});
    if (ent != file.entities.end()) used.insert(ent->second.begin(), ent->second.end());
  }
  for (const std::uint32_t tag : used)
    if (const auto name = file.physical_names.find({2, tag}); name != file.physical_names.end())
      tags_of_name[name->second].push_back(tag);
  for (const auto& [name, tags] : tags_of_name)
    if (tags.size() > 1)
      return fmt::format("$PhysicalNames: face groups {} and {} are both named {}, and a port or boundary placed "
                         "on that name would take the first alone. Give each group its own name, or make them one "
                         "group",
                         tags[0], tags[1], text::quoted(name));
  return std::nullopt;
}

}  // namespace

Result<tessark::VolumeMesh, std::string> build_volume_mesh(MshFile file, MshMerge* merged) {
  pool::ensure_started();
  tessark::VolumeMesh out;
  QUELLON_TRY(index, place_points(file, out));
  // Per tetrahedron, whether its last two corners were exchanged: messages name the
  // tetrahedra's nodes in the file's order.
  std::vector<std::uint8_t> swapped;
  QUELLON_TRY(file_tris, map_elements(file, out, index, swapped));
  if (out.tets.empty()) return fail(std::string("the file has no tets"));
  if (out.tets.size() >= (std::size_t{1} << 30))
    return fail(fmt::format("the file has {} tets; at most {} are read", out.tets.size(), (std::size_t{1} << 30) - 1));

  std::optional<FaceTable> faces(std::in_place, out.tets, out.points.size());
  const RegionRuns region_of(out.tet_regions);
  // Tetrahedra that meet through copies of nodes would not be joined there: the seam
  // would act as a wall. Nodes within a relative 1e-9 of the mesh's extent of another
  // are merged into it; pieces that touch farther apart are refused after it, and so is
  // a tetrahedron flat within that share.
  double contact_tol = 0.0;
  {
    const SeamCandidates seam = seam_candidates(*faces, file_tris.corners, out.points);
    const auto& box = seam.box;
    const double extent = std::max({box[3] - box[0], box[4] - box[1], box[5] - box[2]});
    if (extent == 0.0)
      return fail(fmt::format("the corners of its {} {} all lie at one point, {}: the mesh has no extent. Write the "
                              "file again with its coordinates",
                              out.tets.size(), out.tets.size() == 1 ? "tet" : "tets",
                              point_text({box[0], box[1], box[2]})));
    const double tol = kMergeTolerance * extent;
    double reach = extent;
    for (const double x : box) reach = std::max(reach, std::fabs(x));
    contact_tol = kContactTolerance * reach;
    if (tol > 0.0 && std::isfinite(tol)) {
      // First, so that corners of one tetrahedron close enough to merge are named so.
      if (auto flat = flat_tet(out, file, index, swapped, tol)) return fail(std::move(*flat));
      if (auto to = coincident_points(out.points, seam.points, {box[0], box[1], box[2]}, tol)) {
        std::uint64_t count = 0;
        for (std::size_t p = 0; p < to->size(); ++p) count += (*to)[p] != p;
        for (auto& t : out.tets) {
          for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b)
              if ((*to)[t[a]] == (*to)[t[b]])
                return fail(fmt::format("nodes {} and {} lie within {} of each other, a share of 1e-9 of the mesh's "
                                        "extent below which nodes are merged, yet are corners of one tet",
                                        index.tag_of(t[a]), index.tag_of(t[b]), text::exponent(tol, 2)));
          for (std::uint64_t& v : t) v = (*to)[v];
        }
        for (Tri& t : file_tris.corners)
          for (std::uint64_t& v : t) v = (*to)[v];
        for (tessark::FeatureSeg& f : out.features)
          for (std::uint64_t& v : f.points) v = (*to)[v];
        if (merged) {
          merged->nodes = count;
          merged->tolerance = tol;
        }
        faces.reset();
        faces.emplace(out.tets, out.points.size());
      }
    }
  }
  const FaceTable& table = *faces;
  if (contact_tol > 0.0 && std::isfinite(contact_tol))
    if (auto touching = touching_pieces(table, out, region_of, file, contact_tol)) return fail(std::move(*touching));

  // The file's triangles, duplicates included, in file order.
  const std::size_t n_listed = file_tris.corners.size();
  out.boundary.resize(n_listed);
  std::vector<Tri> listed(n_listed);
  tbb::parallel_for(Range(0, n_listed, 4096), [&](const Range& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      BoundaryTri& b = out.boundary[i];
      b.corners = file_tris.corners[i];
      b.surface = entity_index(file_tris.entities[i]);
      std::tie(b.front, b.back) = triangle_regions(table, out, region_of, b.corners);
      listed[i] = sorted(b.corners);
    }
  });
  for (std::size_t i = 0; i < n_listed; ++i) {
    auto ent = file.entities.find({2, file_tris.entities[i]});
    out.boundary[i].face_tag = ent != file.entities.end() && !ent->second.empty() ? ent->second.front() : 0;
  }
  {
    std::vector<std::uint32_t> surfaces = file_tris.entities;
    tbb::parallel_sort(surfaces.begin(), surfaces.end());
    surfaces.erase(std::unique(surfaces.begin(), surfaces.end()), surfaces.end());
    if (auto twice = twice_named_face_group(file, surfaces)) return fail(std::move(*twice));
  }
  file_tris = {};
  tbb::parallel_sort(listed.begin(), listed.end());

  // Faces the file does not list: the outer hull and interfaces between regions.
  QUELLON_TRY(derived, derived_faces(table, out, region_of, listed, index, swapped));
  listed = {};
  swapped = {};
  const std::size_t first_derived = out.boundary.size();
  out.boundary.resize(first_derived + derived.size());
  tbb::parallel_for(Range(0, derived.size(), 4096), [&](const Range& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      BoundaryTri& b = out.boundary[first_derived + i];
      b.corners = derived[i];
      b.face_tag = 0;
      b.surface = NONE;
      std::tie(b.front, b.back) = triangle_regions(table, out, region_of, derived[i]);
    }
  });
  derived = {};

  out.carriers.push_back(tessark::Carrier{tessark::Carrier::Facets{}});
  out.face_list.push_back(NONE);

  // Volume regions in ascending tag order, named by their entity's first physical name.
  std::vector<std::uint32_t> region_tags;
  {
    std::uint32_t last = 0;
    bool any = false;
    for (const MshElementRun& run : file.element_runs)
      if (run.element_type == kElementTet && run.count > 0 && (!any || run.entity_tag != last)) {
        region_tags.push_back(run.entity_tag);
        last = run.entity_tag;
        any = true;
      }
  }
  std::sort(region_tags.begin(), region_tags.end());
  region_tags.erase(std::unique(region_tags.begin(), region_tags.end()), region_tags.end());
  for (std::uint32_t tag : region_tags) {
    tessark::VolumeRegion r;
    r.tag = tag;
    auto ent = file.entities.find({3, tag});
    if (ent != file.entities.end() && !ent->second.empty()) {
      auto name = file.physical_names.find({3, ent->second.front()});
      if (name != file.physical_names.end()) r.name = name->second;
    }
    out.volume_regions.push_back(std::move(r));
  }

  // Groups of curves and surfaces, keyed by (dimension, physical tag).
  std::map<DimTag, std::vector<std::uint32_t>> groups;
  for (const auto& [key, phys] : file.entities) {
    auto [dim, tag] = key;
    if (dim == 1) {
      for (std::uint32_t p : phys) {
        auto& g = groups[{1, p}];
        if (tag != 0) g.push_back(tag - 1);
      }
    } else if (dim == 2 && !phys.empty()) {
      auto name = file.physical_names.find({2, phys.front()});
      if (name != file.physical_names.end()) out.face_names[phys.front()] = name->second;
      for (std::size_t k = 1; k < phys.size(); ++k) {
        auto& g = groups[{2, phys[k]}];
        if (tag != 0) g.push_back(tag - 1);
      }
    }
  }
  for (auto& [key, members] : groups) {
    tessark::MeshGroup g;
    auto name = file.physical_names.find(key);
    g.name = name != file.physical_names.end() ? name->second
                                               : fmt::format("group_{}_{}", key.first, key.second);
    g.members = std::move(members);
    (key.first == 2 ? out.face_groups : out.edge_groups).push_back(std::move(g));
  }

  out.quality = tessark::quality::report(out);
  return out;
}

}  // namespace quellon::msh
