// The surface remesher beside gmsh on the same STL: a sphere (radius 1) and a torus
// (radii 1 and 0.4) tessellated by gmsh into about 10^5 facets, remeshed as one
// discrete face at size h. gmsh's figure is classifySurfaces + createGeometry +
// generate(2) of the written STL at h, timed inside the reference script (one thread)
// in the same run. Counters: our smallest angle and share of angles below 20°, gmsh's
// (gmsh_*), gmsh's seconds, our triangle count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tet/surface/remesh/remesh.hpp"

namespace {

using tessark::Vec3;
using Facets = std::vector<std::array<Vec3, 3>>;

struct Case {
  Facets facets;
  double gmsh_min_angle = 0, gmsh_share = 0, gmsh_seconds = 0;
};

const Case& reference(const std::string& shape, double facet_size, double h) {
  static std::map<std::string, Case> cache;
  auto [it, fresh] = cache.try_emplace(shape);
  if (fresh) {
    if (std::getenv("QUELLON_SOURCE_DIR") == nullptr) setenv("QUELLON_SOURCE_DIR", QUELLON_SOURCE_ROOT, 0);
    const auto ref = tessark::testing::python_reference("gmsh_remesh_reference.py",
                                                        {{"shape", shape}, {"facet_size", facet_size}, {"h", h}});
    if (ref.is_object()) {
      for (const auto& f : ref["facets"]) it->second.facets.push_back(f.get<std::array<Vec3, 3>>());
      it->second.gmsh_min_angle = ref["min_angle"];
      it->second.gmsh_share = ref["share_below_20"];
      it->second.gmsh_seconds = ref["seconds"];
    }
  }
  return it->second;
}

void remesh_case(benchmark::State& state, const std::string& shape, double facet_size, double h) {
  const Case& c = reference(shape, facet_size, h);
  if (c.facets.empty()) {
    state.SkipWithError("gmsh reference failed");
    return;
  }
  tessark::remesh::RemeshInput in;
  in.facets = c.facets;
  const tessark::remesh::SizeFunction size = [h](const Vec3&) { return h; };
  std::size_t triangles = 0;
  double smallest = 180;
  std::size_t below = 0;
  for (auto _ : state) {
    const auto r = tessark::remesh::remesh_face(in, size, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(std::string(r.error().detail).c_str());
      return;
    }
    triangles = r->triangles.size();
    smallest = 180;
    below = 0;
    for (const auto& t : r->triangles)
      for (int i = 0; i < 3; ++i) {
        const Vec3& a = r->points[t[i]];
        const Vec3 u = tessark::vec3::sub(r->points[t[(i + 1) % 3]], a), v = tessark::vec3::sub(r->points[t[(i + 2) % 3]], a);
        const double angle = std::acos(std::clamp(tessark::vec3::dot(u, v) / (tessark::vec3::norm(u) * tessark::vec3::norm(v)), -1.0, 1.0)) * 57.29577951308232;
        smallest = std::min(smallest, angle);
        below += angle < 20.0;
      }
  }
  state.counters["facets"] = static_cast<double>(c.facets.size());
  state.counters["triangles"] = static_cast<double>(triangles);
  state.counters["min_angle"] = smallest;
  state.counters["share_below_20"] = static_cast<double>(below) / (3.0 * static_cast<double>(triangles));
  state.counters["gmsh_min_angle"] = c.gmsh_min_angle;
  state.counters["gmsh_share_below_20"] = c.gmsh_share;
  state.counters["gmsh_seconds"] = c.gmsh_seconds;
}

BENCHMARK_CAPTURE(remesh_case, sphere, std::string("sphere"), 0.017, 0.05)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(remesh_case, torus, std::string("torus"), 0.019, 0.05)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
