#pragma once
// Lookup from a triangle's ascending vertex triple to its number: one row per lowest
// vertex, each row sorted by the other two vertices. Built in parallel; its content
// does not depend on the thread count.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tessark {

class TriangleLookup {
 public:
  struct Entry {
    std::uint64_t rest;  // s1 << 32 | s2
    std::uint64_t tri;
  };

  TriangleLookup() = default;
  // Takes rows already made: row s0 is entries[offsets[s0] .. offsets[s0 + 1]], sorted
  // by (rest, tri).
  TriangleLookup(std::vector<std::uint64_t> offsets, std::vector<Entry> entries)
      : offsets_(std::move(offsets)), entries_(std::move(entries)) {}

  // Indexes `tris` (ascending triples, lowest vertex below n_nodes); triangle i gets
  // number i. When a triple repeats, the lowest number is found.
  static TriangleLookup build(std::size_t n_nodes, std::span<const std::array<std::uint32_t, 3>> tris);
  static TriangleLookup build(std::size_t n_nodes, std::span<const std::array<std::uint64_t, 3>> tris);

  // Number of the triangle (s0, s1, s2), given ascending; none when absent.
  std::optional<std::uint64_t> find(std::uint64_t s0, std::uint64_t s1, std::uint64_t s2) const;
  std::optional<std::uint64_t> find(const std::array<std::uint64_t, 3>& s) const {
    return find(s[0], s[1], s[2]);
  }
  std::size_t size() const { return entries_.size(); }

 private:
  template <class Index>
  static TriangleLookup build_impl(std::size_t n_nodes, std::span<const std::array<Index, 3>> tris);

  std::vector<std::uint64_t> offsets_;
  std::vector<Entry> entries_;
};

}  // namespace tessark
