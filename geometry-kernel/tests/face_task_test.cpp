// The face jobs: loop chaining against the plain quadratic search it replaces, key
// translation, composite faces meshed as one (boundary, orientation, area, open edges
// kept), and the parallel loop's selection, order and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/tests/atlas_meshes.hpp"
#include "geometry-kernel/tests/atlas_support.hpp"
#include "geometry-kernel/tests/labelled_sheet.hpp"
#include "geometry-kernel/tet/surface/face_charting.hpp"
#include "geometry-kernel/tet/surface/face_task.hpp"
#include "geometry-kernel/tet/surface/topology.hpp"

using namespace tessark;
using tessark::testing::SheetFaceSpec;

namespace {

// A model of bare edges and uses for the chaining: edge i runs ends[i].first →
// ends[i].second; use j is (edge, forward).
BrepModel chain_model(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ends,
                      const std::vector<std::pair<std::uint32_t, bool>>& uses) {
  BrepModel m;
  for (const auto& [s, e] : ends) {
    BrepEdge edge;
    edge.start = s;
    edge.end = e;
    m.edges.push_back(edge);
  }
  for (const auto& [edge, forward] : uses) m.coedges.push_back({edge, 0, static_cast<std::uint8_t>(forward)});
  return m;
}

// The chaining as plainly stated: a linear search from the first remaining position,
// the last remaining use moved into the taken one's place.
std::vector<std::vector<std::uint32_t>> chain_by_search(const BrepModel& m, std::vector<std::uint32_t> uses) {
  const auto ends = [&](std::uint32_t u) {
    const BrepEdge& e = m.edges[m.coedges[u].edge];
    return m.coedges[u].forward ? std::pair{e.start, e.end} : std::pair{e.end, e.start};
  };
  std::vector<std::vector<std::uint32_t>> loops;
  while (!uses.empty()) {
    std::vector<std::uint32_t> loop{uses.back()};
    uses.pop_back();
    const std::uint32_t s = ends(loop[0]).first;
    std::uint32_t e = ends(loop[0]).second;
    while (e != s) {
      std::size_t i = 0;
      while (i < uses.size() && ends(uses[i]).first != e) ++i;
      if (i == uses.size()) break;
      loop.push_back(uses[i]);
      e = ends(uses[i]).second;
      uses[i] = uses.back();
      uses.pop_back();
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

double triangle_area(const Vec3& p, const Vec3& q, const Vec3& r) {
  return 0.5 * vec3::norm(vec3::cross(vec3::sub(q, p), vec3::sub(r, p)));
}

// The inputs of one pass over a labelled sheet, every face meshed at `size`.
struct JobFixture {
  tessark::testing::LabelledSheet sheet;
  tessark::testing::SheetSamples samples;
  SizeField field;
  MeshSizing sizing;
  surface::FaceGroups groups;
  std::vector<std::vector<Vec3>> extra;
  std::vector<std::uint8_t> copies;

  JobFixture(tessark::testing::LabelledSheet s, double spacing, double size)
      : sheet(std::move(s)),
        samples(sheet.model, spacing),
        field(tessark::testing::constant_size(size)),
        groups(surface::group_faces(sheet.plc, sheet.model, field, sizing)),
        extra(sheet.model.faces.size()) {}

  FaceJobInputs inputs() const {
    return {sheet.plc,         sheet.model, samples.points,  samples.keys,  samples.edge_samples,
            samples.segments,  samples.face_uses, samples.face_vertices, extra, copies,
            groups.group,      groups.interior,   field, sizing};
  }

  Vec3 position(const FaceMesh& mesh, std::uint64_t v) const {
    const VertexKey& key = mesh.vertices[v];
    if (const auto* own = std::get_if<VertexKey::FacePoint>(&key.value)) return mesh.points[own->index];
    const auto it = std::find(samples.keys.begin(), samples.keys.end(), key);
    EXPECT_NE(it, samples.keys.end());
    return samples.points[it - samples.keys.begin()];
  }

  // Per mesh edge (pair of keys' vertex indices, smaller first), its triangle count.
  static std::map<std::pair<std::uint64_t, std::uint64_t>, int> edge_counts(const FaceMesh& mesh) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> out;
    for (const auto& t : mesh.triangles)
      for (int k = 0; k < 3; ++k) ++out[{std::min(t[k], t[(k + 1) % 3]), std::max(t[k], t[(k + 1) % 3])}];
    return out;
  }
};

bool key_pair_less(const std::pair<VertexKey, VertexKey>& a, const std::pair<VertexKey, VertexKey>& b) {
  const auto order = [](const VertexKey& k) {
    if (const auto* s = std::get_if<VertexKey::EdgeSample>(&k.value)) return std::tuple{1u, s->edge, s->parameter};
    if (const auto* p = std::get_if<VertexKey::FacePoint>(&k.value)) return std::tuple{2u, p->index, 0.0};
    return std::tuple{0u, std::get<VertexKey::Vertex>(k.value).vertex, 0.0};
  };
  return std::pair{order(a.first), order(a.second)} < std::pair{order(b.first), order(b.second)};
}

// The composite's boundary, as pairs of keys (smaller sample id first) along every
// edge that is not interior.
std::vector<std::pair<VertexKey, VertexKey>> outline_pairs(const JobFixture& f) {
  std::vector<std::pair<VertexKey, VertexKey>> out;
  for (std::size_t e = 0; e < f.sheet.model.edges.size(); ++e) {
    if (f.groups.interior[e]) continue;
    const auto& list = f.samples.edge_samples[e];
    for (std::size_t j = 0; j + 1 < list.size(); ++j) {
      const std::uint32_t a = std::min(list[j], list[j + 1]), b = std::max(list[j], list[j + 1]);
      out.push_back({f.samples.keys[a], f.samples.keys[b]});
    }
  }
  std::sort(out.begin(), out.end(), key_pair_less);
  return out;
}

// The mesh's edges on one triangle, as key pairs ordered like outline_pairs.
std::vector<std::pair<VertexKey, VertexKey>> open_edges(const JobFixture& f, const FaceMesh& mesh) {
  std::vector<std::pair<VertexKey, VertexKey>> out;
  const auto id_of = [&](std::uint64_t v) {
    return std::find(f.samples.keys.begin(), f.samples.keys.end(), mesh.vertices[v]) - f.samples.keys.begin();
  };
  for (const auto& [edge, count] : JobFixture::edge_counts(mesh)) {
    EXPECT_LE(count, 2);
    if (count != 1) continue;
    auto [a, b] = edge;
    if (id_of(a) > id_of(b)) std::swap(a, b);
    out.push_back({mesh.vertices[a], mesh.vertices[b]});
  }
  std::sort(out.begin(), out.end(), key_pair_less);
  return out;
}

// Area and +z facing of a mesh in the plane z = 0.
void expect_flat_cover(const JobFixture& f, const FaceMesh& mesh, double area) {
  double sum = 0;
  for (const auto& t : mesh.triangles) {
    const Vec3 p = f.position(mesh, t[0]), q = f.position(mesh, t[1]), r = f.position(mesh, t[2]);
    EXPECT_GT(vec3::cross(vec3::sub(q, p), vec3::sub(r, p))[2], 0);
    sum += triangle_area(p, q, r);
  }
  EXPECT_NEAR(sum, area, 1e-12 * area);
}

SheetFaceSpec plane_spec() { return {tessark::testing::plane_surface()}; }

}  // namespace

TEST(FaceTask, ChainingFollowsTheUsesEndToStart) {
  // Vertices 0..3 of a square, edges 0→1, 1→2, 2→3, 3→0, and 4: 1→3.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ends = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {1, 3}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, bool>> uses;  // per use: edge, forward
    std::vector<std::uint32_t> list;
    std::vector<std::vector<std::uint32_t>> loops;
  };
  const Case cases[] = {
      {"a closed square out of order", {{0, true}, {2, true}, {1, true}, {3, true}}, {0, 1, 2, 3}, {{3, 0, 2, 1}}},
      {"the square reversed", {{0, false}, {1, false}, {2, false}, {3, false}}, {0, 1, 2, 3}, {{3, 2, 1, 0}}},
      {"an open chain is still a loop", {{1, true}, {0, true}}, {0, 1}, {{1, 0}}},
      {"a chain that does not continue", {{0, true}, {1, true}}, {0, 1}, {{1}, {0}}},
      {"the first remaining use by position wins", {{0, true}, {4, true}, {1, true}, {2, true}, {3, true}},
       {0, 1, 2, 3, 4}, {{4, 0, 1}, {2, 3}}},
      {"nothing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const BrepModel m = chain_model(ends, c.uses);
    EXPECT_EQ(surface::chain_loops(m, c.list), c.loops) << c.what;
  }
}

TEST(FaceTask, ChainingMatchesThePlainSearch) {
  std::mt19937 rng(1031);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t vertices = 2 + rng() % 6, edges = 1 + rng() % 40;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;
    for (std::uint32_t e = 0; e < edges; ++e) ends.push_back({std::uint32_t(rng() % vertices), std::uint32_t(rng() % vertices)});
    std::vector<std::pair<std::uint32_t, bool>> uses;
    std::vector<std::uint32_t> list;
    for (std::uint32_t u = 0; u < edges + rng() % 10; ++u) {
      uses.push_back({std::uint32_t(rng() % edges), rng() % 2 == 0});
      list.push_back(u);
    }
    std::shuffle(list.begin(), list.end(), rng);
    const BrepModel m = chain_model(ends, uses);
    ASSERT_EQ(surface::chain_loops(m, list), chain_by_search(m, list)) << "round " << round;
  }
}

TEST(FaceTask, KeysBecomeOneVertexEach) {
  const std::vector<VertexKey> sample_keys = {{VertexKey::Vertex{0}}, {VertexKey::Vertex{1}},
                                              {VertexKey::EdgeSample{3, 0.25}}, {VertexKey::EdgeSample{3, -0.0}}};
  // A seam sample (2) at two chart positions and two face points.
  LocalFaceMesh local;
  local.keys = {{0, 2}, {0, 0}, {1, 0}, {0, 2}, {0, 1}, {0, 3}, {7, 1}};
  local.points = {{5, 5, 5}, {6, 6, 6}};
  local.triangles = {{0, 1, 2}, {3, 2, 4}, {4, 5, 6}};
  const FaceMesh mesh = surface::translate_keys(local, sample_keys);
  const std::vector<VertexKey> expected = {{VertexKey::EdgeSample{3, 0.25}}, {VertexKey::Vertex{0}},
                                           {VertexKey::FacePoint{0}},        {VertexKey::Vertex{1}},
                                           {VertexKey::EdgeSample{3, -0.0}}, {VertexKey::FacePoint{1}}};
  EXPECT_EQ(mesh.vertices, expected);
  EXPECT_EQ(mesh.triangles, (std::vector<std::array<std::uint64_t, 3>>{{0, 1, 2}, {0, 2, 3}, {3, 4, 5}}));
  EXPECT_EQ(mesh.points, local.points);
  EXPECT_TRUE(mesh.point_ids.empty() && mesh.vertex_triangles.empty() && mesh.vertex_of_point.empty() &&
              mesh.moved.empty());
}

TEST(FaceTask, SeamSamplesBecomeOneVertex) {
  // The side of a cylinder, meshed in its unrolled chart: samples on the seam have two
  // chart positions, and the face mesh must close up across the seam.
  const auto cylinder = tessark::testing::recovered(prim::cylinder({0, 0, 0}, {0, 0, 2}, 30, 4, 0.7));
  const BrepModel& m = cylinder.model;
  std::size_t side = 0;
  while (side < m.faces.size() && m.face_surface(side).kind() != SurfaceKind::Cylinder) ++side;
  ASSERT_LT(side, m.faces.size());
  const tessark::testing::SheetSamples samples(m, 0.15);
  const SizeField field = tessark::testing::constant_size(0.15);
  const MeshSizing sizing;
  std::vector<std::uint64_t> roots(m.faces.size());
  for (std::size_t f = 0; f < roots.size(); ++f) roots[f] = f;
  const std::vector<std::uint8_t> interior(m.edges.size(), 0);
  const std::vector<std::vector<Vec3>> extra(m.faces.size());
  const FaceJobInputs inputs{cylinder.plc,      m,          samples.points, samples.keys, samples.edge_samples,
                             samples.segments,  samples.face_uses, samples.face_vertices, extra, {},
                             roots,             interior,   field,          sizing};

  const auto local = surface::mesh_face({cylinder.plc, m, side, samples.points, samples.edge_samples, samples.segments,
                                         samples.face_uses[side], samples.face_vertices[side], extra[side], field,
                                         sizing});
  ASSERT_TRUE(local.ok()) << to_text(local.error());
  std::set<LocalKey> distinct(local->keys.begin(), local->keys.end());
  ASSERT_LT(distinct.size(), local->keys.size()) << "no sample with two chart positions";

  const auto mesh = surface::mesh_face_task(inputs, side);
  ASSERT_TRUE(mesh.ok()) << to_text(mesh.error());
  EXPECT_EQ(mesh->vertices.size(), distinct.size());
  EXPECT_EQ(mesh->triangles.size(), local->triangles.size());
  // Open edges only along the edges the side uses once (the two circles), each sample
  // segment once; nothing open along the seam.
  std::map<std::uint32_t, int> uses_of_edge;
  for (std::uint32_t c : samples.face_uses[side]) ++uses_of_edge[m.coedges[c].edge];
  std::multiset<std::pair<std::uint64_t, std::uint64_t>> expected, open;
  const auto vertex_of = [&](std::uint32_t sample) {
    return static_cast<std::uint64_t>(std::find(mesh->vertices.begin(), mesh->vertices.end(), samples.keys[sample]) -
                                      mesh->vertices.begin());
  };
  for (const auto& [edge, count] : uses_of_edge) {
    if (count != 1) continue;
    const auto& list = samples.edge_samples[edge];
    for (std::size_t j = 0; j + 1 < list.size(); ++j) {
      const std::uint64_t a = vertex_of(list[j]), b = vertex_of(list[j + 1]);
      expected.insert({std::min(a, b), std::max(a, b)});
    }
  }
  for (const auto& [edge, count] : JobFixture::edge_counts(*mesh)) {
    EXPECT_LE(count, 2);
    if (count == 1) open.insert(edge);
  }
  EXPECT_EQ(open, expected);
}

TEST(FaceTask, CompositeFaceMeshesAsOne) {
  // Nine discrete unit squares, all below the size: one group.
  JobFixture f(tessark::testing::square_sheet({"ABC", "DEF", "GHI"}, "ABCDEFGHI", std::vector<SheetFaceSpec>(9)), 0.25,
               2.0);
  const std::uint64_t root = f.groups.group[0];
  for (std::uint64_t g : f.groups.group) ASSERT_EQ(g, root);
  const auto mesh = surface::mesh_face_task(f.inputs(), root);
  ASSERT_TRUE(mesh.ok()) << to_text(mesh.error());
  expect_flat_cover(f, *mesh, 9.0);
  // Its open edges are exactly the outline's sample segments, each once.
  EXPECT_EQ(open_edges(f, *mesh), outline_pairs(f));
  // The samples of edges inside the group are not used.
  for (const VertexKey& k : mesh->vertices)
    if (const auto* s = std::get_if<VertexKey::EdgeSample>(&k.value)) {
      EXPECT_EQ(f.groups.interior[s->edge], 0);
    }
  EXPECT_TRUE(mesh->point_ids.empty() && mesh->vertex_triangles.empty());
}

TEST(FaceTask, CompositeKeepsAnOpenEdgeInside) {
  // Two discrete squares side by side and an open edge along the first one's facet
  // diagonal, used by that face outside its loops.
  auto sheet = tessark::testing::square_sheet({"AB"}, "AB", std::vector<SheetFaceSpec>(2));
  BrepModel& m = sheet.model;
  const auto vertex_at = [&](const Vec3& p) {
    for (std::uint32_t v = 0; v < m.vertices.size(); ++v)
      if (m.vertices[v].point == p) return v;
    ADD_FAILURE() << "no B-rep vertex there";
    return 0u;
  };
  BrepEdge inner;
  inner.points = {{0, -1, 0}, {1, 0, 0}};
  inner.start = vertex_at(inner.points[0]);
  inner.end = vertex_at(inner.points[1]);
  inner.coedges = {static_cast<std::uint32_t>(m.coedges.size())};
  m.coedges.push_back({static_cast<std::uint32_t>(m.edges.size()), 0, 1});
  m.edges.push_back(inner);
  JobFixture f(std::move(sheet), 0.1, 2.0);
  ASSERT_EQ(f.groups.group, (std::vector<std::uint64_t>{0, 0}));
  const auto mesh = surface::mesh_face_task(f.inputs(), 0);
  ASSERT_TRUE(mesh.ok()) << to_text(mesh.error());
  expect_flat_cover(f, *mesh, 2.0);
  // Every segment of the open edge is a mesh edge between two triangles.
  const auto counts = JobFixture::edge_counts(*mesh);
  const auto vertex_of = [&](std::uint32_t sample) {
    return std::find(mesh->vertices.begin(), mesh->vertices.end(), f.samples.keys[sample]) - mesh->vertices.begin();
  };
  const auto& list = f.samples.edge_samples.back();
  ASSERT_GT(list.size(), 3u);
  for (std::size_t j = 0; j + 1 < list.size(); ++j) {
    const std::uint64_t a = vertex_of(list[j]), b = vertex_of(list[j + 1]);
    ASSERT_LT(std::max(a, b), mesh->vertices.size()) << "segment " << j;
    const auto it = counts.find({std::min(a, b), std::max(a, b)});
    ASSERT_NE(it, counts.end()) << "segment " << j;
    EXPECT_EQ(it->second, 2) << "segment " << j;
  }
}

TEST(FaceTask, JobsRunForRootsInInputOrder) {
  // A and B (discrete) merge; C is a periodic copy; D (plane, 2 × 1) stays alone. C and
  // D lie between other regions, so that neither joins A and B.
  std::vector<SheetFaceSpec> specs(4);
  specs[2].regions = {2, 0};
  specs[3] = plane_spec();
  specs[3].regions = {3, 0};
  JobFixture f(tessark::testing::square_sheet({"ABC", "DD."}, "ABCD", specs), 0.25, 1.5);
  ASSERT_EQ(f.groups.group[0], f.groups.group[1]);
  ASSERT_EQ(f.groups.group[2], 2u);
  ASSERT_EQ(f.groups.group[3], 3u);
  const std::uint64_t merged_root = f.groups.group[0], merged_member = merged_root == 0 ? 1 : 0;
  f.copies = {0, 0, 1, 0};
  const std::vector<std::uint64_t> order = {3, 2, merged_member, merged_root};
  const std::vector<FaceJob> jobs = surface::mesh_face_jobs(f.inputs(), order);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].face, 3u);
  EXPECT_EQ(jobs[1].face, merged_root);
  ASSERT_TRUE(jobs[0].mesh.ok() && jobs[1].mesh.ok());
  expect_flat_cover(f, *jobs[0].mesh, 2.0);
  expect_flat_cover(f, *jobs[1].mesh, 2.0);
  // Each job's record is the job run alone.
  for (const FaceJob& job : jobs) {
    const auto alone = surface::mesh_face_task(f.inputs(), job.face);
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(job.mesh->vertices, alone->vertices);
    EXPECT_EQ(job.mesh->triangles, alone->triangles);
  }
}

TEST(FaceTask, FailedJobsKeepTheirPlace) {
  // A and B form a composite whose members lost their facets; C meshes.
  std::vector<SheetFaceSpec> specs(3);
  JobFixture f(tessark::testing::square_sheet({"ABC"}, "ABC", specs), 0.25, 10.0);
  f.sheet.model.faces[0].facets.clear();
  f.sheet.model.faces[1].facets.clear();
  f.groups.group = {0, 0, 2};
  f.groups.interior.assign(f.sheet.model.edges.size(), 0);
  const std::vector<std::uint64_t> order = {2, 1, 0};
  const std::vector<FaceJob> jobs = surface::mesh_face_jobs(f.inputs(), order);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].face, 2u);
  EXPECT_TRUE(jobs[0].mesh.ok());
  EXPECT_EQ(jobs[1].face, 0u);
  ASSERT_FALSE(jobs[1].mesh.ok());
  EXPECT_EQ(to_text(jobs[1].mesh.error()), "face 0 is curved (composite) beyond its chart: no facets");
}
