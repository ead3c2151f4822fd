#pragma once
// The repair engine of the finish stage: passes over the bad tetrahedra (quality below
// 25 degrees), worst first, in batches whose plans are made in parallel against one
// snapshot and applied in order on the calling thread. A plan whose corners an earlier
// application of the same batch changed is postponed to the front of the queue and
// planned again; the batch size follows the collision rate.
#include <cstdint>
#include <vector>

#include "geometry-kernel/tet/finish/state.hpp"

namespace tessark::improve {

inline constexpr std::uint32_t MAX_PASSES = 8;
inline constexpr std::uint64_t MIN_BATCH = 32;
inline constexpr std::uint64_t MAX_BATCH = 1024;

// Up to eight passes; with `full` the first pass looks at every slot, otherwise at the
// tetrahedra around the points on the dirty list.
void run_passes(FinishState& state, bool full);

// The next batch size after a batch of `planned` slots of which `postponed` were put back.
std::uint64_t adapt_batch_size(std::uint64_t size, std::uint64_t planned, std::uint64_t postponed);

// Sorts slots (given ascending) worst first: by cached quality in IEEE total order,
// ties by slot.
void sort_worst_first(const FinishState& state, std::vector<std::uint32_t>& slots);

// The key by which a corner's Move competes: its smallest new quality (+inf for none).
double move_key(const ImprovePlan::Move& move);

}  // namespace tessark::improve
