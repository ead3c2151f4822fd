// Planning rates of the finish stage's improvements over the bad tetrahedra (quality
// below 25 degrees) of a box meshed by gmsh's HXT with its optimiser off (about 10^6
// tetrahedra at the default size 0.0159): flip plans per second (one per bad
// tetrahedron), move and smooth plans per second (one per corner of a bad tetrahedron)
// at 1 and 8 threads, medians of QUELLON_BENCH_RUNS runs (default 3). Then a greedy
// driver that applies plans in queue order (the test-only one) until a round applies
// nothing (at most 10 rounds); its smallest dihedral angle and share of tetrahedra
// below 10 degrees beside those of gmsh's optimize("") run on the same mesh in the same
// run (by benchmarks/tet_finish_mesh.py).
//
//   tet_finish_bench [SIZE]
//
// The machine may be shared: quote the medians and the load.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "geometry-kernel/tests/finish_support.hpp"

namespace {

using namespace tessark;

// A mesh read from disk with the snap targets that go with it. main hands index_mesh both members
// by reference or address, and the greedy rounds then work on this same mesh, so the object has to
// outlive the FinishState.
struct Loaded {
  BlockMesh mesh;
  finish_test::FakeSnap snap;
};

// Reads n raw values in the machine's own byte order. A short read sets the stream's fail state
// and later reads then extract nothing, so load can test the stream once after a whole group of
// arrays.
template <class T>
std::vector<T> read_array(std::ifstream& in, std::size_t n) {
  std::vector<T> v(n);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
  return v;
}

// Reads six 64-bit counts (points, tetrahedra, triangles, edges, planes, lines), then the arrays
// in exactly this order with no separators; the order and widths must match what the script
// writes. The counts are checked before they size anything, and out is filled only once every
// array has been read.
bool load(const std::string& path, Loaded& out) {
  std::ifstream in(path, std::ios::binary);
  const auto counts = read_array<std::uint64_t>(in, 6);
  if (!in) return false;
  const auto coords = read_array<double>(in, counts[0] * 3);
  const auto classes = read_array<std::uint32_t>(in, counts[0] * 2);
  const auto tets = read_array<std::uint32_t>(in, counts[1] * 4);
  const auto tris = read_array<std::uint32_t>(in, counts[2] * 4);
  const auto edges = read_array<std::uint32_t>(in, counts[3] * 3);
  const auto planes = read_array<double>(in, counts[4] * 7);
  const auto lines = read_array<double>(in, counts[5] * 7);
  if (!in) return false;
  BlockMesh& m = out.mesh;
  for (std::size_t i = 0; i < counts[0]; ++i) {
    m.points.push_back({coords[3 * i], coords[3 * i + 1], coords[3 * i + 2]});
    m.point_classes.push_back({classes[2 * i], classes[2 * i + 1]});
  }
  for (std::size_t i = 0; i < counts[1]; ++i) {
    TetCorners t{tets[4 * i], tets[4 * i + 1], tets[4 * i + 2], tets[4 * i + 3]};
    // Swapping two corners flips the orientation sign, so negative tetrahedra become positive.
    // Flat ones (sign 0) stay as they are and turn up later in Shape::not_positive.
    if (predicates::orient3d_sign(m.points[t[0]], m.points[t[1]], m.points[t[2]], m.points[t[3]]) < 0)
      std::swap(t[2], t[3]);
    m.tets.push_back(t);
    m.tet_tags.push_back(0);
  }
  // Each triangle record is three corners and a fourth number passed on as it is; an edge record
  // is two corners and a third.
  for (std::size_t i = 0; i < counts[2]; ++i)
    m.boundary_triangles.push_back({0, 1, {tris[4 * i], tris[4 * i + 1], tris[4 * i + 2]}, tris[4 * i + 3]});
  for (std::size_t i = 0; i < counts[3]; ++i)
    m.boundary_edges.push_back({{edges[3 * i], edges[3 * i + 1]}, edges[3 * i + 2]});
  for (std::size_t i = 0; i < counts[4]; ++i) {
    // A record is seven doubles: the id, then two triples. The id is stored as a double, which
    // holds every 32-bit integer exactly, so the cast back loses nothing.
    const double* p = &planes[7 * i];
    out.snap.planes[std::uint32_t(p[0])] = {{p[1], p[2], p[3]}, {p[4], p[5], p[6]}};
  }
  for (std::size_t i = 0; i < counts[5]; ++i) {
    const double* p = &lines[7 * i];
    out.snap.lines[std::uint32_t(p[0])] = {{p[1], p[2], p[3]}, {p[4], p[5], p[6]}};
  }
  return true;
}

// Totals over one mesh. worst starts at infinity so that the first tetrahedron's quality replaces
// it.
struct Shape {
  std::size_t tets = 0, below10 = 0, not_positive = 0;
  double worst = INFINITY, volume = 0;
};

// With alive given, slots marked 0 are skipped: after the greedy rounds mesh.tets still holds
// tetrahedra that are no longer part of the mesh, and counting them would spoil every figure. Null
// counts all slots.
Shape shape_of(const BlockMesh& mesh, const std::vector<std::uint8_t>* alive = nullptr) {
  Shape s;
  for (std::size_t t = 0; t < mesh.tets.size(); ++t) {
    if (alive && !(*alive)[t]) continue;
    const double q = finish::tet_quality(mesh.points, mesh.tets[t]);
    ++s.tets;
    s.below10 += q < 10.0;
    const auto& p = mesh.points;
    const TetCorners& c = mesh.tets[t];
    s.not_positive += predicates::orient3d_sign(p[c[0]], p[c[1]], p[c[2]], p[c[3]]) <= 0;
    const Vec3 e1 = vec3::sub(p[c[1]], p[c[0]]), e2 = vec3::sub(p[c[2]], p[c[0]]), e3 = vec3::sub(p[c[3]], p[c[0]]);
    // Signed sum: corners (0,0,0), (0,1,0), (1,0,0), (0,0,1) give e1 . (e2 x e3) = -1 and add 1/6,
    // while an inverted tetrahedron would subtract its volume. A changed total between rows
    // therefore points to gaps, overlaps or a moved boundary.
    s.volume -= vec3::dot(e1, vec3::cross(e2, e3)) / 6;  // positive tetrahedra have e1 . (e2 x e3) < 0
    s.worst = std::fmin(s.worst, q);
  }
  return s;
}

// Calls plan(i) for each i below count and returns calls per second from the median run. Calls run
// concurrently, so plan must not write shared state.
template <class Plan>
double plans_per_second(std::size_t count, int threads, int runs, const Plan& plan) {
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) {
    // The arena is made before the clock starts. The calling thread takes one of its slots, so
    // with threads = 1 it does all the work itself.
    tbb::task_arena arena(threads);
    const auto t0 = std::chrono::steady_clock::now();
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 64), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) plan(i);
      });
    });
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(seconds.begin(), seconds.end());
  // The upper middle of the sorted times: index 1 of 3 runs, index 2 of 4.
  return double(count) / seconds[seconds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string size = argc > 1 ? argv[1] : "0.0159";
  const int runs = std::getenv("QUELLON_BENCH_RUNS") ? std::atoi(std::getenv("QUELLON_BENCH_RUNS")) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp ? tmp : "/tmp");
  const std::string raw = dir + "/quellon_finish_raw.bin", optimised = dir + "/quellon_finish_optimised.bin";
  const std::string script = std::string(QUELLON_SOURCE_DIR) + "/benchmarks/tet_finish_mesh.py";
  const std::string cmd = "python3 " + script + " " + size + " " +
                          raw + " " + optimised;
  std::printf("gmsh: HXT mesh of the unit box at size %s, optimiser off, then optimize(\"\")\n", size.c_str());
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "tet_finish_bench: %s failed\n", cmd.c_str());
    return 1;
  }
  Loaded input, gmsh_optimised;
  if (!load(raw, input) || !load(optimised, gmsh_optimised)) {
    std::fprintf(stderr, "tet_finish_bench: cannot read the meshes\n");
    return 1;
  }
  // Indexing happens once, outside every timed section.
  FinishState state = finish::index_mesh(input.mesh, &input.snap, {});
  std::vector<std::uint32_t> bad, corners;
  for (std::uint32_t t = 0; t < input.mesh.tets.size(); ++t)
    if (state.tet_quality[t] < BAD_TET_DEG) {
      bad.push_back(t);
      for (std::uint32_t c : input.mesh.tets[t]) corners.push_back(c);
    }
  // Neighbouring bad tetrahedra share corners, and unique drops only adjacent repeats, hence the
  // sort. Tetrahedra 0 1 2 3 and 1 2 3 4 push eight corners and leave five, so each point is
  // planned once per run.
  std::sort(corners.begin(), corners.end());
  corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
  std::printf("%zu points, %zu tetrahedra, %zu bad (< 25 deg), %zu corners of bad tetrahedra\n",
              input.mesh.points.size(),
              input.mesh.tets.size(), bad.size(), corners.size());

  std::printf("%-8s %14s %14s %14s\n", "threads", "flip plans/s", "move plans/s", "smooth plans/s");
  // Plans are discarded, so both thread counts work through the same bad and corners lists.
  for (int threads : {1, 8}) {
    const double flips =
        plans_per_second(bad.size(), threads, runs, [&](std::size_t i) { (void)improve::plan_flip(state, bad[i]); });
    const double moves =
        plans_per_second(corners.size(), threads, runs,
                         [&](std::size_t i) { (void)improve::plan_move(state, corners[i]); });
    const double smooths = plans_per_second(corners.size(), threads, runs, [&](std::size_t i) {
      (void)improve::plan_smooth(state, corners[i], BAD_TET_DEG);
    });
    std::printf("%-8d %14.0f %14.0f %14.0f\n", threads, flips, moves, smooths);
  }

  // Must be measured before the greedy rounds, which change input.mesh in place.
  const Shape before = shape_of(input.mesh);
  const auto t0 = std::chrono::steady_clock::now();
  // Counts only rounds that applied something: rounds applying 50, 8 and 0 plans give 2, though
  // the time covers all three calls. After ten such rounds the loop stops without another call.
  int rounds = 0;
  while (rounds < 10 && finish_test::greedy_round(state) > 0) ++rounds;
  const double greedy_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Shape greedy = shape_of(input.mesh, &state.tet_alive);
  const Shape theirs = shape_of(gmsh_optimised.mesh);
  std::printf("%-22s %10s %12s %14s %8s %12s\n", "mesh", "tets", "min dihedral", "share < 10 deg", "flat", "volume");
  const auto row = [](const char* name, const Shape& s) {
    std::printf("%-22s %10zu %12.3f %13.5f%% %8zu %12.9f\n", name, s.tets, s.worst,
                100.0 * double(s.below10) / double(s.tets), s.not_positive, s.volume);
  };
  row("gmsh HXT, no optimiser", before);
  row("greedy flips + moves", greedy);
  row("gmsh optimize(\"\")", theirs);
  // printf's %llu needs unsigned long long, which std::uint64_t is not on every platform.
  const auto count = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  const auto& flips = state.flip_counts;
  std::printf("greedy driver: %d rounds, %.3f s, %llu flips (2-3 %llu, 3-2 %llu, 4-4 %llu), %llu moves\n", rounds,
              greedy_seconds, count(flips[0] + flips[1] + flips[2]), count(flips[0]), count(flips[1]), count(flips[2]),
              count(state.move_count));
  return 0;
}
