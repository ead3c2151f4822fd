// Planar meshing of faces of 10^3 to 10^6 triangles beside gmsh's 2-D Frontal-Delaunay
// (Mesh.Algorithm 6) and Triangle (pq28 with an area bound) on the same boundaries and
// size, in the same run (tet_planar_peers.py). Cases: a square with 3 x 3 round holes
// under a field graded from a corner and capped (four scales), a 100 x 100 slab face
// with 10^4 vias, and 64 faces meshed in parallel. Per mesher: median wall seconds,
// triangles, triangles per second, the smallest angle and the share of triangles below
// 28 degrees away from input corners sharper than 60 degrees (a corner's face angle is
// the sum of the angles of its triangles there). Ours runs on 1 and 8 threads (faces in
// parallel); "free cores" is the time 8 threads would take with every core free, from
// the one-thread face times scheduled in order. Runs alternate ours and the peers;
// medians of QUELLON_BENCH_RUNS runs (default 3).
//
//   tet_planar_bench          all cases
//   tet_planar_bench NAME     the cases whose name starts with NAME
//
// QUELLON_BENCH_NO_PEER=1 runs ours alone. The machine may be shared: quote the medians
// and the load.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "benchmarks/support/timing.hpp"
#include "geometry-kernel/tests/planar_support.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"
#include "geometry-kernel/tet/surface/planar.hpp"

namespace {

using namespace tessark;
using quellon::bench::Clock;
using quellon::bench::median;
using quellon::bench::seconds_since;

constexpr double PI = 3.141592653589793;

// min(h0 + g |p - source|, cap); g = 0 is the constant cap.
struct SizeSpec {
  double h0 = 0, g = 0, sx = 0, sy = 0, cap = 0;
  double at(const Point2& p) const { return std::fmin(h0 + g * std::hypot(p[0] - sx, p[1] - sy), cap); }
};

using Loops = std::vector<std::vector<Point2>>;

struct Case {
  std::string name;
  std::vector<Loops> faces;
  SizeSpec size;
};

// A polygon's sides sampled at the size: each step the smaller of the sizes where it
// starts and where a step of that size would end, so a side walked toward a finer size
// is not sampled coarser than the size; the steps of a side scaled to end at its corner.
std::vector<Point2> sized_polygon(const std::vector<Point2>& corners, const SizeSpec& size) {
  std::vector<Point2> out;
  for (std::size_t c = 0; c < corners.size(); ++c) {
    const Point2& a = corners[c];
    const Point2& b = corners[(c + 1) % corners.size()];
    const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
    auto size_along = [&](double t) { return size.at({a[0] + (b[0] - a[0]) * t / length, a[1] + (b[1] - a[1]) * t / length}); };
    std::vector<double> at{0.0};
    while (at.back() < length) {
      const double step = size_along(at.back());
      at.push_back(at.back() + std::fmin(step, size_along(at.back() + step)));
    }
    // The last step ends at the corner: spread the overshoot over the side.
    const double scale = length / at.back();
    for (std::size_t k = 0; k + 1 < at.size(); ++k)
      out.push_back({a[0] + (b[0] - a[0]) * at[k] * scale / length, a[1] + (b[1] - a[1]) * at[k] * scale / length});
  }
  return out;
}

// A circle as a polygon of at least 8 sides, sides about the size at its centre; the
// points clockwise (a hole).
std::vector<Point2> circle_hole(const Point2& c, double r, const SizeSpec& size) {
  const int n = std::max(8, static_cast<int>(std::ceil(2 * PI * r / size.at(c))));
  std::vector<Point2> out;
  for (int k = 0; k < n; ++k) out.push_back({c[0] + r * std::cos(-2 * PI * k / n), c[1] + r * std::sin(-2 * PI * k / n)});
  return out;
}

Case holed_square(const std::string& name, double cap) {
  Case c{name, {}, {cap / 8, 0.5, 0.0, 0.0, cap}};
  Loops loops{sized_polygon({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, c.size)};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) loops.push_back(circle_hole({0.25 * i, 0.25 * j}, 0.08, c.size));
  c.faces.push_back(std::move(loops));
  return c;
}

Case via_slab() {
  Case c{"vias-10^4", {}, {0.2, 0.0, 0.0, 0.0, 0.2}};
  Loops loops{sized_polygon({{0, 0}, {100, 0}, {100, 100}, {0, 100}}, c.size)};
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100; ++j) loops.push_back(circle_hole({i + 0.5, j + 0.5}, 0.15, c.size));
  c.faces.push_back(std::move(loops));
  return c;
}

Case many_faces() {
  Case c{"faces-64", {}, {0.02, 0.0, 0.0, 0.0, 0.02}};
  for (int f = 0; f < 64; ++f) {
    const double x = 2.0 * (f % 8), y = 2.0 * (f / 8);
    Loops loops{sized_polygon({{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}}, c.size)};
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) loops.push_back(circle_hole({x + i / 3.0, y + j / 3.0}, 0.1, c.size));
    c.faces.push_back(std::move(loops));
  }
  return c;
}

// A mesh of all faces of a case, points and triangles concatenated.
struct MeshOut {
  std::vector<Point2> points;
  std::vector<std::array<std::int64_t, 3>> triangles;
};

struct Quality {
  double smallest = 180.0;
  double share_below = 0.0;
};

double angle_at(const Point2& o, const Point2& u, const Point2& w) {
  const double x = (u[0] - o[0]) * (w[0] - o[0]) + (u[1] - o[1]) * (w[1] - o[1]);
  const double y = std::fabs((u[0] - o[0]) * (w[1] - o[1]) - (u[1] - o[1]) * (w[0] - o[0]));
  return std::atan2(y, x) * 180.0 / PI;
}

// The smallest angle, and the share below 28 degrees of the triangles that have no
// corner at an input corner sharper than 60 degrees.
Quality quality(const MeshOut& m, const Case& c) {
  auto key = [](const Point2& p) { return std::pair{std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1])}; };
  absl::flat_hash_set<std::pair<std::uint64_t, std::uint64_t>> input;
  for (const Loops& loops : c.faces)
    for (const auto& loop : loops)
      for (const Point2& p : loop) input.insert(key(p));
  absl::flat_hash_map<std::int64_t, double> face_angle;
  for (const auto& t : m.triangles)
    for (int k = 0; k < 3; ++k)
      if (input.contains(key(m.points[t[k]])))
        face_angle[t[k]] += angle_at(m.points[t[k]], m.points[t[(k + 1) % 3]], m.points[t[(k + 2) % 3]]);
  Quality q;
  std::size_t counted = 0, below = 0;
  for (const auto& t : m.triangles) {
    double smallest = 180.0;
    bool sharp = false;
    for (int k = 0; k < 3; ++k) {
      smallest = std::min(smallest, angle_at(m.points[t[k]], m.points[t[(k + 1) % 3]], m.points[t[(k + 2) % 3]]));
      auto it = face_angle.find(t[k]);
      sharp = sharp || (it != face_angle.end() && it->second < 60.0);
    }
    q.smallest = std::min(q.smallest, smallest);
    if (sharp) continue;
    ++counted;
    below += smallest < 28.0;
  }
  q.share_below = counted ? static_cast<double>(below) / static_cast<double>(counted) : 0.0;
  return q;
}

struct Ours {
  double seconds = 0;
  std::vector<double> face_seconds;
  MeshOut mesh;
};

Ours run_ours(const Case& c, const SizeField& field, int threads) {
  const FaceChart chart = testing::plane_face_chart();
  const ChartSizing sizing{{&field, c.size.cap}, &chart};
  std::vector<testing::PlanarFace> inputs;
  for (const Loops& loops : c.faces) inputs.push_back(testing::planar_face(loops));
  std::vector<PlanarMesh> meshes(inputs.size());
  std::vector<double> seconds(inputs.size());
  tbb::task_arena arena(threads);
  const auto t0 = Clock::now();
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, inputs.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const auto f0 = Clock::now();
            const testing::PlanarFace& face = inputs[i];
            const ChartRegion region{true, planar::build_loop_bands(face.loops), &chart};
            double h = std::numeric_limits<double>::infinity();
            for (const Point2& p : face.points) h = std::fmin(h, chart::surface_size_at(sizing, p));
            meshes[i] = planar::mesh(face.points, face.segments, sizing, region, h, 28.0);
            seconds[i] = seconds_since(f0);
          }
        },
        tbb::simple_partitioner());
  });
  Ours o;
  o.seconds = seconds_since(t0);
  o.face_seconds = std::move(seconds);
  for (const PlanarMesh& m : meshes) {
    const auto base = static_cast<std::int64_t>(o.mesh.points.size());
    o.mesh.points.insert(o.mesh.points.end(), m.points.begin(), m.points.end());
    for (const Cdt2::Triple& t : m.triangles)
      o.mesh.triangles.push_back({base + static_cast<std::int64_t>(t[0]), base + static_cast<std::int64_t>(t[1]),
                                  base + static_cast<std::int64_t>(t[2])});
  }
  return o;
}

// The one-thread face times on `threads` threads, each face to the least loaded
// thread in order.
double schedule_bound(const std::vector<double>& face_seconds, int threads) {
  std::vector<double> load(static_cast<std::size_t>(threads), 0.0);
  for (double t : face_seconds) *std::min_element(load.begin(), load.end()) += t;
  return *std::max_element(load.begin(), load.end());
}

void write_faces(const Case& c, const std::string& path) {
  std::ofstream f(path);
  f.precision(17);
  f << "size " << c.size.h0 << " " << c.size.g << " " << c.size.sx << " " << c.size.sy << " " << c.size.cap << "\n";
  f << "faces " << c.faces.size() << "\n";
  for (const Loops& loops : c.faces) {
    f << "loops " << loops.size() << "\n";
    for (const auto& loop : loops) {
      f << loop.size();
      for (const Point2& p : loop) f << " " << p[0] << " " << p[1];
      f << "\n";
    }
  }
}

struct Peer {
  double seconds = NAN;
  MeshOut mesh;
};

Peer run_peer(const std::string& peer, const std::string& faces, int threads, const std::string& dir) {
  const std::string out = dir + "/" + peer + ".bin", log = dir + "/" + peer + ".txt";
  const std::string cmd = "python3 " + std::string(QUELLON_SOURCE_DIR) + "/benchmarks/tet_planar_peers.py " + peer + " " +
                          faces + " " + std::to_string(threads) + " " + out + " > " + log;
  Peer p;
  if (std::system(cmd.c_str()) != 0) return p;
  std::ifstream(log) >> p.seconds;
  std::ifstream in(out, std::ios::binary);
  std::int64_t counts[2] = {0, 0};
  in.read(reinterpret_cast<char*>(counts), sizeof counts);
  p.mesh.points.resize(static_cast<std::size_t>(counts[0]));
  p.mesh.triangles.resize(static_cast<std::size_t>(counts[1]));
  in.read(reinterpret_cast<char*>(p.mesh.points.data()), static_cast<std::streamsize>(counts[0] * 16));
  in.read(reinterpret_cast<char*>(p.mesh.triangles.data()), static_cast<std::streamsize>(counts[1] * 24));
  return p;
}

void report(const char* who, double seconds, const MeshOut& m, const Case& c, const char* extra = "") {
  const Quality q = quality(m, c);
  std::printf("  %-14s %9.3f s %9zu triangles %11.0f tri/s  smallest %6.2f  below 28: %6.3f %%%s\n", who, seconds,
              m.triangles.size(), static_cast<double>(m.triangles.size()) / seconds, q.smallest, 100 * q.share_below,
              extra);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp ? tmp : "/tmp") + "/quellon_planar_bench";
  std::system(("mkdir -p " + dir).c_str());
  const char* r = std::getenv("QUELLON_BENCH_RUNS");
  const int runs = r ? std::max(1, std::atoi(r)) : 3;
  const bool peers = !std::getenv("QUELLON_BENCH_NO_PEER");
  const std::string only = argc > 1 ? argv[1] : "";

  std::vector<Case> cases{holed_square("holes-10^3", 0.05), holed_square("holes-10^4", 0.016),
                          holed_square("holes-10^5", 0.005), holed_square("holes-10^6", 0.0016), via_slab(),
                          many_faces()};
  for (const Case& c : cases) {
    if (c.name.rfind(only, 0) != 0) continue;
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    std::size_t boundary = 0;
    for (const Loops& loops : c.faces)
      for (const auto& loop : loops) {
        boundary += loop.size();
        for (const Point2& p : loop)
          for (int a = 0; a < 2; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
      }
    // The size field: exact where the tree is deep enough, the cap applied by the face size.
    const int depth = static_cast<int>(std::ceil(std::log2(std::max(hi[0] - lo[0], hi[1] - lo[1]) / c.size.h0))) + 1;
    const SizeField field =
        c.size.g == 0 ? testing::constant_size_field({lo[0] - 1, lo[1] - 1, -1}, {hi[0] + 1, hi[1] + 1, 1}, c.size.cap)
                      : testing::graded_size_field({lo[0], lo[1], -0.5}, {hi[0], hi[1], 0.5}, {c.size.sx, c.size.sy, 0},
                                                   c.size.h0, c.size.g, depth);
    const std::string faces = dir + "/" + c.name + ".faces";
    write_faces(c, faces);
    std::printf("%s: %zu faces, %zu boundary points\n", c.name.c_str(), c.faces.size(), boundary);
    std::fflush(stdout);

    std::vector<double> one, eight, gmsh_one, gmsh_eight, tri, bound;
    Ours last;
    Peer last_gmsh, last_tri;
    for (int run = 0; run < runs; ++run) {
      last = run_ours(c, field, 1);
      one.push_back(last.seconds);
      bound.push_back(schedule_bound(last.face_seconds, 8));
      eight.push_back(run_ours(c, field, 8).seconds);
      if (!peers) continue;
      last_gmsh = run_peer("gmsh", faces, 1, dir);
      gmsh_one.push_back(last_gmsh.seconds);
      if (c.faces.size() > 1) gmsh_eight.push_back(run_peer("gmsh", faces, 8, dir).seconds);
      last_tri = run_peer("triangle", faces, 1, dir);
      tri.push_back(last_tri.seconds);
    }
    char extra[160];
    std::snprintf(extra, sizeof extra, "  8 threads %.3f s (x%.2f; free cores %.3f s, x%.2f)", median(eight),
                  median(one) / median(eight), median(bound), median(one) / median(bound));
    report("ours", median(one), last.mesh, c, extra);
    if (!peers) continue;
    std::snprintf(extra, sizeof extra, "  8 threads %.3f s", median(gmsh_eight));
    report("gmsh frontal", median(gmsh_one), last_gmsh.mesh, c, gmsh_eight.empty() ? "" : extra);
    report("triangle", median(tri), last_tri.mesh, c);
    std::fflush(stdout);
  }
}
