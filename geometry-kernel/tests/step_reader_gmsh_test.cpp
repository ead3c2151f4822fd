// The STEP reader's solids against gmsh (OpenCASCADE): gmsh-written solids of every
// surface kind, fillets, a loft, B-spline sweeps, measured on gmsh's own models as built,
// and the cadquery assemblies beside the tests, measured on gmsh's import of the same
// files. Per solid: the same face count, a volume within c·A (2c·A with a face curved
// both ways) and an area within 2(c/ρ)·A of gmsh's (c the chord tolerance, A the area,
// ρ the least radius of curvature), a box within 2c of gmsh's surface-mesh nodes; every
// directed triangle edge paired once with its reverse, and the volume positive.
// Grid lines and edge samples keep their chords within c of the surface. On a face
// straight in one direction a cell's diagonal sags no more than its curved side; on a
// sphere or torus it sags by both sides' sagittas, up to 2c, and the facets' mean
// sagitta, the volume deficit per area, reaches about 1.1c on a sphere's grid
// (R·h²·5/36 with R·h² = 8c at the step limit).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tbb/task_arena.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/source_dir.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/step/reader.hpp"
#include "geometry-kernel/step/tessellate/context.hpp"
#include "geometry-kernel/step/topology.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using nlohmann::json;

namespace {

const std::vector<std::string> kSolidModels = {"box",   "cylinder", "cone", "sphere", "torus",
                                               "fillets", "slanted", "fused", "loft", "spline_revolved",
                                               "spline_extruded"};

// The gmsh-written models, then the cadquery assemblies; written once per program.
const std::vector<std::string>& solid_step_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    const json written = tessark::testing::python_reference("gmsh_step_solids.py", {{"mode", "write"}, {"models", kSolidModels}});
    if (!written.is_array()) return out;
    for (const auto& t : written) out.push_back(t.get<std::string>());
    for (const char* name : {"translated.step", "rotated.step", "nested.step", "twice.step"}) {
      std::stringstream text;
      text << std::ifstream(quellon::test_support::source_dir() + "/geometry-kernel/tests/step_files/" + name,
                            std::ios::binary)
                  .rdbuf();
      out.push_back(text.str());
    }
    return out;
  }();
  return texts;
}

// The chord tolerance the reader takes for the text.
double chord_tolerance_of(const std::string& text) {
  auto file = part21::parse(text);
  StepDecoder decoder(*file);
  EXPECT_TRUE(step::decode_entities(decoder).ok());
  return 1e-3 * tessellate::model_size(decoder.brep);
}

struct SolidMeasures {
  double volume = 0.0, area = 0.0;
  std::array<double, 6> box{};
};

SolidMeasures measures_of(const FacetedSolid& s) {
  SolidMeasures m;
  m.volume = prim::signed_volume(s.triangles);
  for (int k = 0; k < 3; ++k) m.box[k] = std::numeric_limits<double>::infinity(), m.box[3 + k] = -m.box[k];
  for (const tessark::Tri& t : s.triangles) {
    m.area += 0.5 * vec3::norm(vec3::cross(vec3::sub(t.v[1], t.v[0]), vec3::sub(t.v[2], t.v[0])));
    for (const Vec3& p : t.v)
      for (int k = 0; k < 3; ++k) m.box[k] = std::min(m.box[k], p[k]), m.box[3 + k] = std::max(m.box[3 + k], p[k]);
  }
  return m;
}

// The directed edges whose count is not one or whose reverse is missing.
std::size_t unpaired_edges(const FacetedSolid& s) {
  using Key = std::array<std::uint64_t, 6>;
  absl::flat_hash_map<Key, int> count;
  auto key = [](const Vec3& a, const Vec3& b) {
    return Key{std::bit_cast<std::uint64_t>(a[0]), std::bit_cast<std::uint64_t>(a[1]), std::bit_cast<std::uint64_t>(a[2]),
               std::bit_cast<std::uint64_t>(b[0]), std::bit_cast<std::uint64_t>(b[1]), std::bit_cast<std::uint64_t>(b[2])};
  };
  for (const tessark::Tri& t : s.triangles)
    for (int k = 0; k < 3; ++k) ++count[key(t.v[k], t.v[(k + 1) % 3])];
  std::size_t bad = 0;
  for (const auto& [k, n] : count) {
    const auto reverse = count.find(Key{k[3], k[4], k[5], k[0], k[1], k[2]});
    bad += n != 1 || reverse == count.end() || reverse->second != 1;
  }
  return bad;
}

// Whether a face of the solid lies on a surface curved in two directions.
bool curved_both_ways(const FacetedSolid& s) {
  return std::ranges::any_of(s.carriers, [](const Carrier& carrier) {
    const CarrierKind kind = carrier.kind();
    return kind == CarrierKind::Sphere || kind == CarrierKind::Torus || kind == CarrierKind::Revolution ||
           kind == CarrierKind::Nurbs;
  });
}

double box_distance(const std::array<double, 6>& a, const json& b) {
  double d = 0.0;
  for (int k = 0; k < 6; ++k) d = std::max(d, std::abs(a[k] - b[k].get<double>()));
  return d;
}

TEST(StepReaderGmsh, HeavySolidsMatchGmshsModelsAndImports) {
  const auto& texts = solid_step_texts();
  ASSERT_EQ(texts.size(), kSolidModels.size() + 4) << "gmsh did not answer";
  // gmsh's models as built for the files it wrote (its re-read of "fused" loses most of
  // the sphere), its import for the assemblies.
  json measured = tessark::testing::python_reference("gmsh_step_solids.py", {{"mode", "built"}, {"models", kSolidModels}});
  const std::vector<std::string> assemblies(texts.begin() + static_cast<std::ptrdiff_t>(kSolidModels.size()), texts.end());
  const json imported = tessark::testing::python_reference("gmsh_step_solids.py", {{"mode", "measure"}, {"steps", assemblies}});
  ASSERT_TRUE(measured.is_array() && imported.is_array()) << "gmsh did not measure";
  for (const json& m : imported) measured.push_back(m);
  ASSERT_EQ(measured.size(), texts.size()) << "gmsh did not measure";
  for (std::size_t m = 0; m < texts.size(); ++m) {
    const std::string what = m < kSolidModels.size() ? kSolidModels[m] : "assembly " + std::to_string(m - kSolidModels.size());
    SCOPED_TRACE(what);
    const auto file = step::read_step(texts[m]);
    ASSERT_TRUE(file.ok()) << file.error();
    const double c = chord_tolerance_of(texts[m]);
    const json& volumes = measured[m];
    ASSERT_EQ(file->solids.size(), volumes.size());
    std::vector<bool> taken(volumes.size(), false);
    for (const StepSolid& solid : file->solids) {
      const SolidMeasures ours = measures_of(solid.solid);
      // Gmsh's volume of the nearest box.
      std::size_t best = 0;
      for (std::size_t v = 1; v < volumes.size(); ++v)
        if (box_distance(ours.box, volumes[v]["box"]) < box_distance(ours.box, volumes[best]["box"])) best = v;
      ASSERT_FALSE(taken[best]) << solid.name;
      taken[best] = true;
      const json& g = volumes[best];
      const double area = g["area"], rho = g["rho"].is_null() ? std::numeric_limits<double>::infinity() : g["rho"].get<double>();
      EXPECT_EQ(solid.solid.carriers.size(), g["faces"].get<std::size_t>()) << solid.name;
      EXPECT_GT(ours.volume, 0.0) << solid.name;
      const double sagitta = curved_both_ways(solid.solid) ? 2 * c : c;
      EXPECT_NEAR(ours.volume, g["volume"].get<double>(), sagitta * area + 1e-9 * area) << solid.name;
      EXPECT_NEAR(ours.area, area, 2 * (c / rho) * area + 1e-9 * area) << solid.name;
      EXPECT_LE(box_distance(ours.box, g["box"]), 2 * c) << solid.name;
      EXPECT_EQ(unpaired_edges(solid.solid), 0u) << solid.name;
    }
  }
}

// Every coordinate of every solid, in order.
std::vector<double> all_coordinates(const StepFile& file) {
  std::vector<double> out;
  for (const StepSolid& s : file.solids) {
    for (const tessark::Tri& t : s.solid.triangles)
      for (const Vec3& p : t.v) out.insert(out.end(), p.begin(), p.end());
    for (const Vec3& p : s.solid.points) out.insert(out.end(), p.begin(), p.end());
    for (const EdgeCurve& e : s.solid.edge_curves)
      for (const Vec3& p : e.samples) out.insert(out.end(), p.begin(), p.end());
    out.push_back(static_cast<double>(s.solid.carriers.size()));
  }
  return out;
}

TEST(StepReaderGmsh, SameBitsOnOneTwoAndEightThreads) {
  const auto& texts = solid_step_texts();
  ASSERT_FALSE(texts.empty()) << "gmsh did not answer";
  for (std::size_t m = 0; m < texts.size(); ++m) {
    std::vector<std::uint64_t> first;
    for (int threads : {1, 2, 8}) {
      std::vector<double> coordinates;
      tbb::task_arena(threads).execute([&] {
        const auto file = step::read_step(texts[m]);
        ASSERT_TRUE(file.ok()) << file.error();
        coordinates = all_coordinates(*file);
      });
      std::vector<std::uint64_t> bits;
      for (double x : coordinates) bits.push_back(std::bit_cast<std::uint64_t>(x));
      if (first.empty()) first = bits;
      else EXPECT_EQ(bits, first) << "model " << m << " on " << threads << " threads";
    }
  }
}

}  // namespace
