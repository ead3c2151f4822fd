#include "geom/msh_reader.hpp"
#include "geom/tests/msh_test_util.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

using namespace quellon;
using namespace quellon::msh;
using quellon::msh::testing::TempFile;

namespace {

// Two tets sharing a face, two volume entities, one named surface with two physical
// tags, one curve and a point.
const char* kTwoTets41 = R"($MeshFormat
4.1 0 8
$EndMeshFormat
$PhysicalNames
3
2 5 "port  one"
3 1 "air"
3 2 substrate region
$EndPhysicalNames
$Comments
anything $Nodes here is skipped
$EndComments
$Entities
1 1 1 2
1 0 0 0 0
1 0 0 0 1 0 0 0 0
1 0 0 0 1 1 0 2 5 9 0
1 0 0 0 1 1 1 1 1 0
2 0 0 0 1 1 1 1 2 0
$EndEntities
$Nodes
2 5 1 5
3 1 0 3
1
2
3
0 0 0
1 0 0
0 1 0
3 2 0 2
5
4
0 0 -1
0 0 1
$EndNodes
$Elements
5 5 1 5
0 1 15 1
1 1
1 1 1 1
2 1 2
2 1 2 1
3 1 2 3
3 1 4 1
4 1 2 3 4
3 2 4 1
5 1 3 2 5
$EndElements
)";

std::string read_error(const std::string& content) {
  TempFile f(content);
  auto r = read_msh_file(f.path());
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind, ErrorKind::Value);
  const std::string& m = r.error().message;
  EXPECT_EQ(m.rfind(f.path() + ": ", 0), 0u) << m;
  return m.substr(f.path().size() + 2);
}

}  // namespace

TEST(MshReader, Reads41NodesElementsNamesAndEntities) {
  TempFile f(kTwoTets41);
  auto r = read_msh_file(f.path());
  ASSERT_TRUE(r.ok()) << r.error().message;
  const MshFile& m = *r;
  ASSERT_EQ(m.node_count(), 5u);
  EXPECT_EQ(m.node_tags, (std::vector<std::uint64_t>{1, 2, 3, 5, 4}));
  EXPECT_EQ(m.node_positions[1][0], 1.0);
  EXPECT_EQ(m.node_positions[4][2], 1.0);
  ASSERT_EQ(m.node_runs.size(), 2u);
  EXPECT_EQ(m.node_runs[1].entity_dim, 3);
  EXPECT_EQ(m.node_runs[1].entity_tag, 2u);
  EXPECT_EQ(m.node_runs[1].count, 2u);
  ASSERT_EQ(m.element_count(), 5u);
  ASSERT_EQ(m.element_runs.size(), 5u);
  EXPECT_EQ(m.element_runs[0].element_type, kElementPoint);
  EXPECT_EQ(m.element_runs[2].element_type, kElementTriangle);
  EXPECT_EQ(m.element_runs[2].entity_tag, 1u);
  ASSERT_EQ(m.tet_nodes.size(), 2u);
  EXPECT_EQ(m.tet_nodes[1], (std::array<std::uint64_t, 4>{1, 3, 2, 5}));
  EXPECT_EQ(m.physical_names.at({2, 5}), "port one");
  EXPECT_EQ(m.physical_names.at({3, 2}), "substrate region");
  EXPECT_EQ(m.entities.at({2, 1}), (std::vector<std::uint32_t>{5, 9}));
  EXPECT_EQ(m.entities.at({3, 2}), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(m.entities.at({0, 1}).empty());
}

TEST(MshReader, WindowsLineEndsReadTheSame) {
  std::string crlf;
  for (const char* p = kTwoTets41; *p; ++p) {
    if (*p == '\n') crlf += '\r';
    crlf += *p;
  }
  TempFile a(kTwoTets41), b(crlf);
  auto ra = read_msh_file(a.path());
  auto rb = read_msh_file(b.path());
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->node_tags, rb->node_tags);
  EXPECT_EQ(ra->tet_nodes, rb->tet_nodes);
  EXPECT_EQ(ra->physical_names, rb->physical_names);
  EXPECT_EQ(ra->entities, rb->entities);
}

TEST(MshReader, Version22TakesEntitiesFromElementTags) {
  TempFile f(R"($MeshFormat
2.2 0 8
$EndMeshFormat
$Entities
0 0 1 0
1 0 0 0 0 0 0 1 99 0
$EndEntities
$Nodes
4
10 0 0 0
11 1 0 0
12 0 1 0
13 0 0 1
$EndNodes
$Elements
3
1 4 2 7 3 10 11 12 13
2 2 2 4 6 10 11 12
3 2 2 8 6 10 11 13
$EndElements
$Elements
1
4 2 1 4 10 12 13
$EndElements
)");
  auto r = read_msh_file(f.path());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->element_count(), 4u);  // both $Elements sections count
  ASSERT_EQ(r->element_runs.size(), 3u);
  EXPECT_EQ(r->element_runs[0].entity_dim, 3);
  EXPECT_EQ(r->element_runs[0].entity_tag, 3u);
  EXPECT_EQ(r->element_runs[1].count, 2u);  // consecutive elements of one entity share a run
  EXPECT_EQ(r->element_runs[2].entity_tag, 0u);  // one tag: no entity
  ASSERT_EQ(r->node_runs.size(), 1u);
  EXPECT_EQ(r->node_runs[0].entity_dim, 3);
  EXPECT_EQ(r->node_runs[0].entity_tag, 0u);
  // The $Entities section of a 2.2 file is replaced by what the elements say.
  EXPECT_EQ(r->entities.count({2, 1}), 0u);
  EXPECT_EQ(r->entities.at({3, 3}), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(r->entities.at({2, 6}), (std::vector<std::uint32_t>{4, 8}));
  EXPECT_EQ(r->entities.at({2, 0}), (std::vector<std::uint32_t>{4}));
}

TEST(MshReader, RefusalsNameWhatFailed) {
  const std::string fmt41 = "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n";
  const std::string fmt22 = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n";
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "no $MeshFormat: not an MSH file"},
      {"hello\n\n", "no $MeshFormat: not an MSH file"},
      {"$MeshFormat\n", "the file ends inside a section"},
      {"$MeshFormat\n4.1 1 8\n$EndMeshFormat\n", "binary MSH files are not read; save as ASCII"},
      {"$MeshFormat\n3 0 8\n$EndMeshFormat\n", "MSH version 3 is not read (2.2 or 4.1)"},
      {"$MeshFormat\n4.2 0 8\n$EndMeshFormat\n", "MSH version 4.2 is not read (2.2 or 4.1)"},
      {"$MeshFormat\n4 0 8\n$EndMeshFormat\n", "MSH version 4 is not read (2.2 or 4.1)"},
      {"$MeshFormat\n4.1 0 8\n", "no $EndMeshFormat"},
      {"$MeshFormat\nabc 0 8\n$EndMeshFormat\n", "$MeshFormat, line 2: the version (a decimal number) expected, not abc"},
      {fmt41 + "$nodes\n1\n$EndNodes\n", "no $Endnodes"},
      {fmt22 + "$Nodes\n3\n1 0 0 0\n2 0 0 0\n$EndNodes\n", "$Nodes: 3 declared, 2 lines before $EndNodes"},
      {fmt22 + "$Nodes\n1\n-1 0 0 0\n$EndNodes\n", "$Nodes, line 6: a node tag (a whole number from 0) expected, not -1"},
      {fmt22 + "$Nodes\n1\n+-1 0 0 0\n$EndNodes\n", "$Nodes, line 6: a node tag (a whole number from 0) expected, not +-1"},
      {fmt22 + "$Nodes\n1\n18446744073709551616 0 0 0\n$EndNodes\n",
       "$Nodes, line 6: a node tag (a whole number from 0) expected, not 18446744073709551616"},
      {fmt22 + "$Nodes\n1\n1 0 nan(1) 0\n$EndNodes\n", "$Nodes, line 6: a coordinate (a decimal number) expected, not nan(1)"},
      // Counts that the lines do not match: an element the count leaves out would be
      // dropped unread; a count beyond the lines runs into the end marker. Blank lines
      // and the rest of an element's line do not count.
      {fmt22 + "$Elements\n1\n1 15 2 0 1 1\n2 15 2 0 1 1\n$EndElements\n",
       "$Elements: 1 declared, 2 lines before $EndElements"},
      {fmt22 + "$Elements\n1\n1 15 2 0 1 1 extra\n\n  \n2 15 2 0 1 1\n3 15 2 0 1 1\n$EndElements\n",
       "$Elements: 1 declared, 3 lines before $EndElements"},
      {fmt22 + "$Elements\n3\n1 15 2 0 1 1\n$EndElements\n", "$Elements: 3 declared, 1 line before $EndElements"},
      {fmt41 + "$Elements\n2 3 1 3\n0 1 15 1\n1 1\n3 1 4 1\n1 1 2 3 4\n2 1 2 3 5\n$EndElements\n",
       "$Elements: 2 declared, 3 lines before $EndElements"},
      {fmt41 + "$Elements\n2 3 1 3\n0 1 15 1\n1 1\n3 1 4 3\n1 1 2 3 4\n2 1 2 3 5\n$EndElements\n",
       "$Elements: 4 declared, 3 lines before $EndElements"},
      // The line is counted across sections and skipped ones.
      {fmt22 + "$Comments\nx\n\n$EndComments\n$Nodes\n2\n1 0 0 0\n\n-2 0.5 -0 0\n$EndNodes\n",
       "$Nodes, line 12: a node tag (a whole number from 0) expected, not -2"},
      {fmt22 + "$Elements\n1\n1 4 2 1 -1 1 2 3 4\n$EndElements\n",
       "$Elements, line 6: an entity tag (a whole number from 0 to 4294967295) expected, not -1"},
      {fmt22 + "$Nodes\n1\n1 0 NaN 0\n$EndNodes\n",
       "node 1 has a coordinate that is not a finite number"},
      {fmt22 + "$Nodes\n1\n7 1e400 0 0\n$EndNodes\n",
       "node 7 has a coordinate that is not a finite number"},
      {fmt22 + "$Elements\n1\n1 3 0 1 2 3 4\n$EndElements\n",
       "element type 3 is not read (points, lines, triangles, tets)"},
      {fmt41 + "$Elements\n1 1 1 1\n3 1 5 1\n1 1 2 3 4 5 6 7 8\n$EndElements\n",
       "element type 5 is not read (points, lines, triangles, tets)"},
      {fmt41 + "$PhysicalNames\n1\n300 2 \"x\"\n$EndPhysicalNames\n", "$PhysicalNames, line 6: a dimension (a whole number from 0 to 255) expected, not 300"},
      {"$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n\xff\xfe\n", "stream did not contain valid UTF-8"},
      // A hostile count never sizes an allocation: the file simply ends first.
      {fmt41 + "$Nodes\n1 18446744073709551615 1 1\n3 1 0 18446744073709551615\n1\n",
       "the file ends inside a section"},
      {fmt41 + "$Elements\n1 1 1 1\n3 1 4 18446744073709551615\n1 1 2 3 4\n",
       "the file ends inside a section"},
      // Bad tokens and markers are quoted with at most 64 bytes, never cut inside a
      // character (the 64th byte here starts a two-byte character).
      {fmt22 + "$Nodes\n1\n" + std::string(100, '7') + "x 0 0 0\n$EndNodes\n",
       "$Nodes, line 6: a node tag (a whole number from 0) expected, not " + std::string(64, '7') + "..."},
      {fmt22 + "$Nodes\n1\n" + std::string(63, 'a') + "\xc3\xa9zz 0 0 0\n$EndNodes\n",
       "$Nodes, line 6: a node tag (a whole number from 0) expected, not " + std::string(63, 'a') + "..."},
      {fmt41 + "$" + std::string(80, 'Q') + "\n", "no $End" + std::string(60, 'Q') + "..."},
      // A section header is kept whole to find its end; beyond 64 KiB it is refused.
      {fmt41 + "$A" + std::string(70000, ' ') + "B\n$EndA\n",
       "section header $A" + std::string(62, ' ') + "... is longer than 65536 bytes"},
      // Trailing white space and a plain line of any length are passed over.
      {fmt41 + "$A" + std::string(70000, ' ') + "\n" + std::string(70000, '1') + "\n$EndA\n" + "$Nodes\n",
       "the file ends inside a section"},
      {fmt41 + "$PartitionedEntities\n1\n0\n0 1 0 0\n5 0 1 1 1 0 0 0 0 0 0 0 0\n$EndPartitionedEntities\n",
       "partitioned entity 5 of dimension 1 has a parent of dimension 0"},
      // Triangles on a surface that $Entities does not declare would belong to no group.
      {fmt41 + "$Entities\n0 0 0 1\n1 0 0 0 1 1 1 0 0\n$EndEntities\n$Elements\n2 3 1 3\n3 1 4 1\n1 1 2 3 4\n"
               "2 5 2 2\n2 1 2 3\n3 1 2 4\n$EndElements\n",
       "$Elements has a block of 2 elements on surface entity 5, which $Entities does not declare"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.content), c.want) << c.content;
}

// Coordinates beyond the double range round to zero or infinity by their decimal
// value: where the first digit sits matters, not only the exponent's sign.
TEST(MshReader, OutOfRangeCoordinatesRoundByTheirValue) {
  const std::string zeros(400, '0');
  const std::string fmt22 = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n";
  TempFile tiny(fmt22 + "$Nodes\n1\n1 0." + zeros + "1 -0." + zeros + "5e3 1e-400\n$EndNodes\n");
  auto r = read_msh_file(tiny.path());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->node_count(), 1u);
  EXPECT_EQ(r->node_positions[0][0], 0.0);
  EXPECT_EQ(r->node_positions[0][1], 0.0);
  EXPECT_TRUE(std::signbit(r->node_positions[0][1]));
  EXPECT_EQ(r->node_positions[0][2], 0.0);

  const std::string huge = "1" + zeros + "e-10";
  EXPECT_EQ(read_error(fmt22 + "$Nodes\n1\n4 0 " + huge + " 0\n$EndNodes\n"),
            "node 4 has a coordinate that is not a finite number");
  EXPECT_EQ(read_error(fmt22 + "$Nodes\n1\n4 0 1e400x 0\n$EndNodes\n"),
            "$Nodes, line 6: a coordinate (a decimal number) expected, not 1e400x");
}

TEST(MshReader, MissingFileGivesTheSystemText) {
  auto r = read_msh_file("/nonexistent/dir/x.msh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "/nonexistent/dir/x.msh: No such file or directory (os error 2)");
}

TEST(MshReader, NamesAndLayoutEdgeCases) {
  // Quoted names lose their quotes and runs of blanks; unquoted names take the line.
  // $Nodes before $MeshFormat uses the 2.2 layout; surplus nodes are skipped.
  TempFile f(R"($Nodes
2
1 0 0 0
2 1 1 1
3 5 5 5
$EndNodes
$MeshFormat
4.1 0 8
$EndMeshFormat
$PhysicalNames
3
2 1 "a   b"
2 2 plain words here
2 3 "
$EndPhysicalNames
)");
  auto r = read_msh_file(f.path());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->node_count(), 2u);
  EXPECT_EQ(r->physical_names.at({2, 1}), "a b");
  EXPECT_EQ(r->physical_names.at({2, 2}), "plain words here");
  EXPECT_EQ(r->physical_names.at({2, 3}), "");
}

// A partitioned file reads as its model: nodes and elements of partition pieces go to
// their parent entities; elements on the boundaries between partitions and on ghost
// entities (copies of another partition's cells) are left out.
TEST(MshReader, PartitionPiecesMapToTheirModelEntities) {
  TempFile f(R"($MeshFormat
4.1 0 8
$EndMeshFormat
$Entities
0 0 1 1
4 0 0 0 1 1 1 1 7 0
1 0 0 0 1 1 1 1 2 0
$EndEntities
$PartitionedEntities
2
1
9 2
0 0 2 3
11 2 4 1 1 0 0 0 1 1 1 0 0
12 3 1 2 1 2 0 0 0 1 1 1 0 0
21 3 1 1 1 0 0 0 1 1 1 1 2 0
22 3 1 1 2 0 0 0 1 1 1 1 2 0
9 3 1 1 2 0 0 0 1 1 1 0 0
$EndPartitionedEntities
$Nodes
3 5 1 5
2 11 0 3
1
2
3
0 0 0
1 0 0
0 1 0
3 21 0 1
4
0 0 1
3 22 0 1
5
0 0 -1
$EndNodes
$Elements
5 6 1 6
2 11 2 1
1 1 2 3
2 12 2 1
2 1 2 3
3 21 4 1
3 1 2 3 4
3 22 4 1
4 1 3 2 5
3 9 4 2
5 1 2 3 4
6 1 3 2 5
$EndElements
)");
  auto r = read_msh_file(f.path());
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<DimTag> node_entity;
  for (const auto& run : r->node_runs) node_entity.insert(node_entity.end(), run.count, {run.entity_dim, run.entity_tag});
  EXPECT_EQ(node_entity, (std::vector<DimTag>{{2, 4}, {2, 4}, {2, 4}, {3, 1}, {3, 1}}));
  EXPECT_EQ(r->triangle_nodes.size(), 1u);
  ASSERT_EQ(r->tet_nodes.size(), 2u);
  EXPECT_EQ(r->tet_nodes[1], (std::array<std::uint64_t, 4>{1, 3, 2, 5}));
  for (const auto& run : r->element_runs) EXPECT_EQ(run.entity_tag, run.entity_dim == 2 ? 4u : 1u);
  // The whole read goes through: the ghost copies would be refused as repeated tets.
  auto mesh = read_msh(f.path());
  ASSERT_TRUE(mesh.ok()) << mesh.error().message;
  EXPECT_EQ(mesh->tets.size(), 2u);
  EXPECT_EQ(mesh->tet_regions, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(mesh->boundary.size(), 7u);  // the listed interior triangle and 6 hull faces
  EXPECT_EQ(mesh->boundary[0].face_tag, 7u);
}

// Peak memory of reading `path` in a child process, in KiB, with the child's own
// baseline before the read.
std::pair<long, long> child_peak_kib(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const long before = ru.ru_maxrss;
    auto r = read_msh_file(path);
    getrusage(RUSAGE_SELF, &ru);
    const long out[2] = {before, ru.ru_maxrss};
    ssize_t written = write(fds[1], out, sizeof out);
    _exit(written == sizeof out && !r.ok() ? 0 : 1);
  }
  close(fds[1]);
  long got[2] = {-1, -1};
  ssize_t n = read(fds[0], got, sizeof got);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != sizeof got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
  return {got[0], got[1]};
}

// A file of one 200 MB line is read token by token: memory stays bounded whatever the
// line's length, inside a section and in the main loop alike. (Heavy: a sanitizer build
// measures its own shadow memory.)
TEST(MshReader, HeavyOneLineFileReadsInBoundedMemory) {
  const std::string path = "/tmp/quellon_msh_one_line_" + std::to_string(::getpid());
  std::string chunk;
  for (int i = 0; i < 100000; ++i) chunk += "12345 ";
  for (const char* head : {"", "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n1 1 1 1\n3 1 0 1\n"}) {
    {
      std::ofstream out(path, std::ios::binary);
      out << head;
      for (int k = 0; k < 333; ++k) out << chunk;  // ~200 MB, no line feed
    }
    auto [before, peak] = child_peak_kib(path);
    ASSERT_GT(peak, 0) << head;
    EXPECT_LT(peak, 64 * 1024) << "baseline " << before << " KiB; " << head;
  }
  std::remove(path.c_str());
}

// Truncated and mutated versions of a valid file: each gives a file or a clear error.
TEST(MshReader, SurvivesTruncationAndMutation) {
  const std::string base = kTwoTets41;
  std::mt19937 rng(11);
  auto check = [](const std::string& content) {
    TempFile f(content);
    auto r = read_msh_file(f.path());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message.rfind(f.path() + ": ", 0), 0u);
      EXPECT_GT(r.error().message.size(), f.path().size() + 2);
    }
  };
  for (std::size_t n = 0; n <= base.size(); n += 3) check(base.substr(0, n));
  const char alphabet[] = "0123456789 \n$-+.eE\"\xc3\xff";
  for (int i = 0; i < 400; ++i) {
    std::string s = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(at, 1 + rng() % 8); break;
        default: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
      if (s.empty()) s = "x";
    }
    check(s);
  }
}

// The reader takes the file in chunks: tokens, multi-byte characters (a Unicode blank
// among them) and line ends that straddle a chunk edge read as anywhere else. The same
// content is read behind padding that moves the first edge across every byte of the
// names and through the node and element data at many places.
TEST(MshReader, ChunkEdgesAnywhereReadTheSame) {
  const std::size_t n_nodes = 6000, n_tris = 4000;
  std::vector<std::array<double, 3>> xyz(n_nodes);
  std::string body = "$PhysicalNames\n2\n3 1 \"m\xc3\xa9tal\xe3\x80\x80r\xc3\xa9gion\"\n2 5 plain   name\t here\n"
                     "$EndPhysicalNames\n$Entities\n0 0 1 1\n1 0 0 0 1 1 1 1 5 0\n"
                     "1 -0.5 -0.5 -0.5 1.5 1.5 1.5 1 1 0\n$EndEntities\n";
  body += "$Nodes\n1 " + std::to_string(n_nodes) + " 1 " + std::to_string(n_nodes) + "\n2 1 0 " +
          std::to_string(n_nodes) + "\n";
  for (std::size_t i = 1; i <= n_nodes; ++i) body += std::to_string(i) + (i % 5 ? "\n" : "  \r\n");
  const char* gaps[] = {" ", "\t", "   "};
  char num[40];
  for (std::size_t i = 0; i < n_nodes; ++i) {
    xyz[i] = {1.0 / 3.0 + 1e-3 * double(i), -1e-5 * double(i), 12345.678 * double(i)};
    for (int k = 0; k < 3; ++k) {
      std::snprintf(num, sizeof num, "%.17g", xyz[i][k]);
      body += num;
      body += k < 2 ? gaps[(i + k) % 3] : (i % 3 ? "\n" : "\r\n");
    }
  }
  body += "$EndNodes\n$Elements\n1 " + std::to_string(n_tris) + " 1 " + std::to_string(n_tris) + "\n2 1 2 " +
          std::to_string(n_tris) + "\n";
  std::vector<std::array<std::uint64_t, 3>> tris(n_tris);
  for (std::size_t k = 0; k < n_tris; ++k) {
    tris[k] = {k % n_nodes + 1, (7 * k) % n_nodes + 1, (13 * k + 5) % n_nodes + 1};
    body += std::to_string(k + 1) + " " + std::to_string(tris[k][0]) + " " + std::to_string(tris[k][1]) + " " +
            std::to_string(tris[k][2]) + "\n";
  }
  body += "$EndElements\n";

  const std::string head = "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Comments\n";
  const std::string tail = "\n$EndComments\n";
  const std::size_t names_line = head.size() + tail.size() + std::string("$PhysicalNames\n2\n").size();
  for (std::size_t p = 0; p < 80; ++p) {
    SCOPED_TRACE(p);
    // The first chunk ends 24 bytes into the names line for p = 0, 55 before it at the end.
    TempFile f(head + std::string(65536 - names_line - 24 + p, 'x') + tail + body);
    auto r = read_msh_file(f.path());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->physical_names.at({3, 1}), "m\xc3\xa9tal r\xc3\xa9gion");
    EXPECT_EQ(r->physical_names.at({2, 5}), "plain name here");
    EXPECT_EQ(r->entities.at({2, 1}), std::vector<std::uint32_t>{5});
    EXPECT_EQ(r->entities.at({3, 1}), std::vector<std::uint32_t>{1});
    ASSERT_EQ(r->node_count(), n_nodes);
    for (std::size_t i = 0; i < n_nodes; ++i) {
      ASSERT_EQ(r->node_tags[i], i + 1);
      ASSERT_EQ(r->node_positions[i], xyz[i]) << "node " << i + 1;
    }
    ASSERT_EQ(r->triangle_nodes, tris);
  }
}
