#pragma once
// The ordering race and the analysis finish. The race computes the cheap orderings
// (minimum degree, minimum fill, reverse Cuthill-McKee) concurrently and keeps the
// one with the fewest nonzeros in L; nested dissection joins through gates of its own
// for large or costly problems. The finish turns the winner into the final
// permutation, the supernodes and the permuted pattern.
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/numeric/settings.hpp"
#include "sparse-solver/ordering/amd.hpp"
#include "sparse-solver/ordering/elimination_tree.hpp"
#include "sparse-solver/solver_error.hpp"
#include "sparse-solver/symbolic/ordering_graph.hpp"
#include "sparse-solver/symbolic/supernode.hpp"

namespace kestrix {

// What the finish fills of the analysis record.
struct FinishedAnalysis {
  std::vector<Index> perm;   // new column k is matrix column perm[k]
  std::vector<Index> iperm;  // its inverse
  std::vector<Supernode> supernodes;
  PermutedPattern pattern;
  Index n = 0;
  Index nnz_l = 0;  // of the winning candidate, before amalgamation
  AmalgamationMode amalgamation_mode = AmalgamationMode::Adjacency;
  OrderingChoice ordering = OrderingChoice::Auto;
};

namespace race {

// The checks of the candidate list before a race.
quellon::Result<void, SolverError> check_candidates(const OrderingSettings& settings);

// The winning candidate of the race on `threads` threads (the current pool's).
quellon::Result<CandidateSymbolic, SolverError> run(OrderingContext& context, std::size_t threads);

// Predicted factorisation cost: the larger of the heaviest root-ward path of squared
// column counts and the total of squared counts over `parallelism`; sums saturate.
std::uint64_t cost(const CandidateSymbolic& candidate, std::uint64_t parallelism);

// The tree in the numbering of `post`: parent'(k) = ipost[parent(post[k])].
EliminationTree relabel_tree(const EliminationTree& tree, std::span<const Index> post, std::span<const Index> ipost);

// Postorders, final permutation and inverse, permuted pattern and supernodes.
FinishedAnalysis finish(CandidateSymbolic candidate, const SymmetricPattern& pattern,
                        const SupernodeSettings& settings);
// The same with the pattern used up: its row list may become the permuted pattern's.
FinishedAnalysis finish(CandidateSymbolic candidate, SymmetricPattern&& pattern, const SupernodeSettings& settings);
// The same without the pattern, for a candidate that kept its columns whole in 32 bits
// (CandidateLowerRows::whole) and a fill that runs sequentially
// (amd::fills_in_parallel).
FinishedAnalysis finish(CandidateSymbolic candidate, const SupernodeSettings& settings);

}  // namespace race
}  // namespace kestrix
