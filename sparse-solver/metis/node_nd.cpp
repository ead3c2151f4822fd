/*
 * Fills one shared array that maps each input vertex to its position, then inverts it into the
 * permutation. order splits the graph into connected components and hands each larger one to
 * dissect along with a block of consecutive positions. dissect divides its block among components,
 * or among two sides and a separator, and recurses until order_leaf fills what is left. Vertices
 * are renumbered locally at each step, and vmap leads back to the input vertices so that writes go
 * straight to the shared array. Concurrent branches hold disjoint vertices, so they need no
 * locking.
 */
#include "sparse-solver/metis/node_nd.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "sparse-solver/metis/coarsen.hpp"
#include "sparse-solver/metis/initial_partition.hpp"
#include "sparse-solver/metis/rng.hpp"
#include "sparse-solver/metis/sep_refine.hpp"
#include "sparse-solver/metis/separator.hpp"
#include "sparse-solver/ordering-core/quotient_graph/algo.hpp"

namespace kestrix::node_nd {
namespace {

using Status = quellon::Result<void, OrderingError>;

// Minimum degree settings of the leaves: the defaults of the ordering settings.
constexpr double kLeafDense = 10.0;
// Component k draws from stream k + 7, so component 0 uses stream 7 and cannot collide with
// streams 1 and 2 of the two sides.
constexpr bool kLeafAggressive = true;

// Seed offset of a node's components (0, 1 and 2 serve the node and its two parts).
constexpr std::uint64_t kComponentStream = 7;

// With one thread a parallel_invoke would only add overhead, so dissect then takes its serial
// branch, which gives the same result.
bool pool_has_workers() { return tbb::this_task_arena::max_concurrency() >= 2; }

}  // namespace

// Depth-first search with an explicit stack, so a long path in the graph cannot exhaust the call
// stack. An empty graph gives a count of 0.
std::pair<std::vector<std::int32_t>, std::int32_t> components(const NdGraph& g) {
  std::vector<std::int32_t> label(static_cast<std::size_t>(g.nvtxs), -1);
  std::vector<std::int32_t> stack;
  std::int32_t count = 0;
  for (std::int32_t s = 0; s < g.nvtxs; ++s) {
    if (label[s] >= 0) continue;
    // A vertex is labelled when pushed, not when popped, so it enters the stack at most once.
    label[s] = count;
    stack.push_back(s);
    while (!stack.empty()) {
      const std::int32_t v = stack.back();
      stack.pop_back();
      for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
        const std::int32_t u = g.adjncy[p];
        if (label[u] >= 0) continue;
        label[u] = count;
        stack.push_back(u);
      }
    }
    ++count;
  }
  return {std::move(label), count};
}

// The caller's list and local must agree: local[list[i]] == i. If the list is increasing and the
// adjacency of g is sorted, the result is sorted too, which order_leaf relies on.
NdGraph induced_subgraph(const NdGraph& g, std::span<const std::int32_t> list,
                         std::span<const std::int32_t> local) {
  NdGraph sub;
  sub.nvtxs = static_cast<std::int32_t>(list.size());
  sub.xadj.assign(list.size() + 1, 0);
  sub.vwgt.resize(list.size());
  // The full degrees bound the edge count from above, so the arrays are written through raw
  // pointers without growth checks and trimmed to k at the end.
  std::size_t bound = 0;
  for (std::int32_t v : list) bound += static_cast<std::size_t>(g.degree(v));
  sub.adjncy.resize(bound);
  sub.adjwgt.resize(bound);
  std::int32_t* adj = sub.adjncy.data();
  std::int32_t* wgt = sub.adjwgt.data();
  std::int32_t k = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::int32_t v = list[i];
    sub.vwgt[i] = g.vwgt[v];
    for (std::int32_t p = g.xadj[v]; p < g.xadj[v + 1]; ++p) {
      const std::int32_t u = local[g.adjncy[p]];
      if (u < 0) continue;
      adj[k] = u;
      wgt[k] = g.adjwgt[p];
      ++k;
    }
    sub.xadj[i + 1] = k;
  }
  sub.adjncy.resize(static_cast<std::size_t>(k));
  sub.adjwgt.resize(static_cast<std::size_t>(k));
  return sub;
}

// A counting sort by label. Labels {0, 1, 0} give start {0, 2, 3}, sorted {0, 2, 1} and local {0,
// 0, 1}.
std::vector<std::pair<NdGraph, std::vector<std::int32_t>>> split_components(
    const NdGraph& g, std::span<const std::int32_t> labels, std::int32_t count) {
  // Vertices bucketed by label keep their increasing order; the local index of a
  // vertex is its place in its own component's list, which is all its neighbours see.
  std::vector<std::int32_t> start(static_cast<std::size_t>(count) + 1, 0);
  for (std::int32_t l : labels) ++start[static_cast<std::size_t>(l) + 1];
  for (std::int32_t k = 0; k < count; ++k) start[k + 1] += start[k];
  std::vector<std::int32_t> sorted(static_cast<std::size_t>(g.nvtxs));
  std::vector<std::int32_t> local(static_cast<std::size_t>(g.nvtxs));
  {
    // A separate cursor per label, because start must stay intact for the local indices and the
    // list bounds below.
    std::vector<std::int32_t> fill(start.begin(), start.end() - 1);
    for (std::int32_t v = 0; v < g.nvtxs; ++v) {
      const std::int32_t at = fill[labels[v]]++;
      sorted[at] = v;
      local[v] = at - start[labels[v]];
    }
  }
  std::vector<std::pair<NdGraph, std::vector<std::int32_t>>> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t k = 0; k < count; ++k) {
    std::span<const std::int32_t> list(sorted.data() + start[k], static_cast<std::size_t>(start[k + 1] - start[k]));
    // local has no -1 entries here, yet nothing foreign slips in: a vertex's neighbours share its
    // component, so their indices refer to the same list.
    out.emplace_back(induced_subgraph(g, list, local), std::vector<std::int32_t>(list.begin(), list.end()));
  }
  return out;
}

std::pair<NdGraph, std::vector<std::int32_t>> component_subgraph(const NdGraph& g,
                                                                 std::span<const std::int32_t> labels,
                                                                 std::int32_t label) {
  std::vector<std::int32_t> list;
  for (std::int32_t v = 0; v < g.nvtxs; ++v)
    if (labels[v] == label) list.push_back(v);
  // The braces evaluate left to right, so the subgraph is built before the list is moved out.
  return {subgraph_of(g, list), std::move(list)};
}

NdGraph subgraph_of(const NdGraph& g, std::span<const std::int32_t> list) {
  // Costs time and memory in the size of g, however short the list is; split_components avoids
  // paying this once per component.
  std::vector<std::int32_t> local(static_cast<std::size_t>(g.nvtxs), -1);
  for (std::size_t i = 0; i < list.size(); ++i) local[list[i]] = static_cast<std::int32_t>(i);
  return induced_subgraph(g, list, local);
}

std::vector<std::int32_t> compose_map(std::span<const std::int32_t> list, std::span<const std::int32_t> vmap) {
  std::vector<std::int32_t> out(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out[i] = vmap[list[i]];
  return out;
}

// Needs sorted adjacency without self-loops, since the diagonal is inserted during the copy.
// Vertex 2 with neighbours 0 and 5 yields the column 0, 2, 5.
Status order_leaf(const NdGraph& g, std::span<const std::int32_t> vmap, std::int32_t first,
                  std::span<std::int32_t> positions) {
  // Full symmetric pattern with the diagonal in its sorted place.
  const std::int32_t n = g.nvtxs;
  std::vector<std::int32_t> colptr(static_cast<std::size_t>(n) + 1, 0);
  std::vector<std::int32_t> rows;
  rows.reserve(static_cast<std::size_t>(n) + g.adjncy.size());
  for (std::int32_t j = 0; j < n; ++j) {
    bool placed = false;
    for (std::int32_t p = g.xadj[j]; p < g.xadj[j + 1]; ++p) {
      const std::int32_t u = g.adjncy[p];
      if (!placed && u > j) {
        rows.push_back(j);
        placed = true;
      }
      rows.push_back(u);
    }
    // No neighbour is larger than j, or there are none, so the diagonal closes the column.
    if (!placed) rows.push_back(j);
    colptr[j + 1] = static_cast<std::int32_t>(rows.size());
  }
  const auto view = GraphView::create(static_cast<std::size_t>(n), colptr, rows);
  if (!view) return quellon::fail(OrderingError{OrderingError::Kind::InvalidStructure});
  auto perm = quotient_graph::amd(*view, kLeafDense, kLeafAggressive);
  if (!perm.ok()) return quellon::fail(std::move(perm).error());
  // perm[l] is the local vertex eliminated at step l; vmap turns it into the input vertex whose
  // position is recorded.
  for (std::int32_t l = 0; l < n; ++l) positions[vmap[(*perm)[l]]] = first + l;
  return {};
}

// Takes the graph and map by value so that they can be released before the recursion goes deeper.
// A failure leaves positions partly filled, and order then discards them.
Status dissect(NdGraph g, std::vector<std::int32_t> vmap, std::int32_t first, std::uint64_t seed,
               const NdOptions& options, std::span<std::int32_t> positions) {
  if (options.stop.stop_requested()) return quellon::fail(OrderingError{OrderingError::Kind::Interrupted});
  const std::int32_t n = g.nvtxs;
  if (n == 0) return {};
  if (n == 1) {
    positions[vmap[0]] = first;
    return {};
  }
  {
    // A side left after removing a separator may fall apart into pieces, so connectivity is tested
    // again at each call.
    auto [labels, count] = components(g);
    if (count >= 2) {
      auto parts = split_components(g, labels, count);
      // The parts hold their own copies, so the parent can go. vmap must stay, because each
      // iteration composes with it.
      g = NdGraph{};
      std::int32_t at = first;
      for (std::int32_t k = 0; k < count; ++k) {
        auto& [sub, list] = parts[static_cast<std::size_t>(k)];
        // Read before sub is moved away; it advances the position block to the next component.
        const std::int32_t size = sub.nvtxs;
        auto status = dissect(std::move(sub), compose_map(list, vmap), at,
                              rng::derive(seed, static_cast<std::uint64_t>(k) + kComponentStream), options,
                              positions);
        if (!status.ok()) return status;
        at += size;
      }
      return {};
    }
  }
  if (static_cast<std::uint32_t>(n) <= options.tuning.leaf_size) return order_leaf(g, vmap, first, positions);

  // One generator runs through coarsening, bisection and refinement in turn, so changing the
  // number of draws in one step changes all later ones.
  Rng rng(seed);
  std::vector<std::uint8_t> part;
  {
    // The inner scope frees the coarse graphs before the recursion. Without any levels the input
    // graph itself is bisected.
    std::vector<CoarseLevel> levels = coarsen::coarsen(g, options, rng);
    const NdGraph& coarsest = levels.empty() ? g : levels.back().graph;
    part = initial_partition::bisect(coarsest, options, rng);
    // Turns the two-sided labelling into a three-way one in place, where label 2 marks the
    // separator.
    separator::vertex_separator(coarsest, part);
    part = sep_refine::uncoarsen(g, levels, std::move(part), options, rng);
  }

  std::vector<std::int32_t> side[2];
  std::vector<std::int32_t> sep;
  for (std::int32_t v = 0; v < n; ++v) {
    if (part[v] == 2) sep.push_back(v);
    else side[part[v]].push_back(v);
  }
  // Falls back to minimum degree when the cut achieves too little, for example a side of 950 among
  // 1000 vertices. Past this test both sides are non-empty and below 90 percent of n, which bounds
  // the recursion depth.
  const std::size_t larger = std::max(side[0].size(), side[1].size());
  if (side[0].empty() || side[1].empty() || 0.9 * static_cast<double>(n) <= static_cast<double>(larger))
    return order_leaf(g, vmap, first, positions);

  const auto n0 = static_cast<std::int32_t>(side[0].size());
  const auto n1 = static_cast<std::int32_t>(side[1].size());
  // With first = 0, sides of 400 and 500 and a separator of 100, the sides take 0..399 and
  // 400..899 and the separator 900..999.
  for (std::size_t k = 0; k < sep.size(); ++k) positions[vmap[sep[k]]] = first + n0 + n1 + static_cast<std::int32_t>(k);

  const bool parallel =
      static_cast<std::uint64_t>(n) >= options.tuning.parallel_min_vertices && pool_has_workers();
  NdGraph graphs[2];
  std::vector<std::int32_t> maps[2];
  // Safe to run for both sides at once: each call writes its own graphs[s], maps[s] and local, and
  // only reads what is shared.
  auto extract = [&](int s) {
    std::vector<std::int32_t> local(static_cast<std::size_t>(n), -1);
    for (std::size_t i = 0; i < side[s].size(); ++i) local[side[s][i]] = static_cast<std::int32_t>(i);
    graphs[s] = induced_subgraph(g, side[s], local);
    maps[s] = compose_map(side[s], vmap);
  };
  if (parallel) {
    tbb::parallel_invoke([&] { extract(0); }, [&] { extract(1); });
  } else {
    extract(0);
    extract(1);
  }
  // The children now own copies, so the parent's arrays are dropped here instead of piling up
  // along the recursion.
  g = NdGraph{};
  vmap = {};
  part = {};

  // Both seeds depend on this node's seed alone, not on the random draws made above.
  const std::uint64_t seeds[2] = {rng::derive(seed, 1), rng::derive(seed, 2)};
  if (parallel) {
    Status results[2];
    tbb::parallel_invoke(
        [&] { results[0] = dissect(std::move(graphs[0]), std::move(maps[0]), first, seeds[0], options, positions); },
        [&] {
          results[1] = dissect(std::move(graphs[1]), std::move(maps[1]), first + n0, seeds[1], options, positions);
        });
    // When both sides fail, side 0's error is returned whichever finished first. Here side 1 runs
    // even if side 0 fails, unlike in the serial branch.
    return results[0].ok() ? results[1] : results[0];
  }
  auto status = dissect(std::move(graphs[0]), std::move(maps[0]), first, seeds[0], options, positions);
  if (!status.ok()) return status;
  return dissect(std::move(graphs[1]), std::move(maps[1]), first + n0, seeds[1], options, positions);
}

quellon::Result<Permutation, OrderingError> order(const GraphView& view,
                                                  std::optional<std::span<const std::int32_t>> vertex_weights,
                                                  const NdOptions& options) {
  auto built = NdGraph::from_pattern(view, vertex_weights);
  if (!built.ok()) return quellon::fail(std::move(built).error());
  NdGraph graph = std::move(built).value();
  const std::int32_t n = graph.nvtxs;
  // The -1 marks a vertex that was never placed, which the final check catches.
  std::vector<std::int32_t> positions(static_cast<std::size_t>(n), -1);

  // One component's work: its graph, the map to input vertices, its first position and its seed.
  struct Task {
    NdGraph graph;
    std::vector<std::int32_t> vmap;
    std::int32_t first;
    std::uint64_t seed;
  };
  std::vector<Task> tasks;
  {
    auto [labels, count] = components(graph);
    // A connected graph keeps its numbering, so its map is the identity. An empty graph has count
    // 0, takes the other branch, creates no tasks and ends as an empty permutation.
    if (count == 1) {
      std::vector<std::int32_t> all(static_cast<std::size_t>(n));
      for (std::int32_t v = 0; v < n; ++v) all[v] = v;
      tasks.push_back({std::move(graph), std::move(all), 0, rng::derive(options.seed, 0)});
    } else {
      auto parts = split_components(graph, labels, count);
      graph = NdGraph{};
      std::int32_t at = 0;
      for (std::int32_t k = 0; k < count; ++k) {
        auto& [sub, list] = parts[static_cast<std::size_t>(k)];
        const std::int32_t size = sub.nvtxs;
        if (size == 1) positions[list[0]] = at;  // nothing to order
        else tasks.push_back({std::move(sub), std::move(list), at, rng::derive(options.seed, static_cast<std::uint64_t>(k))});
        at += size;
      }
    }
  }

  std::vector<Status> results(tasks.size());
  std::span<std::int32_t> pos(positions);
  // results has its final size beforehand, and each task writes its own slot and its own vertices'
  // positions.
  tbb::parallel_for(std::size_t{0}, tasks.size(), [&](std::size_t i) {
    Task& t = tasks[i];
    results[i] = dissect(std::move(t.graph), std::move(t.vmap), t.first, t.seed, options, pos);
  });
  // Scanning in task order reports the failing component with the lowest index, not the one that
  // failed first in time.
  for (auto& r : results)
    if (!r.ok()) return quellon::fail(std::move(r).error());

  // Inverts positions. If n vertices pass both the range and the duplicate test, each slot of perm
  // is filled exactly once.
  Permutation perm(static_cast<std::size_t>(n), -1);
  for (std::int32_t v = 0; v < n; ++v) {
    const std::int32_t p = positions[v];
    if (p < 0 || p >= n) return quellon::fail(OrderingError::internal("metis nd produced invalid permutation"));
    if (perm[p] >= 0) return quellon::fail(OrderingError::internal("metis nd produced duplicate position"));
    perm[p] = v;
  }
  return perm;
}

}  // namespace kestrix::node_nd
