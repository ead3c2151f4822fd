#pragma once
// The quotient graph shared by the minimum degree and minimum fill orderings:
// variables (vertices not yet eliminated, possibly merged into supervariables) and
// elements (eliminated pivots, each standing for its clique) held as lists in one
// 32-bit store with elbow room, with degree/score bucket lists and elimination
// counters. Encodings: -1 is "none"; flip(x) = -x - 2 lets one field hold either a
// position (>= 0) or a vertex index or count (<= -2).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/ordering-core/lib.hpp"

namespace kestrix::quotient_graph {

constexpr std::int32_t flip(std::int32_t x) { return -x - 2; }

// Largest n the workspace takes: every count must stay a signed 32-bit integer.
constexpr std::size_t kMaxVertices = 2'147'483'646;

struct Workspace {
  // All lists. A variable's list holds its elem_count elements first, then its
  // neighbouring variables; an element's list the principal variables of its clique.
  std::vector<std::int32_t> lists;
  std::vector<std::int32_t> list_start;  // -1 none; flip(p) once absorbed into p
  std::vector<std::int32_t> list_len;
  // Input vertices a supervariable or element stands for; 0 when non-principal or a
  // dense row; negated while the variable belongs to the element being formed.
  std::vector<std::int32_t> weight;
  // Variables: elements at the front of the list. Elements: flip(front size).
  // -1 for a removed variable.
  std::vector<std::int32_t> elem_count;
  std::vector<std::int32_t> degree;  // approximate external degree
  std::vector<std::int32_t> mark;    // element counters relative to mark_base; 0 = dead
  std::vector<std::int32_t> bucket_head;
  std::vector<std::int32_t> bucket_next;
  std::vector<std::int32_t> bucket_prev;  // also the hash key during supervariable detection
  // Minimum fill only: score or cached overlap term; empty until start_fill_scores.
  std::vector<std::int64_t> fill;
  std::size_t n = 0;
  std::size_t lists_capacity = 0;
  std::size_t free_pos = 0;
  std::size_t min_bucket = 0;
  std::size_t eliminated = 0;
  std::int32_t mark_base = 0;
  std::int32_t mark_limit = 0;
  std::int32_t max_element_degree = 0;
  std::int32_t dense_count = 0;

  // Builds the workspace with `bucket_count` buckets; rows with more than
  // ~dense_alpha * sqrt(n) neighbours are set aside as dense (a negative alpha sets
  // aside only rows adjacent to nearly every vertex). `extra_room` replaces the
  // standard elbow room of a fifth of the off-diagonal count; tests pass 0 to force
  // compaction. Fails with WorkspaceOverflow past the 32-bit limits and with
  // NotSymmetric for a one-sided edge, which the elimination cannot survive.
  static quellon::Result<Workspace, OrderingError> create(
      const GraphView& graph, std::size_t bucket_count, double dense_alpha,
      std::optional<std::size_t> extra_room = std::nullopt);

  // Minimum fill's starting scores: every bucketed variable's degree, else 0.
  void start_fill_scores();

  // Restarts the element counters when the base is unset or near overflow.
  void reset_marks();

  // After every vertex is eliminated: perm[k] = the vertex placed at position k.
  // Uses the bucket arrays and marks as scratch; the workspace is spent afterwards.
  std::vector<std::int32_t> into_permutation();
};

// The dense-row threshold for n vertices: rows with more neighbours are set aside.
std::size_t dense_threshold(std::size_t n, double dense_alpha);

}  // namespace kestrix::quotient_graph
