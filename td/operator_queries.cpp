// Queries on a built operator: field energy, the operator as a sparse matrix (with the
// matched ports' modal corrections), node positions and the nearest node's degree of
// freedom.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "common/internal_error.hpp"
#include "td/operator.hpp"
#include "td/port_match.hpp"
#include "td/vector_kernels.hpp"

namespace quellon::td {

double DgOperator::field_energy(std::span<const double> y) const {
  const std::size_t np = reference.np, n6 = 6 * np;
  if (y.size() < n6 * n_elem)
    internal_error(fmt::format("index out of range: the state has {} values, the field block {}", y.size(),
                               n6 * n_elem));
  const double* mass = reference.mass.data();
  auto element = [&](std::size_t e) {
    const double det = std::fabs(geometry[e].det_j);
    double w[6];
    for (int c = 0; c < 3; ++c) w[c] = 1.0 / inv_eps[e][c], w[3 + c] = 1.0 / inv_mu[e][c];
    const double* ye = y.data() + n6 * e;
    double s = 0.0;
    for (std::size_t j = 0; j < np; ++j)
      for (std::size_t k = 0; k < np; ++k) {
        const double q = det * mass[j * np + k];
        if (q == 0.0) continue;
        double t = 0.0;
        for (int c = 0; c < 6; ++c) t += w[c] * ye[6 * j + c] * ye[6 * k + c];
        s += q * t;
      }
    return s;
  };
  // A deterministic reduction: the same grouping of partial sums on every run.
  const double total = tbb::parallel_deterministic_reduce(
      tbb::blocked_range<std::size_t>(0, n_elem, 64), 0.0,
      [&](const tbb::blocked_range<std::size_t>& r, double acc) {
        for (std::size_t e = r.begin(); e < r.end(); ++e) acc += element(e);
        return acc;
      },
      [](double a, double b) { return a + b; });
  return 0.5 * total;
}

SparseRows DgOperator::state_space() const {
  const std::size_t np = reference.np, n6 = 6 * np, n = n_dof();
  const std::size_t pol_base = n6 * n_elem;
  // Per element: for each of its 6 Np rows, the (column, value) pairs in column order.
  using Row = std::vector<std::pair<std::int64_t, double>>;
  std::vector<std::vector<Row>> rows(n_elem);
  const std::size_t per_chunk = std::max<std::size_t>(n_elem / (4 * pool_threads()), 1);
  const std::size_t n_chunks = (n_elem + per_chunk - 1) / per_chunk;
  // Elements are probed a block of eight at a time, as the kernel computes them: one
  // probe column gives that column of the rows of every element of the block that
  // reads it.
  constexpr std::size_t GROUP = ElementBlocks::LANES;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_chunks), [&](const auto& r) {
    std::vector<double> probe(n, 0.0), col_out(GROUP * n6);
    ApplyScratch scratch = ApplyScratch::for_element(np, reference.nfp);
    const std::size_t e_begin = r.begin() * per_chunk, e_end = std::min<std::size_t>(n_elem, r.end() * per_chunk);
    for (std::size_t g0 = e_begin; g0 < e_end; g0 = (g0 / GROUP + 1) * GROUP) {
      const std::size_t g1 = std::min(e_end, (g0 / GROUP + 1) * GROUP);
      // The column's values in the rows of the block's elements that read element g.
      auto probe_column = [&](std::size_t col, Index g) {
        probe[col] = 1.0;
        kernel(*this, g0, g1, probe.data(), col_out.data(), scratch);
        probe[col] = 0.0;
        for (std::size_t f = g0; f < g1; ++f) {
          bool reads = f == g;
          for (unsigned face = 0; face < 4; ++face) reads = reads || faces[4 * f + face].face_neighbor == g;
          if (!reads) continue;
          const double* v = col_out.data() + n6 * (f - g0);
          for (std::size_t k = 0; k < n6; ++k)
            if (v[k] != 0.0) rows[f][k].emplace_back(static_cast<std::int64_t>(col), v[k]);
        }
      };
      // Every value of the block's elements; of a neighbour outside the block, the nodes
      // of the faces it shares with the block (no other value of it is read).
      std::vector<std::pair<Index, std::uint32_t>> coupled;  // (element, node)
      for (std::size_t f = g0; f < g1; ++f) {
        rows[f].assign(n6, {});
        for (std::uint32_t j = 0; j < np; ++j) coupled.emplace_back(f, j);
        for (unsigned face = 0; face < 4; ++face) {
          const ElementFace& rec = faces[4 * f + face];
          if (rec.face_neighbor != NONE && (rec.face_neighbor < g0 || rec.face_neighbor >= g1))
            for (std::uint32_t j : reference.face_nodes[rec.face_nbr_local])
              coupled.emplace_back(rec.face_neighbor, j);
        }
      }
      std::sort(coupled.begin(), coupled.end());
      coupled.erase(std::unique(coupled.begin(), coupled.end()), coupled.end());
      for (const auto& [g, j] : coupled)
        for (std::size_t c = 0; c < 6; ++c) probe_column(n6 * g + 6 * j + c, g);
      for (std::size_t f = g0; f < g1; ++f)
        if (const Index d = dispersive_index[f]; d != NONE)
          for (std::size_t c = 0; c < 3 * np; ++c) probe_column(pol_base + 3 * np * d + c, f);
    }
  });

  // The matched ports' modal corrections join the rows of their elements.
  const PortEntries ports_extra = port_correction_entries(*this);
  std::vector<std::uint8_t> touched(n_elem * n6, 0);
  for (std::size_t i = 0; i < ports_extra.rows.size(); ++i) {
    const Index r = ports_extra.rows[i];
    rows[r / n6][r % n6].emplace_back(static_cast<std::int64_t>(ports_extra.cols[i]), ports_extra.values[i]);
    touched[r] = 1;
  }
  for (std::size_t r = 0; r < touched.size(); ++r) {
    if (!touched[r]) continue;
    Row& row = rows[r / n6][r % n6];
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Row merged;
    for (const auto& [col, v] : row) {
      if (!merged.empty() && merged.back().first == col)
        merged.back().second += v;
      else
        merged.emplace_back(col, v);
    }
    std::erase_if(merged, [](const auto& entry) { return entry.second == 0.0; });
    row = std::move(merged);
  }

  SparseRows m;
  m.n = n;
  m.row_ptr.reserve(n + 1);
  m.row_ptr.push_back(0);
  for (const auto& element_rows : rows)
    for (const Row& row : element_rows) {
      for (const auto& [col, v] : row) {
        m.col_idx.push_back(col);
        m.values.push_back(v);
      }
      m.row_ptr.push_back(static_cast<std::int64_t>(m.col_idx.size()));
    }
  for (std::size_t d = 0; d < debye.size(); ++d) {
    const DebyeElement& rec = debye[d];
    for (std::size_t j = 0; j < np; ++j)
      for (std::size_t c = 0; c < 3; ++c) {
        m.col_idx.push_back(static_cast<std::int64_t>(n6 * rec.element + 6 * j + c));
        m.values.push_back(rec.drive);
        m.col_idx.push_back(static_cast<std::int64_t>(pol_base + 3 * np * d + 3 * j + c));
        m.values.push_back(rec.decay);
        m.row_ptr.push_back(static_cast<std::int64_t>(m.col_idx.size()));
      }
  }
  return m;
}

std::vector<Vec3> DgOperator::node_positions() const {
  const std::size_t np = reference.np;
  std::vector<Vec3> x(n_elem * np);
  for (std::size_t e = 0; e < n_elem; ++e)
    for (std::size_t j = 0; j < np; ++j) x[e * np + j] = geometry[e].map(&reference.nodes[3 * j]);
  return x;
}

std::vector<std::size_t> DgOperator::corner_node_list() const {
  const std::array<std::uint32_t, 4> corner = reference.corner_nodes();
  std::vector<std::size_t> nodes;
  nodes.reserve(4 * n_elem);
  for (std::size_t e = 0; e < n_elem; ++e)
    for (const std::uint32_t c : corner) nodes.push_back(e * reference.np + c);
  return nodes;
}

Index DgOperator::nearest_node_dof(const Vec3& point, unsigned field, unsigned component) const {
  const std::size_t np = reference.np;
  double best = std::numeric_limits<double>::max();
  Index best_e = 0, best_j = 0;
  for (std::size_t e = 0; e < n_elem; ++e)
    for (std::size_t j = 0; j < np; ++j) {
      const Vec3 x = geometry[e].map(&reference.nodes[3 * j]);
      const double d0 = x[0] - point[0], d1 = x[1] - point[1], d2 = x[2] - point[2];
      const double d = d0 * d0 + d1 * d1 + d2 * d2;
      if (d < best) {  // NaN never wins, ties keep the earlier node
        best = d;
        best_e = e;
        best_j = j;
      }
    }
  return 6 * np * best_e + 6 * best_j + 3 * field + component;
}

}  // namespace quellon::td
