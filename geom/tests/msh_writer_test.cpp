#include "geom/msh_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "common/tests/support/source_dir.hpp"
#include "geom/msh_reader.hpp"
#include "geom/tests/msh_test_util.hpp"

using namespace quellon;
using namespace quellon::msh;
using quellon::msh::testing::TempFile;
using tessark::BoundaryTri;
using tessark::NONE;
using tessark::PointTag;
using tessark::PointTagKind;
using tessark::VolumeMesh;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes and returns the file text and the unclaimed group names.
std::pair<std::string, std::vector<std::string>> write_text(const VolumeMesh& m,
                                                            const std::vector<VolumeGroup>& vg = {},
                                                            const std::vector<FaceGroup>& fg = {},
                                                            const std::vector<std::int32_t>& holes = {}) {
  TempFile f;
  auto w = FileWriter::create(f.path());
  EXPECT_TRUE(w.ok());
  auto names = write_msh(m, vg, fg, holes, *w);
  EXPECT_TRUE(names.ok());
  EXPECT_TRUE(w->commit().ok());
  return {slurp(f.path()), names.ok() ? *names : std::vector<std::string>{}};
}

// The text between a section header and its end marker.
std::string section(const std::string& text, const std::string& name) {
  auto b = text.find("$" + name + "\n");
  auto e = text.find("$End" + name + "\n");
  if (b == std::string::npos || e == std::string::npos) return "<missing>";
  b += name.size() + 2;
  return text.substr(b, e - b);
}

// 14 points; two tets in region 5 and one in region 9; a face tagged 6 on surface 2;
// point 0 on model vertex 4.
VolumeMesh sample_mesh() {
  VolumeMesh m;
  for (int i = 0; i < 14; ++i) m.points.push_back({double(i), 0.5 * i, -0.25 * i});
  m.point_tags.assign(14, PointTag{});
  m.point_tags[0] = PointTag{PointTagKind::Vertex, 4};
  m.tets = {{0, 1, 2, 3}, {10, 11, 12, 13}, {4, 5, 6, 7}};
  m.tet_regions = {5, 5, 9};
  BoundaryTri b;
  b.corners = {0, 1, 2};
  b.front = 0;
  b.back = 5;
  b.face_tag = 6;
  b.surface = 2;
  m.boundary = {b};
  BoundaryTri inner;
  inner.corners = {4, 5, 6};
  inner.front = 9;
  inner.back = 5;
  inner.surface = 3;
  m.boundary.push_back(inner);
  return m;
}

}  // namespace

TEST(MshWriter, WritesEntitiesNodesAndElementsOfAMeshWithoutGroups) {
  auto [text, unclaimed] = write_text(sample_mesh());
  EXPECT_TRUE(unclaimed.empty());
  EXPECT_EQ(text.rfind("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n", 0), 0u);
  EXPECT_EQ(section(text, "PhysicalNames"), "3\n2 6 \"tag_6\"\n3 5 \"region_5\"\n3 9 \"region_9\"\n");
  // Point 0 sits on model vertex 4: its own node block. As gmsh writes a model with
  // physical groups, only the elements of entities in a group are written: none on
  // the vertex, none on the inner surface 3, whose faces no group holds.
  EXPECT_NE(section(text, "Nodes").find("0 5 0 1\n1\n0 0 -0\n"), std::string::npos);
  std::string elements = section(text, "Elements");
  EXPECT_EQ(elements.rfind("3 4 1 4\n", 0), 0u) << elements;  // 3 tets and 1 triangle
  EXPECT_EQ(elements.find(" 15 "), std::string::npos);
  EXPECT_EQ(elements.find("2 4 2 "), std::string::npos);
  EXPECT_NE(section(text, "Entities").find("\n4 "), std::string::npos);  // the entity stays
  // Tet (10, 11, 12, 13): node tags 11 12 14 13.
  EXPECT_NE(elements.find(" 11 12 14 13\n"), std::string::npos);
  EXPECT_NE(elements.find("2 3 2 1\n"), std::string::npos);  // surface 2 -> entity 3
  // Coordinates in the shortest positional form, never with an exponent.
  EXPECT_NE(text.find("13 6.5 -3.25\n"), std::string::npos);
  EXPECT_EQ(text.find("e-"), std::string::npos);
  EXPECT_NE(section(text, "Entities").find("\n3 0 0 -0.5 2 1 -0 1 6 0\n"), std::string::npos)
      << section(text, "Entities");
}

TEST(MshWriter, WithoutAnyGroupEveryElementIsWritten) {
  // No tetrahedron and no face tag: no entity is in a physical group.
  VolumeMesh m = sample_mesh();
  m.tets.clear();
  m.tet_regions.clear();
  m.boundary.resize(1);
  m.boundary[0].face_tag = 0;
  auto [text, unclaimed] = write_text(m);
  EXPECT_EQ(section(text, "PhysicalNames"), "0\n");
  const std::string elements = section(text, "Elements");
  EXPECT_NE(elements.find("0 5 15 1\n1 1\n"), std::string::npos) << elements;
  EXPECT_NE(elements.find("2 3 2 1\n2 1 2 3\n"), std::string::npos) << elements;
}

TEST(MshWriter, GroupsHolesAndNumbering) {
  VolumeMesh m = sample_mesh();
  m.tet_regions = {7, 3, 9};
  // Region 9 is a hole: its tet and the interface's back side go; the interface stays.
  auto [text, unclaimed] = write_text(
      m, {{"metal", {7, 3}}, {"again", {3}}, {"far", {9}}},
      {{"ports", {2}}, {"walls", {3, 2}}}, {9});
  EXPECT_EQ(unclaimed, (std::vector<std::string>{"again"}));
  // Both regions of "metal" become physical volume 3; face groups follow face tag 6,
  // which, on a surface the groups hold, is no group of its own.
  EXPECT_EQ(section(text, "PhysicalNames"), "3\n2 7 \"ports\"\n2 8 \"walls\"\n3 3 \"metal\"\n");
  EXPECT_EQ(text.find("region_9"), std::string::npos);
  std::string nodes = section(text, "Nodes");
  EXPECT_EQ(nodes.find("\n8\n"), std::string::npos);  // point 7 belongs only to the hole
}

// Groups numbered by the caller keep their numbers; a face tag or a region outside
// every group whose own number a group has taken moves above them all, so that no two
// groups merge in the file.
TEST(MshWriter, GivenNumbersAndWhatWouldMeetThem) {
  VolumeMesh m = sample_mesh();  // face tag 6 on surface 2, regions 5 and 9
  m.boundary[1].face_tag = 4;    // the inner surface 3, in no group
  auto [text, unclaimed] = write_text(m, {{"air", {9}, 5}}, {{"pec", {2}, 4}, {"port", {}, 6}});
  EXPECT_TRUE(unclaimed.empty());
  // Surface 2 is in "pec" alone; surface 3's tag 4 is pec's number: it takes 7. Region
  // 5 would take 5, air's number: it takes 6.
  EXPECT_EQ(section(text, "PhysicalNames"),
            "4\n2 4 \"pec\"\n2 7 \"tag_7\"\n3 5 \"air\"\n3 6 \"region_5\"\n");
}

// Names are written between quotes, so a quote or a line break inside one would make
// gmsh read another name: such names are refused, and nothing is written.
TEST(MshWriter, RefusesNamesTheFileCannotCarry) {
  const struct {
    std::vector<VolumeGroup> volumes;
    std::vector<FaceGroup> faces;
    std::string want;
  } cases[] = {
      {{{"say \"hi\"", {5}}}, {}, R"(group name "say \"hi\"" holds a double quote)"},
      {{}, {{"two\nlines", {2}}}, R"(group name "two\nlines" holds a double quote)"},
      {{{"ok", {5}}}, {{"cr\r", {2}}}, R"(group name "cr\r" holds a double quote)"},
  };
  for (const auto& c : cases) {
    TempFile f;
    auto w = FileWriter::create(f.path());
    ASSERT_TRUE(w.ok());
    auto names = write_msh(sample_mesh(), c.volumes, c.faces, {}, *w);
    ASSERT_FALSE(names.ok()) << c.want;
    EXPECT_EQ(names.error().kind, ErrorKind::Value);
    EXPECT_EQ(names.error().message.rfind(c.want, 0), 0u) << names.error().message;
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(slurp(f.path()), "");
  }
  // Other characters pass through as they are.
  auto [text, unclaimed] = write_text(sample_mesh(), {{"m\u00e9tal 'x' \\", {5}}});
  EXPECT_NE(text.find("\"m\u00e9tal 'x' \\\""), std::string::npos);
}

TEST(MshWriter, EmptyMeshHeaders) {
  auto [text, unclaimed] = write_text(VolumeMesh{});
  EXPECT_EQ(section(text, "Nodes"), "0 0 0 0\n");
  EXPECT_EQ(section(text, "Elements"), "0 0 1 0\n");
  EXPECT_EQ(section(text, "PhysicalNames"), "0\n");
  EXPECT_EQ(section(text, "Entities"), "0 0 0 0\n");
}

TEST(MshWriter, FileErrorsCarryTheSystemText) {
  auto missing = FileWriter::create("/nonexistent/dir/out.msh");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Os);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  auto full = FileWriter::create("/dev/full");
  ASSERT_TRUE(full.ok());
  auto names = write_msh(sample_mesh(), {}, {}, {}, *full);
  Status flushed = full->commit();
  ASSERT_FALSE(names.ok() && flushed.ok());
  EXPECT_EQ((names.ok() ? flushed.error() : names.error()).message,
            "No space left on device (os error 28)");
}

TEST(MshWriter, RoundTripThroughOurReaderAndGmsh) {
  // A gmsh-made mesh, written by us, read back by us and by gmsh.
  std::string dir = "/tmp/quellon_msh_rt_" + std::to_string(::getpid());
  std::string src = quellon::test_support::source_dir();
  std::string script = src + "/geom/tests/gmsh_reference.py";
  ASSERT_EQ(std::system((std::string(QUELLON_PYTHON) + " " + script + " " + dir).c_str()), 0);
  auto first = read_msh(dir + "/box41.msh");
  ASSERT_TRUE(first.ok()) << first.error().message;
  const VolumeMesh& a = *first;
  std::uint32_t port_surface = NONE;
  for (const auto& t : a.boundary)
    if (t.face_tag == 7) port_surface = t.surface;
  ASSERT_NE(port_surface, NONE);
  std::string out = dir + "/ours.msh";
  {
    auto w = FileWriter::create(out);
    ASSERT_TRUE(w.ok());
    std::vector<VolumeGroup> vg;
    for (const auto& r : a.volume_regions) vg.push_back({r.name.value_or("?"), {std::int32_t(r.tag)}});
    ASSERT_TRUE(write_msh(a, vg, {{"port one", {port_surface}}}, {}, *w).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto second = read_msh(out);
  ASSERT_TRUE(second.ok()) << second.error().message;
  const VolumeMesh& b = *second;
  EXPECT_EQ(a.points, b.points);
  EXPECT_EQ(std::multiset(a.tets.begin(), a.tets.end()), std::multiset(b.tets.begin(), b.tets.end()));
  EXPECT_EQ(std::multiset(a.tet_regions.begin(), a.tet_regions.end()),
            std::multiset(b.tet_regions.begin(), b.tet_regions.end()));
  ASSERT_EQ(a.volume_regions.size(), b.volume_regions.size());
  for (std::size_t i = 0; i < a.volume_regions.size(); ++i) {
    EXPECT_EQ(a.volume_regions[i].tag, b.volume_regions[i].tag);
    EXPECT_EQ(a.volume_regions[i].name, b.volume_regions[i].name);
  }
  // The face group holds the tagged surface: the surface is written in it alone (number
  // 8, after the largest face tag), and its triangles come back with that tag.
  EXPECT_EQ(b.face_names, (std::map<std::uint32_t, std::string>{{8, "port one"}}));
  EXPECT_TRUE(b.face_groups.empty());
  for (const auto& t : b.boundary) {
    if (t.surface == port_surface) {
      EXPECT_EQ(t.face_tag, 8u);
    }
  }

  std::string cmd = std::string(QUELLON_PYTHON) + " " + script + " check " + out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string json;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) json.append(buf, n);
  auto info = nlohmann::json::parse(json);
  EXPECT_EQ(info["nodes"].get<std::size_t>(), a.points.size());
  std::size_t tets = 0;
  for (auto& [tag, n] : info["tets"].items()) tets += n.get<std::size_t>();
  EXPECT_EQ(tets, a.tets.size());
  std::set<std::string> names;
  for (auto& [key, name] : info["names"].items()) names.insert(name.get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"substrate", "air", "port one"}));
  std::system(("rm -rf " + dir).c_str());
}
