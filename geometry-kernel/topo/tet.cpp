#include "geometry-kernel/topo/tet.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/topo/convention.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"

namespace tessark::tet {
namespace {

// Work items per task of the parallel loops, and occurrences per numbering block.
constexpr std::size_t GRAIN = std::size_t{1} << 13;
constexpr std::size_t BLOCK = std::size_t{1} << 16;

template <class F>
void parallel_ranges(std::size_t n, std::size_t grain, F&& f) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
}

// Counting sort of n items into `rows` rows (row_of(i) < rows); the order within a
// row depends on the schedule, so callers sort every row afterwards.
template <class Entry, class RowOf, class Make>
void bucket_by_row(std::size_t rows, std::size_t n, RowOf row_of, Make make,
                   std::vector<std::uint64_t>& offsets, std::unique_ptr<Entry[]>& bucket) {
  std::vector<std::uint32_t> counts(rows, 0);
  parallel_ranges(n, GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      std::atomic_ref<std::uint32_t>(counts[row_of(i)]).fetch_add(1, std::memory_order_relaxed);
  });
  offsets.assign(rows + 1, 0);
  for (std::size_t r = 0; r < rows; ++r) offsets[r + 1] = offsets[r] + counts[r];
  counts = {};
  std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
  bucket = scratch_array<Entry>(n);
  parallel_ranges(n, GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint64_t pos =
          std::atomic_ref<std::uint64_t>(cursor[row_of(i)]).fetch_add(1, std::memory_order_relaxed);
      bucket[pos] = make(i);
    }
  });
}

// Runs `f(row_begin, row_end)` over the rows of a bucket in parallel.
template <class F>
void for_rows(const std::vector<std::uint64_t>& offsets, F&& f) {
  const std::size_t rows = offsets.size() - 1;
  parallel_ranges(rows, 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) f(offsets[r], offsets[r + 1]);
  });
}

// Numbers the first occurrences in occurrence order. `allocate(count)` is called
// once with the count of numbers; then `first_number(occ, number)` for each first
// occurrence, which must leave rep(occ) = number; afterwards every other occurrence,
// whose rep points at its first occurrence, takes that number.
template <class Rep, class Allocate, class OnFirst>
void number_first_occurrences(std::size_t n_occ, const std::uint8_t* is_first, Rep rep,
                              Allocate allocate, OnFirst first_number) {
  const std::size_t blocks = (n_occ + BLOCK - 1) / BLOCK;
  std::vector<std::uint64_t> base(blocks + 1, 0);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t k) {
    const std::size_t b = k * BLOCK, e = std::min(n_occ, b + BLOCK);
    std::uint64_t c = 0;
    for (std::size_t i = b; i < e; ++i) c += is_first[i];
    base[k + 1] = c;
  });
  for (std::size_t k = 0; k < blocks; ++k) base[k + 1] += base[k];
  if (base[blocks] > static_cast<tessark::Index>(NONE)) quellon::internal_error("topology: more than 2^32 - 1 edges or faces");
  allocate(base[blocks]);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t k) {
    const std::size_t b = k * BLOCK, e = std::min(n_occ, b + BLOCK);
    auto number = static_cast<std::uint32_t>(base[k]);
    for (std::size_t i = b; i < e; ++i)
      if (is_first[i]) first_number(i, number++);
  });
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t k) {
    const std::size_t b = k * BLOCK, e = std::min(n_occ, b + BLOCK);
    for (std::size_t i = b; i < e; ++i)
      if (!is_first[i]) rep(i) = rep(rep(i));
  });
}

bool has_repeated_vertex(const std::array<std::uint64_t, 4>& g) {
  return g[0] == g[1] || g[0] == g[2] || g[0] == g[3] || g[1] == g[2] || g[1] == g[3] ||
         g[2] == g[3];
}

// Vertex numbers are checked before narrowing: one of 2^32 or more would otherwise
// alias a small vertex number and silently join unrelated tetrahedra.
void check_input(std::size_t n_nodes, std::span<const std::array<std::uint64_t, 4>> tets) {
  const std::uint64_t limit = std::min<std::uint64_t>(n_nodes, std::uint64_t{static_cast<tessark::Index>(NONE)} + 1);
  std::atomic<bool> repeated{false}, out_of_range{false};
  parallel_ranges(tets.size(), GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const auto& g = tets[t];
      if (has_repeated_vertex(g)) repeated.store(true, std::memory_order_relaxed);
      for (std::uint64_t v : g)
        if (v >= limit) out_of_range.store(true, std::memory_order_relaxed);
    }
  });
  if (repeated) quellon::internal_error("a permutation of three distinct vertices");
  if (out_of_range) {
    for (std::size_t t = 0; t < tets.size(); ++t)
      for (std::uint64_t v : tets[t])
        if (v >= limit)
          quellon::internal_error(fmt::format(
              "index out of range: vertex {} of tetrahedron {} with {} nodes", v, t, n_nodes));
  }
}

template <class Index>
void build_edges(BasicTetTopology<Index>& topo) {
  const std::size_t n_occ = topo.tets.size() * 6;
  auto ends = [&](std::size_t occ) {
    const auto& g = topo.tets[occ / 6];
    const auto& le = TET_EDGES[occ % 6];
    const std::uint32_t a = g[le[0]], b = g[le[1]];
    return std::array<std::uint32_t, 2>{std::min(a, b), std::max(a, b)};
  };
  // Row = low vertex; entry = high << 32 | occurrence, so sorting a row groups equal
  // edges with their first occurrence in front.
  std::vector<std::uint64_t> offsets;
  std::unique_ptr<std::uint64_t[]> bucket;
  bucket_by_row(
      topo.n_nodes, n_occ, [&](std::size_t occ) { return ends(occ)[0]; },
      [&](std::size_t occ) { return (std::uint64_t{ends(occ)[1]} << 32) | occ; }, offsets, bucket);

  auto is_first = scratch_array<std::uint8_t>(n_occ);
  auto rep = [&](std::size_t occ) -> Index& { return topo.tet_edges[occ / 6][occ % 6]; };
  for_rows(offsets, [&](std::uint64_t b, std::uint64_t e) {
    std::sort(bucket.get() + b, bucket.get() + e);
    for (std::uint64_t i = b; i < e;) {
      const std::uint64_t high = bucket[i] >> 32;
      const auto first = static_cast<std::uint32_t>(bucket[i]);
      std::uint64_t j = i;
      for (; j < e && (bucket[j] >> 32) == high; ++j) {
        const auto occ = static_cast<std::uint32_t>(bucket[j]);
        rep(occ) = first;
        is_first[occ] = occ == first;
      }
      i = j;
    }
  });
  bucket.reset();
  offsets = {};

  number_first_occurrences(
      n_occ, is_first.get(), rep, [&](std::size_t count) { resize_large(topo.edges, count); },
      [&](std::size_t occ, std::uint32_t number) {
        const auto e = ends(occ);
        topo.edges[number] = {e[0], e[1]};
        rep(occ) = number;
      });
}

struct FaceEntry {
  std::uint32_t s1, s2, occ;
  bool operator<(const FaceEntry& o) const {
    if (s1 != o.s1) return s1 < o.s1;
    if (s2 != o.s2) return s2 < o.s2;
    return occ < o.occ;
  }
};

// Local vertices of a face occurrence ordered by their global numbers.
inline std::array<std::uint8_t, 3> sorted_local(const std::array<std::uint32_t, 4>& g, std::size_t j) {
  auto l = TET_FACES[j];
  if (g[l[0]] > g[l[1]]) std::swap(l[0], l[1]);
  if (g[l[1]] > g[l[2]]) std::swap(l[1], l[2]);
  if (g[l[0]] > g[l[1]]) std::swap(l[0], l[1]);
  return l;
}

template <class Index>
void build_faces(BasicTetTopology<Index>& topo) {
  const std::size_t n_occ = topo.tets.size() * 4;
  std::vector<std::uint64_t> offsets;
  std::unique_ptr<FaceEntry[]> bucket;
  bucket_by_row(
      topo.n_nodes, n_occ,
      [&](std::size_t occ) {
        // The face's lowest vertex: the lowest of the tetrahedron's other three.
        const auto& g = topo.tets[occ / 4];
        const std::size_t opposite = occ % 4;  // face j lies opposite local vertex j
        std::uint32_t low = NONE;
        for (std::size_t k = 0; k < 4; ++k)
          if (k != opposite && g[k] < low) low = g[k];
        return low;
      },
      [&](std::size_t occ) {
        const auto& g = topo.tets[occ / 4];
        const auto l = sorted_local(g, occ % 4);
        return FaceEntry{g[l[1]], g[l[2]], static_cast<std::uint32_t>(occ)};
      },
      offsets, bucket);

  // rep of a first occurrence: its second occurrence, or itself when alone.
  auto is_first = scratch_array<std::uint8_t>(n_occ);
  auto rep = [&](std::size_t occ) -> Index& { return topo.tet_faces[occ / 4][occ % 4]; };
  for_rows(offsets, [&](std::uint64_t b, std::uint64_t e) {
    std::sort(bucket.get() + b, bucket.get() + e);
    for (std::uint64_t i = b; i < e;) {
      const std::uint32_t first = bucket[i].occ;
      is_first[first] = 1;
      std::uint64_t j = i + 1;
      for (; j < e && bucket[j].s1 == bucket[i].s1 && bucket[j].s2 == bucket[i].s2; ++j) {
        rep(bucket[j].occ) = first;
        is_first[bucket[j].occ] = 0;
      }
      rep(first) = j - i >= 2 ? bucket[i + 1].occ : first;
      i = j;
    }
  });
  bucket.reset();
  offsets = {};

  number_first_occurrences(
      n_occ, is_first.get(), rep,
      [&](std::size_t count) {
        resize_large(topo.faces, count);
        resize_large(topo.face_edges, count);
        resize_large(topo.face_tets, count);
      },
      [&](std::size_t occ, std::uint32_t number) {
        const std::size_t t = occ / 4;
        const auto& g = topo.tets[t];
        const auto l = sorted_local(g, occ % 4);
        topo.faces[number] = {Index(g[l[0]]), Index(g[l[1]]), Index(g[l[2]])};
        const auto& te = topo.tet_edges[t];
        topo.face_edges[number] = {te[LOCAL_EDGE_OF[l[0]][l[1]]], te[LOCAL_EDGE_OF[l[1]][l[2]]],
                                   te[LOCAL_EDGE_OF[l[0]][l[2]]]};
        const Index second = rep(occ);
        topo.face_tets[number] = {Index(t), second != occ ? Index(second / 4) : ~Index{0}};
        rep(occ) = number;
      });
}

void build_vertex_rows(TetTopology& topo) {
  std::vector<std::array<std::uint32_t, 2>> pairs;
  pairs.reserve(topo.edges.size() * 2);
  for (std::size_t e = 0; e < topo.edges.size(); ++e) {
    pairs.push_back({topo.edges[e][0], static_cast<std::uint32_t>(e)});
    pairs.push_back({topo.edges[e][1], static_cast<std::uint32_t>(e)});
  }
  topo.vertex_edges = Csr::from_pairs(topo.n_nodes, pairs);
  pairs.clear();
  pairs.reserve(topo.tets.size() * 4);
  for (std::size_t t = 0; t < topo.tets.size(); ++t)
    for (std::uint32_t g : topo.tets[t]) pairs.push_back({g, static_cast<std::uint32_t>(t)});
  topo.vertex_tets = Csr::from_pairs(topo.n_nodes, pairs);
}

}  // namespace

namespace {

// Narrows the tetrahedra, checks them and allocates the per-tetrahedron tables.
template <class Index>
BasicTetTopology<Index> start_topology(std::size_t n_nodes,
                                       std::span<const std::array<std::uint64_t, 4>> tets) {
  quellon::pool::ensure_started();
  BasicTetTopology<Index> topo;
  topo.n_nodes = n_nodes;
  const std::size_t n = tets.size();
  // Every local edge occurrence needs a 32-bit number during the build.
  if (n > std::numeric_limits<std::uint32_t>::max() / 6)
    quellon::internal_error(fmt::format("topology: {} tetrahedra exceed the 32-bit tables", n));
  check_input(n_nodes, tets);
  resize_large(topo.tets, n);
  resize_large(topo.tet_edges, n);
  resize_large(topo.tet_faces, n);
  parallel_ranges(n, GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      for (int k = 0; k < 4; ++k) topo.tets[t][k] = static_cast<std::uint32_t>(tets[t][k]);
  });
  return topo;
}

}  // namespace

TetTopology build_topology(std::size_t n_nodes, std::span<const std::array<std::uint64_t, 4>> tets) {
  TetTopology topo = start_topology<std::uint32_t>(n_nodes, tets);
  const std::size_t n = topo.tets.size();
  resize_large(topo.tet_edge_signs, n);
  resize_large(topo.tet_face_signs, n);
  resize_large(topo.tet_face_perms, n);
  parallel_ranges(n, GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      const auto& g = topo.tets[t];
      for (int k = 0; k < 6; ++k)
        topo.tet_edge_signs[t][k] = convention::edge_sign(g[TET_EDGES[k][0]], g[TET_EDGES[k][1]]);
      for (int j = 0; j < 4; ++j) {
        const auto& f = TET_FACES[j];
        const std::uint32_t a = g[f[0]], b2 = g[f[1]], c = g[f[2]];
        topo.tet_face_signs[t][j] = convention::face_parity(a, b2, c);
        topo.tet_face_perms[t][j] = convention::perm_code(a, b2, c);
      }
    }
  });
  build_edges(topo);
  build_faces(topo);
  build_vertex_rows(topo);
  return topo;
}

BasicTetTopology<std::uint64_t> build_wide_topology(
    std::size_t n_nodes, std::span<const std::array<std::uint64_t, 4>> tets) {
  auto topo = start_topology<std::uint64_t>(n_nodes, tets);
  build_edges(topo);
  build_faces(topo);
  topo.tets = {};
  return topo;
}

template <class Index>
std::uint64_t surplus_face_incidences(const BasicTetTopology<Index>& topo) {
  std::vector<std::uint8_t> count(topo.faces.size(), 0);
  for (const auto& tf : topo.tet_faces)
    for (std::uint32_t f : tf)
      if (count[f] < 255) ++count[f];
  std::uint64_t surplus = 0;
  for (std::uint8_t c : count)
    if (c > 2) surplus += c - 2;
  return surplus;
}

template std::uint64_t surplus_face_incidences(const BasicTetTopology<std::uint32_t>&);
template std::uint64_t surplus_face_incidences(const BasicTetTopology<std::uint64_t>&);

}  // namespace tessark::tet
