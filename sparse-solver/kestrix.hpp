#pragma once
// kestrix, the sparse LDL^T solver: its entry header and table of contents. Callers
// outside sparse-solver/ include only this file. A solve runs these phases in order:
//
//   matrix      triplets -> lower-triangle CSC (CscMatrix::from_triplets, or the
//               front end's TripletCache, which remembers where every triplet went)
//   pattern     the full symmetric structure of the matrix (symmetric_pattern)
//   ordering    a fill-reducing permutation: minimum degree or minimum fill on the
//               quotient graph, reverse Cuthill-McKee (ordering-core), multilevel
//               nested dissection (metis/node_nd), on a validated GraphView
//   tree        elimination tree and postorders (ordering/)
//   counts      column counts of L (symbolic/column_counts)
//   supernodes  fundamental supernodes, amalgamation, the assembly tree and the
//               left-looking schedule with its parallel forest walk (symbolic/)
//   analysis    all of the above for one pattern (symbolic/analysis): supervariables
//               and the ordering graph, ordering candidates raced against each other,
//               the finish into the SymbolicAnalysis record the factorisation keeps
//   scaling     symmetric scaling D A D: infinity norm, MC64 matching (scaling/)
//   factor      the supernodal LDL^T with Bunch-Kaufman pivots (numeric/ldlt/): the input
//               program scatters the scaled values into elimination order, the forest
//               traversal runs one factor task per supernode (descendant updates, then
//               the front's column blocks) and finalises each panel after its last
//               reader; factor_run places the run on a solver pool and packs the
//               NumericFactor. Dense products go through OpenBLAS (dense/), whose
//               work buffers are counted under an address-space limit (blas_buffers).
//   solve       the solve layout (subtrees and levels with private update buffers) and
//               the forward, diagonal and backward sweeps for one or many right-hand
//               sides (numeric/supernodal/)
//   driver      LdltSolver (numeric/ldlt/solver): check, scale, factor, refactor with
//               the old factor's storage, plan the solve and solve through the
//               permutation and scaling; its FactorStats and their INFO line
//   memory      the storage plan of an analysis (entries, work, critical path) and the
//               model of a factorisation's peak memory that the front end checks
//
// The front end that takes triplets (SparseLdlt) lives in core/linalg.
//
// Around them: the settings (numeric/settings), the solver's own thread pools
// (numeric/thread_pools), host figures (host_probe), the KSX_LOG log (log) and the
// error type of every fallible operation (solver_error).
#include "sparse-solver/dense/blas_buffers.hpp"
#include "sparse-solver/host_probe.hpp"
#include "sparse-solver/index.hpp"
#include "sparse-solver/log.hpp"
#include "sparse-solver/memory.hpp"
#include "sparse-solver/metis/node_nd.hpp"
#include "sparse-solver/numeric/ldlt/factor_run.hpp"
#include "sparse-solver/numeric/ldlt/input_program.hpp"
#include "sparse-solver/numeric/ldlt/solver.hpp"
#include "sparse-solver/numeric/settings.hpp"
#include "sparse-solver/numeric/supernodal/solve_sweeps.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/ordering-core/lib.hpp"
#include "sparse-solver/ordering-core/quotient_graph/algo.hpp"
#include "sparse-solver/ordering-core/rcm.hpp"
#include "sparse-solver/ordering/elimination_tree.hpp"
#include "sparse-solver/ordering/postorder.hpp"
#include "sparse-solver/scaling/scaling.hpp"
#include "sparse-solver/solver_error.hpp"
#include "sparse-solver/sparse/csc.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"
#include "sparse-solver/sparse/triplet_cache.hpp"
#include "sparse-solver/symbolic/analysis.hpp"
#include "sparse-solver/symbolic/column_counts.hpp"
#include "sparse-solver/symbolic/forest.hpp"
#include "sparse-solver/symbolic/race.hpp"
#include "sparse-solver/symbolic/schedule.hpp"
#include "sparse-solver/symbolic/supernode.hpp"
