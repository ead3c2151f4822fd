// STL import of a closed 10^6-triangle torus, binary and its ASCII twin: our
// read_surface followed by the closedness check (the whole Import primitive), beside
// assimp's ReadFile with JoinIdenticalVertices and numpy-stl's Mesh.from_file in the
// same run. Runs alternate tool by tool; medians and the per-round ratio print. The
// curved faces' search trees are built by the first closest-point query, not by the
// import; their build is timed on its own.
// Usage: import_bench [ROUNDS]   (default 5; files cached in $TMPDIR/quellon_import_bench)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "benchmarks/support/timing.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/import/reader.hpp"
#include "geometry-kernel/geom/import/soup.hpp"
#include "geometry-kernel/model/mesh_solid.hpp"
#include "geometry-kernel/model/primitive.hpp"

#ifdef QUELLON_HAVE_ASSIMP
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

// A torus of nu × nv quads, two triangles each, facing out; corners rounded to f32 once
// so that the binary and ASCII files hold the same values.
std::vector<std::array<std::array<float, 3>, 3>> torus(int nu, int nv) {
  auto p = [&](int i, int j) {
    const double u = 2 * std::numbers::pi * (i % nu) / nu, v = 2 * std::numbers::pi * (j % nv) / nv;
    const double w = 2.0 + 0.7 * std::cos(v);
    return std::array<float, 3>{float(w * std::cos(u)), float(w * std::sin(u)), float(0.7 * std::sin(v))};
  };
  std::vector<std::array<std::array<float, 3>, 3>> out;
  out.reserve(2 * std::size_t(nu) * nv);
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      out.push_back({p(i, j), p(i + 1, j), p(i + 1, j + 1)});
      out.push_back({p(i, j), p(i + 1, j + 1), p(i, j + 1)});
    }
  return out;
}

void write_files(const std::string& binary, const std::string& ascii) {
  const auto tris = torus(1000, 500);
  std::ofstream b(binary, std::ios::binary);
  std::string header(80, ' ');
  b.write(header.data(), 80);
  const auto n = static_cast<std::uint32_t>(tris.size());
  b.write(reinterpret_cast<const char*>(&n), 4);
  const float normal[3] = {0, 0, 0};
  const std::uint16_t attr = 0;
  for (const auto& t : tris) {
    b.write(reinterpret_cast<const char*>(normal), 12);
    b.write(reinterpret_cast<const char*>(t.data()), 36);
    b.write(reinterpret_cast<const char*>(&attr), 2);
  }
  std::ofstream a(ascii);
  a << "solid torus\n";
  for (const auto& t : tris) {
    a << "facet normal 0 0 0\n outer loop\n";
    for (const auto& q : t) a << fmt::format("  vertex {:.9g} {:.9g} {:.9g}\n", q[0], q[1], q[2]);
    a << " endloop\nendfacet\n";
  }
  a << "endsolid torus\n";
}

double seconds(const std::function<bool()>& run) {
  const auto t0 = clock_type::now();
  if (!run()) {
    std::fprintf(stderr, "a read failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// numpy-stl's read time from a Python child (its interpreter start not counted); a
// negative value when numpy-stl is not installed.
double numpy_stl_seconds(const std::string& path) {
  const std::string out = path + ".numpy_stl";
  const std::string cmd = fmt::format(
      "python3 -c \"import time,sys; from stl import mesh; t=time.perf_counter(); m=mesh.Mesh.from_file('{}'); "
      "open('{}','w').write(str(time.perf_counter()-t))\" 2>/dev/null",
      path, out);
  if (std::system(cmd.c_str()) != 0) return -1.0;
  double s = -1.0;
  std::ifstream(out) >> s;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / "quellon_import_bench";
  std::filesystem::create_directories(dir);
  const std::string binary = (dir / "torus_binary.stl").string(), ascii = (dir / "torus_ascii.stl").string();
  if (!std::filesystem::exists(binary) || !std::filesystem::exists(ascii)) write_files(binary, ascii);

  for (const auto& [label, path] : {std::pair{"binary", binary}, std::pair{"ascii", ascii}}) {
    std::vector<double> ours, parse_only, soup, check, trees, assimp, numpy_stl, ratio;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(seconds([&] {
        auto s = tessark::build_primitive(tessark::PrimitiveSpec{tessark::PrimitiveSpec::Import{path, 40.0, true}},
                                          std::nullopt);
        return s.ok();
      }));
      // The stages one by one: read, grouping into faces, closedness check.
      std::vector<tessark::Tri> triangles;
      parse_only.push_back(seconds([&] {
        auto r = tessark::import::read_triangles(path);
        if (r.ok()) triangles = std::move(r).value();
        return r.ok();
      }));
      tessark::FacetedSolid solid;
      soup.push_back(seconds([&] {
        solid = tessark::import::faceted_from_triangles(std::move(triangles), 40.0);
        return true;
      }));
      check.push_back(seconds([&] { return !tessark::closedness_error(solid.triangles).has_value(); }));
      trees.push_back(seconds([&] {
        for (const tessark::Carrier& c : solid.carriers)
          if (const auto* d = std::get_if<tessark::Carrier::Discrete>(&c.value)) d->surface->bvh();
        return true;
      }));
#ifdef QUELLON_HAVE_ASSIMP
      assimp.push_back(seconds([&] {
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(path, aiProcess_JoinIdenticalVertices);
        return scene != nullptr && scene->mNumMeshes > 0;
      }));
      ratio.push_back(ours.back() / assimp.back());
#endif
      if (const double s = numpy_stl_seconds(path); s >= 0) numpy_stl.push_back(s);
    }
    std::printf("%-6s 10^6 triangles, %d rounds, medians:\n", label, rounds);
    std::printf("  quellon import (read, group, check)  %.3f s\n", quellon::bench::median(ours));
    std::printf("  of which read_triangles              %.3f s\n", quellon::bench::median(parse_only));
    std::printf("           faceted_from_triangles      %.3f s\n", quellon::bench::median(soup));
    std::printf("           closedness check            %.3f s\n", quellon::bench::median(check));
    std::printf("  curved faces' trees (first query)    %.3f s\n", quellon::bench::median(trees));
    if (!assimp.empty())
      std::printf("  assimp ReadFile + JoinIdentical      %.3f s   ratio ours/assimp %.2f (median of rounds)\n",
                  quellon::bench::median(assimp), quellon::bench::median(ratio));
    if (!numpy_stl.empty()) std::printf("  numpy-stl Mesh.from_file            %.3f s\n", quellon::bench::median(numpy_stl));
  }
  return 0;
}
