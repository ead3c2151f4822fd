// sizing::build (the size field of a model: per-triangle sizes, feature lines, the
// octree with its region classifications and graded searches) on models of 10^4 to
// 10^6 triangles at 1 and 8 threads, beside gmsh's surface meshing (generate(2), OCC
// geometry) of the same shapes at the same sizes in the same run. Models:
//   sphere   a faceted sphere of radius 1 (icosphere levels 5 and 7, 2*10^4 and 3*10^5)
//   torus    a torus (R 1, r 0.3) in a box
//   vias     a 100 x 100 x 1 slab holding a 100 x 100 grid of vias (8-sided cylinders)
//   points   a unit box with 10^5 size points
// Sizes: relative chord deviation 1e-4 (a chord of R sqrt(8e-4) on a bend of radius R;
// 0.05 on the vias),
// maxh the field's default (an eighth of the model's extent), grading 0.5; gmsh gets
// MeshSizeMax = that maxh and MeshSizeFromCurvature = 2 pi / sqrt(8e-4), and for the
// size points a distance field with the same growth. The two do different work (ours a
// size field, gmsh a surface mesh): the figures say how the field's build compares with
// the surface mesh that follows it. The facet index (the model's, shared) is built
// before and timed apart (`index s`, one thread). Runs
// alternate with gmsh's; medians of QUELLON_BENCH_RUNS runs (default 3).
//
//   tet_sizing_build_bench [MODEL ...]   (default: all; QUELLON_BENCH_NO_PEER=1 skips gmsh)
//
// The machine may be shared: quote the medians and the load; pin with taskset.
#include <tbb/task_arena.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/support/timing.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/model/torus.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tet/sizing/tree.hpp"

namespace {

using namespace tessark;

constexpr double TOL = 1e-4;
// The vias' looser deviation: at 1e-4 their radius of 0.2 asks for some 10^7 triangles.
constexpr double VIA_TOL = 0.05;

// A solid of the model and the regions on its two sides.
struct Part {
  FacetedSolid solid;
  std::uint32_t region = 1;
  std::uint32_t outside = 0;
};

// The complex of nested, non-touching parts: vertices welded by their bits, one face per
// carrier, each face of the B-rep one complex face.
struct Model {
  std::string name;
  Plc plc;
  BrepModel brep;
  MeshSizing sizing;
  std::string gmsh_args;
};

void add_parts(Model& m, const std::vector<Part>& parts) {
  absl::flat_hash_map<std::array<std::uint64_t, 3>, std::uint32_t> weld;
  const auto vertex = [&](const Vec3& p) {
    const std::array<std::uint64_t, 3> key{std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]),
                                           std::bit_cast<std::uint64_t>(p[2])};
    auto [it, fresh] = weld.try_emplace(key, static_cast<std::uint32_t>(m.plc.vertices.size()));
    if (fresh) m.plc.vertices.push_back(p);
    return it->second;
  };
  for (const Part& part : parts) {
    const auto face0 = static_cast<std::uint32_t>(m.plc.carriers.size());
    for (std::size_t f = 0; f < part.solid.carriers.size(); ++f) {
      m.plc.carriers.push_back(part.solid.carriers[f]);
      m.plc.face_solids.push_back(0);
      m.plc.face_roles.push_back(static_cast<std::uint32_t>(f));
      BrepFace face;
      face.regions = {part.outside, part.region};
      face.plc_face = face0 + static_cast<std::uint32_t>(f);
      m.brep.faces.push_back(face);
    }
    for (std::size_t t = 0; t < part.solid.triangles.size(); ++t) {
      const Tri& tri = part.solid.triangles[t];
      const auto id = static_cast<std::uint32_t>(m.plc.triangles.size());
      m.plc.triangles.push_back({vertex(tri.v[0]), vertex(tri.v[1]), vertex(tri.v[2])});
      m.plc.triangle_sheets.push_back(0);
      const std::uint32_t face = face0 + part.solid.triangle_faces[t];
      m.plc.triangle_faces.push_back(face);
      m.plc.triangle_regions.push_back({part.outside, part.region});
      m.brep.faces[face].facets.push_back(id);
    }
  }
}

MeshSizing base_sizing(double tol = TOL) {
  MeshSizing s;
  s.face_curvature_default = tol;
  s.edge_curvature_default = tol;
  s.grading = 0.5;
  return s;
}

Model sphere(int level) {
  Model m{"sphere L" + std::to_string(level), {}, {}, base_sizing(), "sphere"};
  add_parts(m, {{prim::icosphere({0, 0, 0}, level, 1.0)}});
  return m;
}

Model torus_in_box() {
  Model m{"torus in box", {}, {}, base_sizing(), "torus"};
  PrimitiveSpec::Torus t{1.0, 0.3, {0, 0, 0}, {0, 0, 1}, 512, 160};
  add_parts(m, {{testing::box_solid({-2, -2, -1}, {2, 2, 1}), 1, 0}, {build_torus(t).value(), 2, 1}});
  return m;
}

Model slab_with_vias() {
  Model m{"slab, 10^4 vias", {}, {}, base_sizing(VIA_TOL), "vias"};
  std::vector<Part> parts{{testing::box_solid({0, 0, 0}, {100, 100, 1}), 1, 0}};
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100; ++j)
      parts.push_back({prim::cylinder({i + 0.5, j + 0.5, 0.2}, {0, 0, 0.6}, 8, 1, 0.2), 2, 1});
  add_parts(m, parts);
  return m;
}

Model size_points() {
  Model m{"10^5 size points", {}, {}, base_sizing(), "points"};
  add_parts(m, {{testing::box_solid({0, 0, 0}, {1, 1, 1})}});
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::ofstream out(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/quellon_sizing_points.txt");
  for (int i = 0; i < 100000; ++i) {
    const SizePoint p{{u(rng), u(rng), u(rng)}, 0.01 + 0.04 * u(rng)};
    m.sizing.size_points.push_back(p);
    out << p.at[0] << ' ' << p.at[1] << ' ' << p.at[2] << ' ' << p.h << '\n';
  }
  return m;
}

struct Run {
  double seconds = 0;
  std::size_t nodes = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The facet index is the model's, built once by its first user and shared: it is timed
// apart (index_seconds) and ready before the field's build starts.
Run run_ours(const Model& m, int threads, double& index_seconds) {
  tbb::task_arena arena(threads);
  Run r;
  arena.execute([&] {
    AssembledModel model;
    model.plc = m.plc;
    model.brep = m.brep;
    auto start = std::chrono::steady_clock::now();
    model.facet_index.get_or_build(model.plc);
    index_seconds = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const SizeField f = sizing::build(model, m.sizing);
    r.seconds = seconds_since(start);
    r.nodes = f.node_count();
  });
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const char* runs_env = std::getenv("QUELLON_BENCH_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 3;
  std::vector<std::string> wanted(argv + 1, argv + argc);
  const auto want = [&](const std::string& key) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), key) != wanted.end();
  };
  std::printf("%-18s %9s %10s %8s %10s %10s %7s %10s %12s\n", "model", "triangles", "nodes", "index s", "1 thr s",
              "8 thr s", "1/8", "gmsh 8 s", "gmsh tris");
  std::vector<std::pair<std::string, Model (*)()>> makers;
  if (want("sphere")) {
    makers.push_back({"sphere5", [] { return sphere(5); }});
    makers.push_back({"sphere7", [] { return sphere(7); }});
  }
  if (want("torus")) makers.push_back({"torus", torus_in_box});
  if (want("vias")) makers.push_back({"vias", slab_with_vias});
  if (want("points")) makers.push_back({"points", size_points});
  for (const auto& [key, make] : makers) {
    const Model m = make();
    std::vector<double> one, eight, peer, index;
    std::size_t nodes = 0;
    std::string peer_tris = "-";
    for (int r = 0; r < runs; ++r) {
      double index_seconds = 0;
      one.push_back(run_ours(m, 1, index_seconds).seconds);
      index.push_back(index_seconds);
      const Run e = run_ours(m, 8, index_seconds);
      eight.push_back(e.seconds);
      nodes = e.nodes;
      if (std::getenv("QUELLON_BENCH_NO_PEER")) continue;
      // gmsh's hmax is the field's default: an eighth of the model's extent.
      const tree::BuildScales sc = tree::build_scales(m.plc, m.sizing);
      const std::string out = "/tmp/quellon_sizing_gmsh.out";
      const std::string cmd = "python3 " + std::string(QUELLON_SOURCE_DIR) + "/benchmarks/tet_sizing_gmsh.py " +
                              m.gmsh_args + " " + std::to_string(sc.hmax) + " " + std::to_string(m.sizing.face_curvature_default) + " 8 > " + out;
      if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(out);
        double s = 0;
        std::size_t tris = 0;
        if (in >> s >> tris) {
          peer.push_back(s);
          peer_tris = std::to_string(tris);
        }
      }
    }
    const double m1 = quellon::bench::median(one), m8 = quellon::bench::median(eight);
    std::printf("%-18s %9zu %10zu %8.3f %10.3f %10.3f %7.2f %10s %12s\n", m.name.c_str(), m.plc.triangles.size(), nodes,
                quellon::bench::median(index), m1, m8, m1 / m8, peer.empty() ? "-" : std::to_string(quellon::bench::median(peer)).c_str(),
                peer_tris.c_str());
    std::fflush(stdout);
  }
}
