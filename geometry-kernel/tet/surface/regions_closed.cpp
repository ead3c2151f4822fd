/*
 * Counts, for one region at a time, how often each edge of its adjoining triangles is walked
 * either way, and takes the region as open when some edge does not cancel. The parallel search
 * reads shared input and counts in a map local to each call, so its tasks write to just one shared
 * value, the atomic with the lowest open position. After the loop that region alone is counted
 * again, serially, for the log record and the result.
 */
#include "geometry-kernel/tet/surface/regions_closed.hpp"

#include <absl/container/flat_hash_map.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/exact/log.hpp"

namespace tessark::surface {
namespace {

using ClosedEdge = std::array<std::uint32_t, 2>;

// The open edges of one region, ascending.
std::vector<ClosedEdge> region_open_edges(std::uint32_t region, const SurfaceMesh& mesh, const BrepModel& brep) {
  // Net walks per edge, keyed with the smaller index first: up for an ascending walk, down for a
  // descending one. Neighbours that walk edge 5-9 as 5 to 9 and 9 to 5 leave 0; a lone triangle
  // leaves 1 or -1.
  absl::flat_hash_map<ClosedEdge, std::int64_t> counts;
  const auto walk = [&](std::uint32_t u, std::uint32_t v) {
    if (u < v)
      ++counts[ClosedEdge{u, v}];
    else
      --counts[ClosedEdge{v, u}];
  };
  const std::size_t faces = std::min(brep.faces.size(), mesh.face_triangles.size());
  for (std::size_t f = 0; f < faces; ++f) {
    const bool front = brep.faces[f].regions.front == region, back = brep.faces[f].regions.back == region;
    if (!front && !back) continue;
    for (const auto& [a, b, c] : mesh.face_triangles[f]) {
      if (front) {
        walk(a, c), walk(c, b), walk(b, a);
      }
      // Not an else: a face with the region on both sides is walked both ways, so its edges
      // cancel.
      if (back) {
        walk(a, b), walk(b, c), walk(c, a);
      }
    }
  }
  std::vector<ClosedEdge> open;
  for (const auto& [edge, count] : counts)
    if (count != 0) open.push_back(edge);
  // Hash order can vary; sorting puts the smallest point index at the front, where the result
  // takes it, and fixes which six edges are logged.
  std::sort(open.begin(), open.end());
  return open;
}

Vec3 closed_point(const SurfaceMesh& mesh, std::uint32_t id) {
  QUELLON_ASSERT(id < mesh.points.size(), "surface point index out of range");
  return mesh.points[id];
}

// The "surface.open" record: up to six open edges with the faces whose triangles use
// each, and how many of them.
void log_open_edges(std::uint32_t region, std::span<const ClosedEdge> open, const SurfaceMesh& mesh,
                    const BrepModel& brep) {
  std::string entries = "[";
  for (std::size_t i = 0; i < std::min<std::size_t>(open.size(), 6); ++i) {
    const auto [u, v] = open[i];
    if (i) entries += ", ";
    entries += "(" + to_text(closed_point(mesh, u)) + ", " + to_text(closed_point(mesh, v)) + ", [";
    bool first = true;
    for (std::size_t k = 0; k < mesh.face_triangles.size(); ++k) {
      std::uint64_t uses = 0;
      for (const auto& t : mesh.face_triangles[k])
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t p = t[c], q = t[(c + 1) % 3];
          if ((p == u && q == v) || (p == v && q == u)) {
            ++uses;
            break;
          }
        }
      if (uses == 0) continue;
      const RegionPair pair = k < brep.faces.size() ? brep.faces[k].regions : RegionPair{};
      entries += std::string(first ? "" : ", ") + "(" + std::to_string(k) + ", [" + std::to_string(pair.front) + ", " +
                 std::to_string(pair.back) + "], " + std::to_string(uses) + ")";
      first = false;
    }
    entries += "])";
  }
  entries += "]";
  log::record(log::Level::Debug, "surface.open", "region " + std::to_string(region) + ": open edges " + entries);
}

}  // namespace

std::optional<OpenRegion> check_regions_closed(std::span<const std::uint32_t> regions, const SurfaceMesh& mesh,
                                               const BrepModel& brep) {
  // The position of the first open region found so far; regions after it are not
  // worth checking, regions before it still are, so the answer is the smallest.
  std::atomic<std::size_t> first_open{regions.size()};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, regions.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        // Positions within a range ascend, so once one is past the best found, the
                        // rest are too.
                        if (i >= first_open.load(std::memory_order_relaxed)) return;
                        if (region_open_edges(regions[i], mesh, brep).empty()) continue;
                        std::size_t seen = first_open.load(std::memory_order_relaxed);
                        // A failed exchange reloads seen, so the loop ends when i is stored or a
                        // smaller position is already there: with 3 stored, a task holding 7
                        // changes nothing.
                        while (i < seen && !first_open.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                        }
                        return;
                      }
                    });
  quellon::cancel::check_loop();
  const std::size_t found = first_open.load();
  if (found == regions.size()) return std::nullopt;
  const std::uint32_t region = regions[found];
  // Not empty, since the search found this region open from the same input; front() below relies
  // on that.
  const std::vector<ClosedEdge> open = region_open_edges(region, mesh, brep);
  log_open_edges(region, open, mesh, brep);
  return OpenRegion{region, open.size(), closed_point(mesh, open.front()[0])};
}

}  // namespace tessark::surface
