/*
 * Takes one tetrahedral mesh through indexing, snapping, repair, resnapping, relaxing and
 * compaction, all on one shared FinishState. Dead tetrahedra and triangles are only flagged while
 * the stages work, and compaction drops them from the mesh at the end. Relaxing plans its moves in
 * parallel against an unchanging state, then applies them one after another. Each stage logs its
 * time under its own name.
 */
#include "geometry-kernel/tet/finish/finish.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tet/finish/passes.hpp"
#include "geometry-kernel/tet/finish/relocate.hpp"
#include "geometry-kernel/tet/finish/snap.hpp"

namespace tessark::finish {
namespace {

// Logs the time since the previous lap (0 when the clock went backwards).
class Laps {
 public:
  void lap(std::string_view name) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    log::timing(name, seconds > 0 ? seconds : 0.0);
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Closes the gaps in place: with flags 1, 0, 1 entry 2 moves to place 1 and the list is cut to
// two. Survivors only move towards the front, so no unread entry is overwritten.
template <class T>
void keep_alive(std::vector<T>& list, std::span<const std::uint8_t> alive) {
  QUELLON_ASSERT(alive.size() == list.size(), "finish compaction: one flag per entry");
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (alive[i]) list[kept++] = std::move(list[i]);
  list.resize(kept);
}

}  // namespace

std::uint64_t count_bad(const FinishState& state) {
  std::uint64_t bad = 0;
  for (std::size_t s = 0; s < state.tet_alive.size(); ++s)
    if (state.tet_alive[s] && state.tet_quality[s] < BAD_TET_DEG) ++bad;
  return bad;
}

std::uint64_t relax(FinishState& state) {
  if (!state.snap) return 0;
  const BlockMesh& mesh = *state.mesh;
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t p = 0; p < state.point_triangles.size(); ++p)
    if (!state.point_triangles[p].empty()) candidates.push_back(p);
  // Holds for each point the last iteration in which a move changed a tetrahedron around it; 0
  // means none, which is why iterations count from 1.
  std::vector<std::uint32_t> iteration_mark(mesh.points.size(), 0);
  std::vector<std::optional<Vec3>> proposals(candidates.size());
  std::uint64_t relaxed = 0;
  for (std::uint32_t r = 1; r <= RELAX_ITERATIONS; ++r) {
    using Range = tbb::blocked_range<std::size_t>;
    tbb::parallel_for(Range(0, candidates.size(), 64), [&](const Range& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        const std::uint32_t p = candidates[i];
        proposals[i] = r == 1 || iteration_mark[p] == 1 ? improve::plan_smooth(state, p, BAD_TET_DEG) : std::nullopt;
      }
    });
    quellon::cancel::check_loop();
    bool applied = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!proposals[i]) continue;
      const std::uint32_t p = candidates[i];
      const TetList tets = improve::collect_alive_inline(state, state.point_tets[p]);
      // A point moved earlier in this iteration may share a tetrahedron with p; the parallel
      // proposal then rests on old positions and is planned again.
      bool stale = false;
      for (std::uint32_t s : tets)
        for (std::uint32_t c : mesh.tets[s]) stale = stale || iteration_mark[c] == r;
      std::optional<Vec3> position = proposals[i];
      if (stale) position = improve::plan_smooth(state, p, BAD_TET_DEG);
      if (!position) continue;
      improve::apply_smooth(state, p, tets, *position);
      for (std::uint32_t s : tets)
        for (std::uint32_t c : mesh.tets[s]) iteration_mark[c] = r;
      ++relaxed;
      applied = true;
    }
    // Without a move no point carries this iteration's mark, so the next one would have no work.
    if (!applied) break;
  }
  return relaxed;
}

// Tags go by the same flags as the tetrahedra and stay aligned with them; points are kept, so
// corner indices stay valid.
void compact(BlockMesh& mesh, std::span<const std::uint8_t> tet_alive, std::span<const std::uint8_t> triangle_alive) {
  keep_alive(mesh.boundary_triangles, triangle_alive);
  keep_alive(mesh.tets, tet_alive);
  keep_alive(mesh.tet_tags, tet_alive);
}

FinishStats run(BlockMesh& mesh, const EdgeSnap* snap, std::vector<std::uint32_t> fixed_faces,
                std::span<const double> face_tolerances) {
  Laps laps;
  FinishStats stats;
  {
    FinishState state = index_mesh(mesh, snap, std::move(fixed_faces));
    state.face_tolerances = face_tolerances;
    laps.lap("finish.index");

    std::vector<std::uint32_t> all(mesh.points.size());
    for (std::uint32_t p = 0; p < all.size(); ++p) all[p] = p;
    std::vector<std::uint32_t> left = snap_points(state, all);
    laps.lap("finish.snap");

    // Counted after the snap, so tetrahedra that snapping spoiled are included.
    stats.bad_before = count_bad(state);
    improve::run_passes(state, true);
    laps.lap("finish.repair");

    for (int run = 0; run < RESNAP_RUNS && !left.empty(); ++run) {
      const std::size_t given = left.size();
      left = snap_points(state, left);
      improve::run_passes(state, false);
      // A run that leaves as many points as it was given ends the loop: 10 left of 10 stops, 6 of
      // 10 goes on if a run remains.
      if (left.size() >= given) break;
    }
    laps.lap("finish.resnap");

    const std::uint64_t relaxed = relax(state);
    laps.lap("finish.relax");
    log::metric("finish.relaxed", double(relaxed));

    stats.bad_after = count_bad(state);
    stats.flips = state.flip_counts;
    stats.moves = state.move_count;
    stats.snap_left = left.size();
    // Comes last because it renumbers the slots, after which the state's flags and lists no longer
    // match the mesh.
    compact(mesh, state.tet_alive, state.triangle_alive);
  }
  laps.lap("finish.compact");
  return stats;
}

}  // namespace tessark::finish
