#include "geometry-kernel/topo/tet.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/topo/bucket_sort.hpp"
#include "geometry-kernel/topo/convention.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"

namespace tessark::tet {
namespace {

// Work items per task of the parallel loops over tetrahedra.
constexpr std::size_t GRAIN = std::size_t{1} << 13;

template <class F>
void parallel_ranges(std::size_t n, std::size_t grain, F&& f) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
  quellon::cancel::check_loop();
}

// Runs f(row, first, last) over the nonempty rows of grouped items, in parallel.
template <class Item, class F>
void for_rows(const Buckets<Item>& b, F&& f) {
  const std::size_t rows = b.offsets.size() - 1;
  parallel_ranges(rows, 1024, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r)
      if (b.offsets[r + 1] > b.offsets[r]) f(r, b.items + b.offsets[r], b.items + b.offsets[r + 1]);
  });
}

// Sorts a row in place by a strict order on its items (no two items compare equal,
// since each carries its own occurrence).
template <class T, class Less>
void sort_row(T* b, T* e, Less less) {
  if (e - b > 32) {
    std::sort(b, e, less);
    return;
  }
  for (T* i = b + 1; i < e; ++i) {
    const T x = *i;
    T* j = i;
    for (; j > b && less(x, j[-1]); --j) *j = j[-1];
    *j = x;
  }
}

// Numbers occurrences' groups in order of their first occurrence: every group marks
// its first occurrence in a bit set, and a group's number is the count of marks
// before its own.
class FirstOccurrences {
 public:
  explicit FirstOccurrences(std::size_t n_occ) : bits_((n_occ + 63) / 64) {}

  void mark(std::uint64_t occ) {
    std::atomic_ref<std::uint64_t>(bits_[occ >> 6]).fetch_or(std::uint64_t{1} << (occ & 63),
                                                              std::memory_order_relaxed);
  }
  // Counts the marks; returns the number of groups.
  std::uint64_t rank() {
    rank_.resize(bits_.size() + 1);
    std::uint64_t sum = 0;
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      rank_[w] = sum;
      sum += static_cast<std::uint64_t>(std::popcount(bits_[w]));
    }
    rank_[bits_.size()] = sum;
    return sum;
  }
  bool is_first(std::uint64_t occ) const { return (bits_[occ >> 6] >> (occ & 63)) & 1; }
  // Number of the group whose first occurrence is `occ`.
  std::uint64_t number(std::uint64_t occ) const {
    const std::uint64_t below = bits_[occ >> 6] & ((std::uint64_t{1} << (occ & 63)) - 1);
    return rank_[occ >> 6] + static_cast<std::uint64_t>(std::popcount(below));
  }

 private:
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> rank_;
};

bool has_repeated_vertex(const std::array<std::uint64_t, 4>& g) {
  return g[0] == g[1] || g[0] == g[2] || g[0] == g[3] || g[1] == g[2] || g[1] == g[3] ||
         g[2] == g[3];
}

// Vertex numbers are checked before narrowing: one of 2^32 or more would otherwise
// alias a small vertex number and silently join unrelated tetrahedra.
void check_input(std::size_t n_nodes, std::span<const std::array<std::uint64_t, 4>> tets) {
  const std::uint64_t limit = std::min<std::uint64_t>(n_nodes, std::uint64_t{1} << 32);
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

// Local vertices of the face opposite local vertex j, ordered by their global numbers.
inline std::array<std::uint8_t, 3> sorted_local(const std::array<std::uint32_t, 4>& g, std::size_t j) {
  auto l = TET_FACES[j];
  if (g[l[0]] > g[l[1]]) std::swap(l[0], l[1]);
  if (g[l[1]] > g[l[2]]) std::swap(l[1], l[2]);
  if (g[l[0]] > g[l[1]]) std::swap(l[0], l[1]);
  return l;
}

// Edges: occurrence t * 6 + k is local edge k of tetrahedron t. Grouped by the low
// vertex, each row then sorted by (high, occurrence); the first occurrence of an edge
// decides its number. Returns the grouping's memory for the faces to reuse.
template <class Index>
BucketMemory build_edges(BasicTetTopology<Index>& topo) {
  const auto& tets = topo.tets;
  const std::size_t n_occ = tets.size() * 6;
  auto ends = [&](std::size_t occ) {
    const auto& g = tets[occ / 6];
    const auto& le = TET_EDGES[occ % 6];
    const std::uint32_t a = g[le[0]], b = g[le[1]];
    return std::array<std::uint32_t, 2>{std::min(a, b), std::max(a, b)};
  };
  FirstOccurrences first(n_occ);
  // Item: high << 32 | occurrence; a row sorted by value groups one edge's occurrences.
  auto rows = bucket_sort<std::uint64_t>(
      n_occ, topo.n_nodes, [&](std::size_t occ) { return ends(occ)[0]; },
      [&](std::size_t occ) { return (std::uint64_t{ends(occ)[1]} << 32) | occ; },
      [&](std::size_t, std::uint64_t* b, std::uint64_t* e) {
        sort_row(b, e, std::less<>{});
        for (std::uint64_t* i = b; i < e; ++i)
          if (i == b || (*i >> 32) != (i[-1] >> 32)) first.mark(static_cast<std::uint32_t>(*i));
      });
  const std::uint64_t n_edges = first.rank();
  if (n_edges > std::numeric_limits<std::uint32_t>::max())
    quellon::internal_error("topology: more than 2^32 - 1 edges");
  for_rows(rows, [&](std::size_t, const std::uint64_t* b, const std::uint64_t* e) {
    for (const std::uint64_t* i = b; i < e;) {
      const std::uint64_t high = *i >> 32;
      const Index number = static_cast<Index>(first.number(static_cast<std::uint32_t>(*i)));
      for (; i < e && (*i >> 32) == high; ++i) {
        const auto occ = static_cast<std::uint32_t>(*i);
        topo.tet_edges[occ / 6][occ % 6] = number;
      }
    }
  });
  // Edges in number order: their first occurrences come in tetrahedron order, so this
  // pass writes the edge list front to back.
  resize_large(topo.edges, n_edges);
  parallel_ranges(tets.size(), GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      for (std::size_t k = 0; k < 6; ++k)
        if (first.is_first(t * 6 + k)) {
          const auto ab = ends(t * 6 + k);
          topo.edges[topo.tet_edges[t][k]] = {static_cast<Index>(ab[0]), static_cast<Index>(ab[1])};
        }
  });
  return std::move(rows.memory);
}

// One face occurrence while faces are grouped: its two larger vertices (the smallest
// is its row) and the occurrence.
struct FaceItem {
  std::uint32_t s1, s2, occ;
};

// Faces: occurrence t * 4 + j is the face opposite local vertex j of tetrahedron t.
// Grouped by the lowest vertex, each row sorted by the other two; the first two
// occurrences give the face's tetrahedra, and each row of groups is the row of the
// face lookup.
template <class Index>
void build_faces(BasicTetTopology<Index>& topo, TopologyExtras* extras, BucketMemory reuse) {
  const auto& tets = topo.tets;
  const std::size_t n_occ = tets.size() * 4;
  FirstOccurrences first(n_occ);
  auto same = [](const FaceItem& x, const FaceItem& y) { return x.s1 == y.s1 && x.s2 == y.s2; };
  // Faces per row, for the lookup's row offsets.
  std::vector<std::uint32_t> faces_in_row(extras ? topo.n_nodes : 0, 0);
  auto rows = bucket_sort<FaceItem>(
      n_occ, topo.n_nodes,
      [&](std::size_t occ) {
        const auto& g = tets[occ / 4];
        const std::size_t opposite = occ % 4;
        std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
        for (std::size_t k = 0; k < 4; ++k)
          if (k != opposite && g[k] < low) low = g[k];
        return low;
      },
      [&](std::size_t occ) {
        const auto& g = tets[occ / 4];
        const auto l = sorted_local(g, occ % 4);
        return FaceItem{g[l[1]], g[l[2]], static_cast<std::uint32_t>(occ)};
      },
      [&](std::size_t row, FaceItem* b, FaceItem* e) {
        sort_row(b, e, [](const FaceItem& x, const FaceItem& y) {
          const std::uint64_t kx = (std::uint64_t{x.s1} << 32) | x.s2, ky = (std::uint64_t{y.s1} << 32) | y.s2;
          return kx != ky ? kx < ky : x.occ < y.occ;
        });
        std::uint32_t groups = 0;
        for (FaceItem* i = b; i < e; ++i)
          if (i == b || !same(*i, i[-1])) {
            first.mark(i->occ);
            ++groups;
          }
        if (extras) faces_in_row[row] = groups;
      },
      std::move(reuse));
  const std::uint64_t n_faces = first.rank();
  if (n_faces > std::numeric_limits<std::uint32_t>::max())
    quellon::internal_error("topology: more than 2^32 - 1 faces");
  resize_large(topo.face_tets, n_faces);

  std::vector<std::uint64_t> lookup_offsets;
  std::vector<TriangleLookup::Entry> lookup_entries;
  if (extras) {
    lookup_offsets.resize(topo.n_nodes + 1);
    lookup_offsets[0] = 0;
    for (std::size_t v = 0; v < topo.n_nodes; ++v) lookup_offsets[v + 1] = lookup_offsets[v] + faces_in_row[v];
    faces_in_row = {};
    resize_large(lookup_entries, n_faces);
  }
  std::atomic<std::uint64_t> surplus{0};
  for_rows(rows, [&](std::size_t low, const FaceItem* b, const FaceItem* e) {
    std::uint64_t row_surplus = 0;
    std::uint64_t at = extras ? lookup_offsets[low] : 0;
    for (const FaceItem* i = b; i < e;) {
      const FaceItem* j = i + 1;
      while (j < e && same(*j, *i)) ++j;
      const std::uint32_t occ = i->occ;
      const std::size_t t = occ / 4;
      const Index number = static_cast<Index>(first.number(occ));
      topo.face_tets[number] = {static_cast<Index>(t), j - i >= 2 ? static_cast<Index>(i[1].occ / 4) : Index(NONE)};
      // Incidences are counted up to 255 per face, as 8-bit saturating counters would.
      const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(j - i), 255);
      if (count > 2) row_surplus += count - 2;
      if (extras) lookup_entries[at++] = {(std::uint64_t{i->s1} << 32) | i->s2, number};
      for (; i < j; ++i) topo.tet_faces[i->occ / 4][i->occ % 4] = number;
    }
    if (row_surplus) surplus.fetch_add(row_surplus, std::memory_order_relaxed);
  });
  rows = {};
  // Faces and their edges in number order, front to back as for the edges.
  resize_large(topo.faces, n_faces);
  resize_large(topo.face_edges, n_faces);
  parallel_ranges(tets.size(), GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      for (std::size_t j = 0; j < 4; ++j)
        if (first.is_first(t * 4 + j)) {
          const auto& g = tets[t];
          const auto l = sorted_local(g, j);
          const auto& te = topo.tet_edges[t];
          const Index number = topo.tet_faces[t][j];
          topo.faces[number] = {static_cast<Index>(g[l[0]]), static_cast<Index>(g[l[1]]), static_cast<Index>(g[l[2]])};
          topo.face_edges[number] = {te[LOCAL_EDGE_OF[l[0]][l[1]]], te[LOCAL_EDGE_OF[l[1]][l[2]]],
                                     te[LOCAL_EDGE_OF[l[0]][l[2]]]};
        }
  });
  if (extras) {
    extras->face_lookup = TriangleLookup(std::move(lookup_offsets), std::move(lookup_entries));
    extras->surplus_incidences = surplus.load();
  }
}

// vertex_edges and vertex_tets: rows of 32-bit values, each in ascending order.
void build_vertex_rows(TetTopology& topo) {
  auto to_csr = [&](Buckets<std::uint32_t> b, std::size_t n) {
    Csr csr;
    csr.offsets.resize(b.offsets.size());
    for (std::size_t r = 0; r < b.offsets.size(); ++r) csr.offsets[r] = static_cast<std::uint32_t>(b.offsets[r]);
    csr.items.assign(b.items, b.items + n);
    return csr;
  };
  auto none = [](std::size_t, std::uint32_t*, std::uint32_t*) {};
  const std::size_t ne = topo.edges.size() * 2;
  topo.vertex_edges = to_csr(bucket_sort<std::uint32_t>(
                                 ne, topo.n_nodes, [&](std::size_t i) { return topo.edges[i / 2][i % 2]; },
                                 [](std::size_t i) { return static_cast<std::uint32_t>(i / 2); }, none),
                             ne);
  const std::size_t nt = topo.tets.size() * 4;
  topo.vertex_tets = to_csr(bucket_sort<std::uint32_t>(
                                nt, topo.n_nodes, [&](std::size_t i) { return topo.tets[i / 4][i % 4]; },
                                [](std::size_t i) { return static_cast<std::uint32_t>(i / 4); }, none),
                            nt);
}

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

TetTopology build_topology(std::size_t n_nodes, std::span<const std::array<std::uint64_t, 4>> tets,
                           TopologyExtras* extras) {
  TetTopology topo = start_topology<Index>(n_nodes, tets);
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
  build_faces(topo, extras, build_edges(topo));
  build_vertex_rows(topo);
  return topo;
}

BasicTetTopology<std::uint64_t> build_wide_topology(std::size_t n_nodes,
                                                    std::span<const std::array<std::uint64_t, 4>> tets,
                                                    TopologyExtras* extras) {
  auto topo = start_topology<std::uint64_t>(n_nodes, tets);
  build_faces(topo, extras, build_edges(topo));
  topo.tets = {};
  return topo;
}

template <class Index>
std::uint64_t surplus_face_incidences(const BasicTetTopology<Index>& topo) {
  std::vector<std::uint8_t> count(topo.faces.size(), 0);
  for (const auto& tf : topo.tet_faces)
    for (auto f : tf)
      if (count[f] < 255) ++count[f];
  std::uint64_t surplus = 0;
  for (std::uint8_t c : count)
    if (c > 2) surplus += c - 2;
  return surplus;
}

template std::uint64_t surplus_face_incidences(const BasicTetTopology<std::uint32_t>&);
template std::uint64_t surplus_face_incidences(const BasicTetTopology<std::uint64_t>&);

}  // namespace tessark::tet
