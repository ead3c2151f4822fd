/*
 * Builds a sparse matrix G whose columns are gradient fields written in the free DOFs, and removes
 * their span from a vector. gradient_columns picks the nodes and edges that yield a column and
 * fills G row by row. gradient_space turns that into the Gram matrix G^T M G and factors it once.
 * project then reuses the factor for each vector, so a GradientSpace has to come from
 * gradient_space before project can work.
 */
#include "fd/eigenmode_gradients.hpp"

#include <algorithm>
#include <numeric>

#include "fd/basis.hpp"
#include "fd/simulation.hpp"

namespace quellon::fd::eigenmode {
namespace {

using C = std::complex<double>;

constexpr std::int64_t kNoColumn = -1;

// Union-find lookup that halves the path as it climbs, so later lookups are shorter. It writes to
// `parent` even though it only answers a query.
std::size_t part_root(std::vector<std::size_t>& parent, std::size_t a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

// Slot 0 is filled before slot 1, so a row with column[0] == -1 is empty; gradient_space relies on
// this to skip rows. A third entry would overwrite slot 1, but a first-function row gets at most
// its two end nodes and a second-function row one bubble.
void add_entry(GradientColumns& g, std::int64_t row, std::int64_t column, double value) {
  if (row < 0 || column < 0) return;
  auto& cols = g.column[static_cast<std::size_t>(row)];
  auto& vals = g.value[static_cast<std::size_t>(row)];
  const std::size_t slot = cols[0] == kNoColumn ? 0 : 1;
  cols[slot] = column;
  vals[slot] = value;
}

}  // namespace

GradientColumns gradient_columns(const ProblemFD& problem, std::span<const std::int64_t> free_map,
                                 std::size_t n_free, std::span<const Index> grounded_faces) {
  const TetMesh& mesh = problem.mesh;
  const Basis& basis = problem.dofs;
  const std::size_t n_nodes = mesh.nodes.size(), n_edges = mesh.edges.size();
  // Gives -1 both for a constrained DOF and for an edge without an i-th function, so a basis with
  // one function per edge simply yields no bubble columns.
  const auto free_of = [&](std::size_t e, std::size_t i) -> std::int64_t {
    const auto dofs = basis.edge_dofs_of(e);
    return i < dofs.size() ? free_map[dofs[i]] : kNoColumn;
  };

  // A node carries a gradient when every edge at it is free (a node on a conductor
  // has a constrained edge), it lies on no grounded face and it has an edge at all.
  std::vector<std::uint8_t> has_edge(n_nodes, 0), grounded(n_nodes, 0), bubble_off(n_edges, 0);
  for (const Index f : grounded_faces) {
    for (const Index v : mesh.tris.at(f)) grounded[v] = 1;
    for (const Index e : mesh.tri_edges.at(f)) bubble_off[e] = 1;
  }
  std::vector<std::size_t> parent(n_nodes);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (std::size_t e = 0; e < n_edges; ++e) {
    const auto [a, b] = mesh.edges[e];
    has_edge[a] = has_edge[b] = 1;
    if (free_of(e, 0) < 0) grounded[a] = grounded[b] = 1;
    const std::size_t ra = part_root(parent, a), rb = part_root(parent, b);
    // The smaller root wins, so a part's root is its lowest node: joining roots 5 and 2 sets
    // parent[5] = 2.
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  }
  // A part without a grounded node loses its first node.
  std::vector<std::uint8_t> part_grounded(n_nodes, 0), part_dropped(n_nodes, 0);
  // Needs the finished unions above, since a root found earlier could still be merged into
  // another.
  for (std::size_t v = 0; v < n_nodes; ++v)
    if (grounded[v]) part_grounded[part_root(parent, v)] = 1;

  GradientColumns g;
  g.column.assign(n_free, {kNoColumn, kNoColumn});
  g.value.assign(n_free, {0.0, 0.0});
  std::vector<std::int64_t> node_column(n_nodes, kNoColumn);
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (!has_edge[v] || grounded[v]) continue;
    const std::size_t root = part_root(parent, v);
    // Keeping every node of an ungrounded part would make its columns sum to zero and G^T M G
    // singular. Four such nodes therefore give three columns.
    if (!part_grounded[root] && !part_dropped[root]) {
      part_dropped[root] = 1;
      continue;
    }
    node_column[v] = static_cast<std::int64_t>(g.n_columns++);
  }
  // grad l_v = sum over its edges (lo, hi) of +-W / length, W = length (l_lo grad l_hi -
  // l_hi grad l_lo) the edge's first function: + at the edge's high end.
  for (std::size_t e = 0; e < n_edges; ++e) {
    // An edge of length 0.5 whose low and high nodes have columns 3 and 7 stores columns {7, 3}
    // with values {2, -2}. If the low node has no column, only {7, -1} remains.
    const auto [lo, hi] = mesh.edges[e];
    const double inv = 1.0 / mesh.edge_lengths[e];
    const std::int64_t row = free_of(e, 0);
    add_entry(g, row, node_column[hi], inv);
    add_entry(g, row, node_column[lo], -inv);
  }
  // The second function of an order-2 edge is length grad(l_lo l_hi) itself.
  for (std::size_t e = 0; e < n_edges; ++e) {
    const std::int64_t row = free_of(e, 1);
    // Skipping before the counter advances avoids a column without entries, which would leave a
    // zero row in the Gram matrix.
    if (row < 0 || bubble_off[e]) continue;
    add_entry(g, row, static_cast<std::int64_t>(g.n_columns++), 1.0 / mesh.edge_lengths[e]);
  }
  return g;
}

// Forms c = G^T mz without conjugation, matching the bilinear form, solves for y and subtracts G
// y. Only z changes, so mz no longer equals M z afterwards.
Status GradientSpace::project(std::span<C> z, std::span<const C> mz) const {
  std::vector<C> c(g.n_columns, C{});
  for (std::size_t i = 0; i < g.column.size(); ++i)
    for (int s = 0; s < 2; ++s)
      if (g.column[i][s] >= 0) c[static_cast<std::size_t>(g.column[i][s])] += g.value[i][s] * mz[i];
  auto y = gram.solve(c);
  if (!y) return fail(Error::runtime(y.error()));
  for (std::size_t i = 0; i < g.column.size(); ++i)
    for (int s = 0; s < 2; ++s)
      if (g.column[i][s] >= 0) z[i] -= g.value[i][s] * (*y)[static_cast<std::size_t>(g.column[i][s])];
  return {};
}

Result<std::optional<GradientSpace>> gradient_space(const ProblemFD& problem, std::span<const std::int64_t> free_map,
                                                    std::span<const Index> grounded_faces,
                                                    const RowCompressed& pattern, std::span<const C> mass,
                                                    const std::stop_token& stop) {
  GradientSpace space;
  space.g = gradient_columns(problem, free_map, pattern.n, grounded_faces);
  if (space.g.n_columns == 0) return std::optional<GradientSpace>{};
  const GradientColumns& g = space.g;
  // G^T M G, lower triangle, from the mass's entries between gradient rows.
  std::vector<std::size_t> rows, cols;
  std::vector<C> values;
  for (std::size_t r = 0; r < pattern.n; ++r) {
    if (r % 65536 == 0 && stop.stop_requested()) return fail(Error::runtime("eigenmode: stopped on request"));
    if (g.column[r][0] < 0) continue;
    for (std::size_t k = pattern.row_ptr[r]; k < pattern.row_ptr[r + 1]; ++k) {
      const std::size_t c = pattern.cols[k];
      if (g.column[c][0] < 0) continue;
      for (int s = 0; s < 2; ++s) {
        const std::int64_t a = g.column[r][s];
        if (a < 0) continue;
        for (int t = 0; t < 2; ++t) {
          const std::int64_t b = g.column[c][t];
          // Keeps the lower triangle only. The same (a, b) is pushed once per contributing mass
          // entry, and the Gram entry is the sum of those repeats.
          if (b < 0 || b > a) continue;
          rows.push_back(static_cast<std::size_t>(a));
          cols.push_back(static_cast<std::size_t>(b));
          values.push_back(g.value[r][s] * mass[k] * g.value[c][t]);
        }
      }
    }
  }
  space.gram.set_stop(stop);
  if (auto f = space.gram.factorize(g.n_columns, rows, cols, values); !f) return fail(solver_failure(f.error()));
  return std::optional<GradientSpace>(std::move(space));
}

}  // namespace quellon::fd::eigenmode
