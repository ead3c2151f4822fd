#include "geometry-kernel/tet/surface/atlas/edge_facets.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/internal_error.hpp"

namespace tessark::atlas {

namespace {

// One facet edge: its vertex pair packed into a sortable key, and its place 3 f + k.
struct Occurrence {
  std::uint64_t key = 0;
  std::uint32_t at = 0;
};

VertexPair edge_at(std::span<const std::array<std::uint32_t, 3>> facets, std::uint32_t at) {
  const auto& v = facets[at / 3];
  const std::uint32_t k = at % 3;
  return vertex_pair(v[k], v[(k + 1) % 3]);
}

// Sorts by key, keeping the input order among equal keys: a radix sort of 11-bit
// digits over the key's `bits` low bits, a digit that all keys share skipped.
void sort_by_key(std::vector<Occurrence>& items, unsigned bits) {
  constexpr unsigned DIGIT = 11;
  constexpr std::uint64_t MASK = (std::uint64_t{1} << DIGIT) - 1;
  std::vector<Occurrence> other(items.size());
  std::vector<std::size_t> start(MASK + 2);
  for (unsigned shift = 0; shift < bits; shift += DIGIT) {
    std::fill(start.begin(), start.end(), 0);
    for (const Occurrence& x : items) ++start[((x.key >> shift) & MASK) + 1];
    if (start[((items.front().key >> shift) & MASK) + 1] == items.size()) continue;
    for (std::size_t d = 0; d <= MASK; ++d) start[d + 1] += start[d];
    for (const Occurrence& x : items) other[start[(x.key >> shift) & MASK]++] = x;
    items.swap(other);
  }
}

}  // namespace

EdgeFacets::EdgeFacets(std::span<const std::array<std::uint32_t, 3>> facet_vertices) {
  const std::size_t n = facet_vertices.size();
  QUELLON_ASSERT(n <= std::numeric_limits<std::uint32_t>::max() / 3, "atlas: more facets than edge numbers");
  if (n == 0) return;
  const auto m = static_cast<std::uint32_t>(3 * n);

  // Keys relative to the lowest vertex id, so that a face of a large block sorts on
  // as few digits as its own vertex range needs.
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (const auto& v : facet_vertices)
    for (std::uint32_t x : v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  const auto bits = static_cast<unsigned>(std::bit_width(hi - lo));
  std::vector<Occurrence> items(m);
  for (std::uint32_t at = 0; at < m; ++at) {
    const VertexPair e = edge_at(facet_vertices, at);
    items[at] = {(std::uint64_t{e[0] - lo} << bits) | (e[1] - lo), at};
  }
  sort_by_key(items, 2 * bits);

  // Groups of equal keys, each marked at its first occurrence, numbered in the order of
  // those occurrences.
  constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> group_start;
  std::vector<std::uint32_t> group_at(m, NONE);
  for (std::uint32_t i = 0; i < m; ++i)
    if (i == 0 || items[i].key != items[i - 1].key) {
      group_at[items[i].at] = static_cast<std::uint32_t>(group_start.size());
      group_start.push_back(i);
    }
  const std::size_t groups = group_start.size();
  group_start.push_back(m);
  std::vector<std::uint32_t> edge_of_group(groups);
  keys_.reserve(groups);
  for (std::uint32_t at = 0; at < m; ++at)
    if (group_at[at] != NONE) {
      edge_of_group[group_at[at]] = static_cast<std::uint32_t>(keys_.size());
      keys_.push_back(edge_at(facet_vertices, at));
    }

  offsets_.assign(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g) offsets_[edge_of_group[g] + 1] = group_start[g + 1] - group_start[g];
  for (std::size_t e = 0; e < groups; ++e) offsets_[e + 1] += offsets_[e];
  facets_.resize(m);
  edge_of_.resize(m);
  sorted_keys_.resize(groups);
  sorted_edges_.resize(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t e = edge_of_group[g];
    std::uint32_t* out = facets_.data() + offsets_[e];
    for (std::uint32_t i = group_start[g]; i < group_start[g + 1]; ++i) {
      *out++ = items[i].at / 3;
      edge_of_[items[i].at] = e;
    }
    sorted_keys_[g] = (std::uint64_t{keys_[e][0]} << 32) | keys_[e][1];
    sorted_edges_[g] = e;
  }
}

std::optional<std::span<const std::uint32_t>> EdgeFacets::find(const VertexPair& e) const {
  const std::uint64_t key = (std::uint64_t{e[0]} << 32) | e[1];
  const auto it = std::lower_bound(sorted_keys_.begin(), sorted_keys_.end(), key);
  if (it == sorted_keys_.end() || *it != key) return std::nullopt;
  return value(sorted_edges_[static_cast<std::size_t>(it - sorted_keys_.begin())]);
}

}  // namespace tessark::atlas
