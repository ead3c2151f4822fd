#pragma once
// The facet adjacency of an atlas face: every facet edge with the local facets that
// have it. Edges are numbered in the order they are first met (facets in local order,
// each with its edges (v0, v1), (v1, v2), (v2, v0)), and every facet keeps the numbers
// of its three edges, so growing a piece walks plain arrays in facet order instead of
// hashing a vertex pair per step (a hash table of a million edges misses the cache on
// almost every look-up).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/tet/surface/atlas/records.hpp"

namespace tessark::atlas {

class EdgeFacets {
 public:
  EdgeFacets() = default;
  // The edges of facets given by their vertex ids; at most 2^32 / 3 facets.
  explicit EdgeFacets(std::span<const std::array<std::uint32_t, 3>> facet_vertices);

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  // Edge e (in first-met order) and its facets, in local order (a facet that has the
  // edge twice is listed twice).
  const VertexPair& key(std::size_t e) const { return keys_[e]; }
  std::span<const std::uint32_t> value(std::size_t e) const {
    return {facets_.data() + offsets_[e], offsets_[e + 1] - offsets_[e]};
  }

  // The number of edge k ((v0, v1), (v1, v2), (v2, v0)) of facet f, and its facets.
  std::uint32_t edge_of(std::uint32_t f, int k) const { return edge_of_[3 * std::size_t{f} + k]; }
  std::span<const std::uint32_t> facets_at(std::uint32_t f, int k) const { return value(edge_of(f, k)); }

  // The facets of the edge with these vertices (smaller id first); none when no facet
  // has it.
  std::optional<std::span<const std::uint32_t>> find(const VertexPair& e) const;

  // Calls f(key, facets) for every edge in first-met order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t e = 0; e < keys_.size(); ++e) f(keys_[e], value(e));
  }

 private:
  std::vector<VertexPair> keys_;
  std::vector<std::uint32_t> offsets_{0};
  std::vector<std::uint32_t> facets_;
  std::vector<std::uint32_t> edge_of_;
  // The keys (smaller id in the high half) ascending, with their edge numbers.
  std::vector<std::uint64_t> sorted_keys_;
  std::vector<std::uint32_t> sorted_edges_;
};

}  // namespace tessark::atlas
