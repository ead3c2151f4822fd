// The STL and OBJ readers: reader choice by extension, the binary size rule, the
// ASCII and OBJ grammars with their messages, and survival of truncated and random
// input.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "geometry-kernel/geom/import/reader.hpp"
#include "geometry-kernel/tests/import_test_support.hpp"

using namespace tessark;
using namespace tessark::import;
using tessark::testing::ascii_stl;
using tessark::testing::binary_stl;
using tessark::testing::unit_cube;

namespace {

// The parse message of a failing read, or "ok".
template <class R>
std::string outcome(const R& r) {
  return r.ok() ? std::string("ok") : r.error().text();
}

const std::vector<Tri> kOne{Tri{{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}}}};

TEST(ImportReader, ExtensionPicksTheReader) {
  const std::pair<const char*, bool> cases[] = {
      {"a.stl", true},   {"a.STL", true},  {"dir/a.Stl", true},  {"/x.y/b.sTl", true}, {"a.stl/", true},
      {"a.obj", false},  {"a.stl.txt", false}, {"a.st", false},  {"a.stlx", false},  {"stl", false},
      {".stl", false},   {"dir/.stl", false}, {"..", false},      {"a.stl/..", false}, {"", false},
  };
  for (const auto& [path, stl] : cases) EXPECT_EQ(is_stl_path(path), stl) << path;
}

TEST(ImportReader, FilesGoThroughTheirReader) {
  tessark::testing::ScratchDir dir;
  const std::string bytes = binary_stl(kOne);
  for (const char* name : {"a.Stl", "b.STL"}) EXPECT_EQ(outcome(read_surface(dir.write(name, bytes), 40.0)), "ok");
  // Binary bytes are not UTF-8 text: the OBJ reader refuses them as an I/O error.
  for (const char* name : {"a.stl.txt", ".stl", "c"}) {
    auto r = read_surface(dir.write(name, bytes), 40.0);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, ImportError::Kind::Io) << name;
  }
  auto missing = read_surface(dir.path + "/none.stl", 40.0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ImportError::Kind::Io);
  EXPECT_TRUE(missing.error().text().starts_with("io error: No such file or directory")) << missing.error().text();
  auto folder = read_obj(dir.path, 40.0);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, ImportError::Kind::Io);
}

TEST(ImportReader, BinarySizeRule) {
  // 84 bytes and count 0: a binary STL without triangles.
  auto empty = parse_stl(binary_stl({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  // 134 bytes with count 1 is binary even when the header says "solid".
  const std::string solid_header = binary_stl(kOne, "solid looks like text");
  ASSERT_EQ(solid_header.size(), 134u);
  auto one = parse_stl(solid_header);
  ASSERT_TRUE(one.ok()) << one.error().text();
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_EQ(one.value()[0].v[1], (Vec3{1, 0, 0}));
  // One byte more: ASCII, and this text holds no facet.
  std::string text(80, ' ');
  text.replace(0, 5, "solid");
  tessark::testing::put_u32(text, 1);
  text.resize(135, 'x');
  EXPECT_EQ(outcome(parse_stl(text)), "parse error: no facets found");
  // Shorter than a header: ASCII.
  EXPECT_EQ(outcome(parse_stl("")), "parse error: no facets found");
}

// A binary file whose count disagrees with its size: fewer than 50 bytes past the last
// record are padding, taken as other readers take them (gmsh reads such a file); a
// truncated file, a count too large, or a whole record more are refused by what they
// are, not as text.
TEST(ImportReader, BinaryCountThatDisagreesWithTheSize) {
  const std::string one = binary_stl(kOne);  // 1.0f holds a byte 0x80: no UTF-8 text
  std::string huge_count = one;
  huge_count[80] = '\0';
  huge_count[83] = '\x80';  // 2^31 facets
  struct Case {
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      {one + std::string(7, '\x01'), "ok"},
      {one + std::string(49, ' '), "ok"},
      {one + std::string(50, ' '), "parse error: binary stl with 1 facets (the count at byte 80) is 184 bytes long, not 134"},
      {one.substr(0, 124), "parse error: binary stl with 1 facets (the count at byte 80) is 124 bytes long, not 134"},
      {huge_count,
       "parse error: binary stl with 2147483648 facets (the count at byte 80) is 134 bytes long, not 107374182484"},
  };
  for (const Case& c : cases) {
    auto r = parse_stl(c.bytes);
    EXPECT_EQ(outcome(r), c.want) << c.bytes.size();
    if (r.ok()) { EXPECT_EQ(r.value().size(), 1u); }
  }
  // Records that happen to be UTF-8 text (coordinates 0 and 2) with padding behind
  // them: no ASCII STL (no "solid"), so binary.
  const std::vector<Tri> twos{Tri{{Vec3{0, 0, 0}, Vec3{2, 0, 0}, Vec3{0, 2, 0}}}};
  auto padded = parse_stl(binary_stl(twos, "binary") + "xyz");
  ASSERT_TRUE(padded.ok()) << padded.error().text();
  EXPECT_EQ(padded.value()[0].v[2], (Vec3{0, 2, 0}));
}

TEST(ImportReader, BinaryValuesAreWidenedAndChecked) {
  std::vector<Tri> tris = unit_cube();
  tris[1].v[2] = {0.1, -2.5e-30, 3e30};  // widened from f32 exactly
  std::string nan_normals = binary_stl(tris, "x", std::numeric_limits<float>::quiet_NaN());
  auto r = parse_stl(nan_normals);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r.value().size(), 12u);
  EXPECT_EQ(r.value()[1].v[2][0], static_cast<double>(0.1f));
  EXPECT_EQ(r.value()[1].v[2][1], static_cast<double>(-2.5e-30f));
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    tris[3].v[1][2] = bad;
    EXPECT_EQ(outcome(parse_stl(binary_stl(tris))), "parse error: non-finite vertex in facet 3");
  }
}

TEST(ImportReader, AsciiStl) {
  const std::vector<Tri> cube = unit_cube();
  auto lf = parse_stl(ascii_stl(cube));
  auto crlf = parse_stl(ascii_stl(cube, "\r\n"));
  ASSERT_TRUE(lf.ok() && crlf.ok());
  EXPECT_EQ(lf.value().size(), 12u);
  for (std::size_t i = 0; i < cube.size(); ++i) {
    EXPECT_EQ(lf.value()[i].v, cube[i].v);
    EXPECT_EQ(crlf.value()[i].v, cube[i].v);
  }
  // Unicode white space separates tokens; a leading "+" is a sign.
  auto spaced = parse_stl("vertex\u00a0+1\u30002 3\nvertex 4\t5 6 7\nvertex 7 8 9\nendloop");
  ASSERT_TRUE(spaced.ok()) << spaced.error().text();
  EXPECT_EQ(spaced.value()[0].v[0], (Vec3{1, 2, 3}));
  EXPECT_EQ(spaced.value()[0].v[1], (Vec3{4, 5, 6}));  // a fourth number is ignored

  const std::string three = "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n";
  const std::pair<std::string, std::string> cases[] = {
      {"solid\n\nvertex 1 2\n", "parse error: bad vertex on line 3"},
      {"vertex 1 2 inf\n", "parse error: bad vertex on line 1"},
      {"vertex 1 2 1e999\n", "parse error: bad vertex on line 1"},
      {"vertex 1 2 nan\n", "parse error: bad vertex on line 1"},
      {"vertex 1,5 2 3\n", "parse error: bad vertex on line 1"},
      {"vertex 0x10 2 3\n", "parse error: bad vertex on line 1"},
      {three + "vertex 1 1 1\nendloop\n", "parse error: facet with 4 vertices on line 5"},
      {"outer loop\nendloop\n", "parse error: facet with 0 vertices on line 2"},
      {three, "parse error: no facets found"},  // vertices but no endloop
      {"VERTEX 0 0 0\nVERTEX 1 0 0\nVERTEX 0 1 0\nENDLOOP\n", "parse error: no facets found"},
      {"solid \xff\n", "parse error: ascii stl is not valid utf-8"},
      // A file cut short in its last facet: that facet is not dropped without a word.
      {three + "endloop\nvertex 5 5 5", "parse error: the last facet's 1 vertices are not closed by endloop"},
      {"solid t\n" + three + "endloop\nfacet normal 0 0 1\nouter loop\n" + three + "endfacet\nendsolid\n",
       "parse error: the last facet's 3 vertices are not closed by endloop"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(parse_stl(text)), want) << text;
}

TEST(ImportReader, Obj) {
  const std::string four = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
  auto corners = parse_obj("# c\nv 0 0 0 1 0.5 0.5\nvt 0 0\nv 1 0 0\nvn 0 0 1\nv 0 1 0 # tail\nf 1/1/1 2//2 3/3\nf -3 -2 -1\n");
  ASSERT_TRUE(corners.ok()) << corners.error().text();
  ASSERT_EQ(corners.value().size(), 2u);
  EXPECT_EQ(corners.value()[0].v, (std::array<Vec3, 3>{Vec3{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(corners.value()[1].v, corners.value()[0].v);

  auto fan = parse_obj(four + "f 1 2 3 4\n");
  ASSERT_TRUE(fan.ok());
  ASSERT_EQ(fan.value().size(), 2u);
  EXPECT_EQ(fan.value()[0].v, (std::array<Vec3, 3>{Vec3{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}));
  EXPECT_EQ(fan.value()[1].v, (std::array<Vec3, 3>{Vec3{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}));

  const std::pair<std::string, std::string> cases[] = {
      {four + "f 1 2\n", "parse error: face with 2 corners on line 5"},
      {four + "f 1 2 5\nv 2 2 2\n", "parse error: face index out of range on line 5"},
      {four + "f 1 2 -5\n", "parse error: face index out of range on line 5"},
      {four + "f 0 1 2\n", "parse error: face index 0 on line 5"},
      {four + "f 1 2 1.5\n", "parse error: bad face index on line 5"},
      {four + "f 1 2 a\n", "parse error: bad face index on line 5"},
      {four + "f 1 2 /3\n", "parse error: bad face index on line 5"},
      {four + "f 1 2 3 # note\n", "parse error: bad face index on line 5"},
      {four + "f 1 2 99999999999999999999\n", "parse error: bad face index on line 5"},
      {four + "f 1 2 +3\n", "ok"},
      {"\n\n\nv 1 2\n", "parse error: bad vertex on line 4"},
      {"v 1 2 inf\n", "parse error: bad vertex on line 1"},
      {"V 0 0 0\nv 1 0 0\nv 0 1 0\nF 1 2 3\n", "parse error: no faces found"},
      {four, "parse error: no faces found"},
      {four + "f 1 2 3", "ok"},
      {four + "vertex 1 2 3\nfo 1 2 3\nf 1 2 3\r\n", "ok"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(parse_obj(text)), want) << text;
  auto bad = parse_obj(four + "f 1 2 3\n# \xc3\x28\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ImportError::Kind::Io);
}

// Every prefix of well-formed files and random bytes: each read ends with triangles or
// a parse or I/O error, never a crash or a hang (the sanitizer pass runs this too).
TEST(ImportReader, TruncatedAndRandomInput) {
  const std::vector<Tri> cube = unit_cube();
  std::string obj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nf 1 2 3 4\nf -1 1/2/3 2//1\nf 5 4 3\n";
  const std::string files[] = {binary_stl(cube), ascii_stl(cube, "\r\n"), obj};
  auto check = [](const std::string& bytes) {
    for (auto r : {parse_stl(bytes), parse_obj(bytes)})
      if (!r.ok()) {
        EXPECT_NE(r.error().kind, ImportError::Kind::NotClosed);
        EXPECT_FALSE(r.error().message.empty());
      }
  };
  for (const std::string& file : files)
    for (std::size_t n = 0; n <= file.size(); ++n) check(file.substr(0, n));
  std::mt19937_64 rng(84);
  const std::string alphabet = "vf \n\r/-+.0123456789eEinfa#\xc2\xa0\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(rng() % 300, '\0');
    const bool text = round % 2 == 0;
    for (char& c : bytes) c = text ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    check(bytes);
    // A random record body behind a valid binary size.
    std::string body = binary_stl(std::vector<Tri>(rng() % 4));
    for (std::size_t i = 84; i < body.size(); ++i) body[i] = static_cast<char>(rng());
    check(body);
  }
}

}  // namespace
