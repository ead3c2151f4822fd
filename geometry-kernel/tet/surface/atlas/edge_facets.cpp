#include "geometry-kernel/tet/surface/atlas/edge_facets.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/internal_error.hpp"

namespace tessark::atlas {

namespace {

VertexPair edge_at(std::span<const std::array<std::uint32_t, 3>> facets, std::uint32_t at) {
  const auto& v = facets[at / 3];
  const std::uint32_t k = at % 3;
  return vertex_pair(v[k], v[(k + 1) % 3]);
}

// Sorts by the key bits [from, to) of key_of(item), keeping the input order among equal
// keys: a radix sort of 11-bit digits, a digit that all items share skipped.
template <class Item, class KeyOf>
void sort_by_key(std::vector<Item>& items, unsigned from, unsigned to, KeyOf key_of) {
  constexpr unsigned DIGIT = 11;
  constexpr std::uint64_t MASK = (std::uint64_t{1} << DIGIT) - 1;
  std::vector<Item> other(items.size());
  std::vector<std::size_t> start(MASK + 2);
  for (unsigned shift = from; shift < to; shift += DIGIT) {
    auto digit = [&](const Item& x) { return static_cast<std::size_t>((key_of(x) >> shift) & MASK); };
    std::fill(start.begin(), start.end(), 0);
    for (const Item& x : items) ++start[digit(x) + 1];
    if (start[digit(items.front()) + 1] == items.size()) continue;
    for (std::size_t d = 0; d <= MASK; ++d) start[d + 1] += start[d];
    for (const Item& x : items) other[start[digit(x)]++] = x;
    items.swap(other);
  }
}

// The places 3 f + k of all facet edges ordered by vertex pair, equal pairs in place
// order, and where each run of one pair starts (with the count at the end).
struct SortedEdges {
  std::vector<std::uint32_t> at;
  std::vector<std::uint32_t> run_start;
};

template <class Item, class KeyOf, class AtOf>
SortedEdges runs_of(std::vector<Item>& items, unsigned from, unsigned to, KeyOf key_of, AtOf at_of) {
  sort_by_key(items, from, to, key_of);
  SortedEdges out;
  out.at.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.at[i] = at_of(items[i]);
    if (i == 0 || (key_of(items[i]) >> from) != (key_of(items[i - 1]) >> from))
      out.run_start.push_back(static_cast<std::uint32_t>(i));
  }
  out.run_start.push_back(static_cast<std::uint32_t>(items.size()));
  return out;
}

// Keys relative to the lowest vertex id, so that a face of a large block sorts on as
// few digits as its own vertex range needs; with the place in the low bits of one word
// when key and place fit in 64 bits (half the memory to move), else beside it.
SortedEdges sorted_edges(std::span<const std::array<std::uint32_t, 3>> facets) {
  const auto m = static_cast<std::uint32_t>(3 * facets.size());
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (const auto& v : facets)
    for (std::uint32_t x : v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  const auto bits = static_cast<unsigned>(std::bit_width(hi - lo));
  auto key = [&](std::uint32_t at) {
    const VertexPair e = edge_at(facets, at);
    return (std::uint64_t{e[0] - lo} << bits) | (e[1] - lo);
  };
  const auto at_bits = static_cast<unsigned>(std::bit_width(m - 1));
  if (2 * bits + at_bits <= 64) {
    std::vector<std::uint64_t> items(m);
    for (std::uint32_t at = 0; at < m; ++at) items[at] = (key(at) << at_bits) | at;
    const std::uint64_t at_mask = at_bits == 0 ? 0 : ~std::uint64_t{0} >> (64 - at_bits);
    return runs_of(
        items, at_bits, at_bits + 2 * bits, [](std::uint64_t x) { return x; },
        [&](std::uint64_t x) { return static_cast<std::uint32_t>(x & at_mask); });
  }
  struct Wide {
    std::uint64_t key;
    std::uint32_t at;
  };
  std::vector<Wide> items(m);
  for (std::uint32_t at = 0; at < m; ++at) items[at] = {key(at), at};
  return runs_of(
      items, 0, 2 * bits, [](const Wide& x) { return x.key; }, [](const Wide& x) { return x.at; });
}

}  // namespace

EdgeFacets::EdgeFacets(std::span<const std::array<std::uint32_t, 3>> facet_vertices) {
  const std::size_t n = facet_vertices.size();
  QUELLON_ASSERT(n <= std::numeric_limits<std::uint32_t>::max() / 3, "atlas: more facets than edge numbers");
  if (n == 0) return;
  const auto m = static_cast<std::uint32_t>(3 * n);

  const SortedEdges sorted = sorted_edges(facet_vertices);

  // The runs of equal pairs, each marked at its first place, numbered in the order of
  // those places.
  constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  const std::size_t groups = sorted.run_start.size() - 1;
  std::vector<std::uint32_t> group_at(m, NONE);
  for (std::size_t g = 0; g < groups; ++g) group_at[sorted.at[sorted.run_start[g]]] = static_cast<std::uint32_t>(g);
  std::vector<std::uint32_t> edge_of_group(groups);
  keys_.reserve(groups);
  for (std::uint32_t at = 0; at < m; ++at)
    if (group_at[at] != NONE) {
      edge_of_group[group_at[at]] = static_cast<std::uint32_t>(keys_.size());
      keys_.push_back(edge_at(facet_vertices, at));
    }

  offsets_.assign(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g)
    offsets_[edge_of_group[g] + 1] = sorted.run_start[g + 1] - sorted.run_start[g];
  for (std::size_t e = 0; e < groups; ++e) offsets_[e + 1] += offsets_[e];
  facets_.resize(m);
  edge_of_.resize(m);
  sorted_keys_.resize(groups);
  sorted_edges_.resize(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t e = edge_of_group[g];
    std::uint32_t* out = facets_.data() + offsets_[e];
    for (std::uint32_t i = sorted.run_start[g]; i < sorted.run_start[g + 1]; ++i) {
      *out++ = sorted.at[i] / 3;
      edge_of_[sorted.at[i]] = e;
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
