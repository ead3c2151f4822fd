// A composite face against gmsh: one side of the unit box, written by gmsh as an STL
// of about 10^4 facets, is cut into discrete faces: a centre and a frame of small cells
// around it. Every cell is smaller than the size field and shares its longest side with
// the centre, so all faces group into one composite; the face-size limit meshes it
// finer, and its mesh must cover the facets' area and come close to gmsh's own triangle
// count of the side at that size. The cells' corners are B-rep vertices, which the
// composite keeps: few of them, next to the mesh's points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "geometry-kernel/geom/import/reader.hpp"
#include "geometry-kernel/geom/import/weld.hpp"
#include "geometry-kernel/tests/atlas_support.hpp"
#include "geometry-kernel/tests/labelled_sheet.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tet/surface/face_task.hpp"
#include "geometry-kernel/tet/surface/topology.hpp"

using namespace tessark;

namespace {

double box_side_area(const Vec3& p, const Vec3& q, const Vec3& r) {
  return 0.5 * vec3::norm(vec3::cross(vec3::sub(q, p), vec3::sub(r, p)));
}

}  // namespace

TEST(HeavyFaceTaskGmsh, BoxSideMeshesAsOneComposite) {
  constexpr double width = 0.05;
  constexpr int cells = 9;            // per side of the frame, 0.1 long
  constexpr double field_size = 0.2;  // above a cell's diagonal, 0.112
  constexpr double h = 0.04;
  std::vector<double> cuts = {0.0};
  for (int i = 0; i <= cells; ++i) cuts.push_back(width + (1 - 2 * width) * i / cells);
  cuts.push_back(1.0);
  const auto cell_of = [&](double x) {
    return static_cast<int>(std::upper_bound(cuts.begin(), cuts.end(), x) - cuts.begin()) - 1;
  };
  char dir[] = "/tmp/quellon_box_side_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string stl = std::string(dir) + "/side.stl";
  const auto ref = tessark::testing::python_reference(
      "gmsh_box_side.py", {{"width", width}, {"cells", cells}, {"facet_size", 0.0145}, {"h", h}, {"stl", stl}});
  ASSERT_TRUE(ref.is_object()) << "gmsh reference failed";
  auto triangles = import::read_triangles(stl);
  std::system(("rm -rf " + std::string(dir)).c_str());
  ASSERT_TRUE(triangles.ok()) << triangles.error().text();
  ASSERT_EQ(triangles->size(), ref["facets"].get<std::size_t>());
  ASSERT_GT(triangles->size(), 9000u);

  const import::WeldedSoup soup = import::weld_corners(*triangles, import::SignedZeros::Equal);
  std::vector<PlcTriangle> corners;
  std::vector<std::uint32_t> labels;
  std::map<std::pair<int, int>, std::uint32_t> label_of{{{-1, -1}, 0}};  // the centre is face 0
  double facet_area = 0;
  for (const auto& c : soup.corners) {
    const Vec3 &p = soup.vertices[c[0]], &q = soup.vertices[c[1]], &r = soup.vertices[c[2]];
    ASSERT_GT(vec3::cross(vec3::sub(q, p), vec3::sub(r, p))[2], 0) << "facets face +z";
    facet_area += box_side_area(p, q, r);
    const int a = cell_of((p[0] + q[0] + r[0]) / 3), b = cell_of((p[1] + q[1] + r[1]) / 3);
    const int last = cells + 1;
    const bool frame = a == 0 || b == 0 || a == last || b == last;
    const auto key = frame ? std::pair{a, b} : std::pair{-1, -1};
    corners.push_back(c);
    labels.push_back(label_of.try_emplace(key, static_cast<std::uint32_t>(label_of.size())).first->second);
  }
  const auto sheet = tessark::testing::labelled_sheet(soup.vertices, corners, labels,
                                                      std::vector<tessark::testing::SheetFaceSpec>(label_of.size()));
  ASSERT_EQ(label_of.size(), 1u + 4 * (cells + 1));
  const SizeField field = tessark::testing::constant_size(field_size);
  MeshSizing sizing;
  sizing.limit_2 = h;
  const surface::FaceGroups groups = surface::group_faces(sheet.plc, sheet.model, field, sizing);
  const std::uint64_t root = groups.group[0];
  for (std::uint64_t g : groups.group) ASSERT_EQ(g, root);

  const tessark::testing::SheetSamples samples(sheet.model, h);
  const std::vector<std::vector<Vec3>> extra(sheet.model.faces.size());
  const FaceJobInputs inputs{sheet.plc,          sheet.model,           samples.points, samples.keys,
                             samples.edge_samples, samples.segments,    samples.face_uses,
                             samples.face_vertices, extra,              {},
                             groups.group,       groups.interior,       field,          sizing};
  const std::uint64_t faces[] = {root};
  const std::vector<FaceJob> jobs = surface::mesh_face_jobs(inputs, faces);
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(jobs[0].mesh.ok()) << to_text(jobs[0].mesh.error());
  const FaceMesh& mesh = *jobs[0].mesh;

  double area = 0;
  for (const auto& t : mesh.triangles) {
    Vec3 p[3];
    for (int k = 0; k < 3; ++k) {
      const VertexKey& key = mesh.vertices[t[k]];
      if (const auto* own = std::get_if<VertexKey::FacePoint>(&key.value)) {
        p[k] = mesh.points[own->index];
      } else {
        const auto it = std::find(samples.keys.begin(), samples.keys.end(), key);
        ASSERT_NE(it, samples.keys.end());
        p[k] = samples.points[it - samples.keys.begin()];
      }
    }
    area += box_side_area(p[0], p[1], p[2]);
  }
  EXPECT_NEAR(area, facet_area, 1e-9 * facet_area);
  // The remesher keeps edges between 0.8 and 4/3 of the size and stops collapsing once
  // they pass 0.8: its edges average about 0.85 of the size, where gmsh's frontal mesher
  // aims at the size itself, so it makes about 1.4 times gmsh's count.
  const double gmsh_count = ref["count"].get<double>();
  EXPECT_NEAR(static_cast<double>(mesh.triangles.size()), 1.4 * gmsh_count, 0.1 * gmsh_count)
      << mesh.triangles.size() << " triangles, gmsh " << gmsh_count;
}
