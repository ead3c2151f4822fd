#pragma once
// Minimum-cost bipartite matching of a square sparse matrix of non-negative costs,
// with row and column duals: a cheap greedy start, then Dijkstra-style shortest
// augmenting paths on a binary heap with reduced costs kept through the row duals
// (the weighted-matching scheme of MC64). A matrix without a perfect matching is not
// an error: some rows and columns then stay unmatched.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrix::hungarian {

// Stands for infinity throughout (half the largest finite double); the matching
// compares against it exactly.
inline constexpr double kLarge = 8.988465674311579e307;

struct MatchingResult {
  std::vector<std::int64_t> row_of_column;  // matched row, -1 when unmatched
  std::vector<double> row_dual;             // u; 0 for every unmatched row
  std::vector<double> column_dual;          // v; c = u_i + v_j on every matched pair
  std::size_t matched = 0;                  // number of matched columns
};

// Columns offsets[j] .. offsets[j+1]-1 hold column j's entries: rows ascending, each
// row at most once, costs non-negative. Never fails.
MatchingResult min_cost_matching(std::span<const std::size_t> offsets,
                                 std::span<const std::size_t> rows,
                                 std::span<const double> costs, std::size_t n);

// Moves `row`, already stored at its slot of the 1-based heap, towards the root
// while its distance is strictly smaller than its parent's.
void sift_up(std::vector<std::size_t>& heap, std::vector<std::size_t>& heap_pos,
             std::span<const double> d, std::size_t row);

// The result from the match state: column_match holds each column's matched entry
// position (-1 when unmatched); unmatched rows get dual 0.
MatchingResult finish(std::span<const std::int64_t> row_match,
                      std::span<const std::int64_t> column_match, std::vector<double> row_dual,
                      std::vector<double> column_dual, std::size_t matched,
                      std::span<const std::size_t> rows);

}  // namespace kestrix::hungarian
