// The mesher's user texts and short texts for every error, byte for byte, on a small
// hand-made model (faces of several surface kinds, one without facets), the face
// labels, the spot list's log form, and broken models stopping as internal errors.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/mesher/errors.hpp"

using namespace tessark;

namespace {

// Expected tail of the texts for surface edges that cannot be made Delaunay, when their spots are
// not too close together for the model's size. The curved-face texts end in wording of their own,
// so they spell it out in full.
const std::string kClosing =
    ". The geometry there is finer than the mesh can follow (tiny edges, sliver faces, faces meeting at a grazing "
    "angle or nearly touching): repair it, or give the faces there a smaller size.";

// Faces 0 to 12; face 3 a plane, 5 a sphere without facets, 7 and 12 cylinders, 8 a
// torus. Face 12's first facet has the centroid (0, 1.5, 2).
struct Model {
  // The points' box is 1 x 2 x 2, so its diagonal is 3: the extent that the test of lengths at
  // every scale relies on. Moving a point changes that number and the centroids in the expected
  // labels.
  std::vector<Vec3> points = {{0, 1, 2}, {0, 2, 2}, {0, 1.5, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Triangle 0 has its three corners on one line and thus no area, yet its centroid is still the
  // plain mean of the corners: y = (1 + 2 + 1.5) / 3 = 1.5. Triangles 1 and 2 share their corners
  // in opposite order, both with centroid (1/3, 1/3, 1/3).
  std::vector<PlcTriangle> triangles = {{0, 1, 2}, {3, 4, 5}, {5, 4, 3}};
  // The faces refer to these lists rather than holding copies: the last test changes
  // cylinder_facets[0] after construction and expects face 12 to see it.
  std::vector<std::uint32_t> plane_facets = {1, 2}, cylinder_facets = {0};
  // A face's second member indexes this list: 0 plane, 1 sphere, 2 cylinder, 3 torus.
  std::vector<SurfaceKind> kinds = {SurfaceKind::Plane, SurfaceKind::Sphere, SurfaceKind::Cylinder,
                                    SurfaceKind::Torus};
  std::vector<MeshedFace> faces;
  Model() {
    // All 13 faces start as planes and the lines below replace four of them. Face 12 is the last
    // valid one, so 13 is the first number past the end.
    faces.assign(13, MeshedFace{plane_facets, 0});
    faces[5] = {{}, 1};
    faces[7] = faces[12] = {cylinder_facets, 2};
    faces[8] = {plane_facets, 3};
  }
  // The view refers to this model's lists, so the model has to outlive it. Region labels stay
  // empty here, which is why regions go by number alone unless a test sets them.
  MeshedModel view() const { return {points, triangles, faces, kinds, {}}; }
};

// Built in place: from a temporary Surface g++ 12 warns that a vector of the moved-from
// error "may be used uninitialized".
MeshError surface_error(SurfaceError e) {
  return {decltype(MeshError::value)(std::in_place_type<MeshError::Surface>, std::move(e))};
}

}  // namespace

TEST(MeshError, FaceLabels) {
  const Model m;
  // The label takes its point from the face's first facet only, printed with six decimals.
  EXPECT_EQ(MeshError::face_label(m.view(), 12), "face 12 (cylinder) near (0.000000, 1.500000, 2.000000)");
  EXPECT_EQ(MeshError::face_label(m.view(), 3), "face 3 (plane) near (0.333333, 0.333333, 0.333333)");
  // Without facets there is no centroid to print, so the label stops after the kind.
  EXPECT_EQ(MeshError::face_label(m.view(), 5), "face 5 (sphere)");
  // A face number outside the model gives "?" instead of an error. 99 is far outside, 13 is one
  // past the last face, and in an empty model even face 0 is unknown.
  EXPECT_EQ(MeshError::face_label(m.view(), 99), "face 99 (?)");
  EXPECT_EQ(MeshError::face_label(m.view(), 13), "face 13 (?)");
  EXPECT_EQ(MeshError::face_label(MeshedModel{}, 0), "face 0 (?)");
}

TEST(MeshError, Messages) {
  const Model m;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The shortest edge, 0.001, is below the size 0.05, so the text names both. It is also far above
  // 1e-6 of the extent (3e-6), so the text for parts drawn too close together does not apply.
  const Near worst{3, "plane", 4, {0, 0, 1}, 0.001, 0.05};
  // Here the shortest edge, 0.2, is above the size 0.05, so only the mesh size is given.
  const Near torus{8, "torus", 3, {2, 0.5, 1}, 0.2, 0.05};
  const std::string two_spots =
      "cannot mesh: 7 edges of the surface mesh cannot be made Delaunay; splitting them only makes more, worst at "
      "(0.000000, 0.000000, 1.000000) on face 3 (plane), whose shortest edge 0.001 m is below the mesh size 0.05 m "
      "there; also at (2.000000, 0.500000, 1.000000) on face 8 (torus), at a mesh size of 0.05 m there" +
      kClosing;
  // The edge total in a text is the error's own first number and not a sum over the listed spots:
  // the case with 5 edges lists no spot, and the cases with 2 list one spot that has 1.
  const struct {
    MeshError error;
    std::string text;
  } cases[] = {
      {{MeshError::RegionNotClosed{3, 4, {0.5, -1, 2}}},
       "cannot mesh: region 3 is not closed (4 open edges, one at (0.500000, -1.000000, 2.000000)). Its solids have "
       "gaps, or faces that overlap without meeting exactly: repair the input there."},
      {{MeshError::RegionNotFilled{2, {{0, 1, 2}, {0.25, 0.125, 1e-7}}}},
       "cannot mesh: region 2 cannot be filled near (0.250000, 0.125000, 0.000000): its surface mesh is not Delaunay "
       "there, which comes from geometry far below the mesh size. Repair it there, or give the faces there a "
       "smaller size."},
      // The face's kind comes from the model, not from the error.
      {surface_error({SurfaceError::CurvedBeyondChart{12, "composite", "its boundary folds over", std::nullopt, 0.0}}),
       "cannot mesh face 12 (cylinder) near (0.000000, 1.500000, 2.000000): its boundary folds over. The face is "
       "degenerate or folds over its surface: check it in the CAD."},
      // A spot, when the stage gives one, is named with the size there.
      {surface_error({SurfaceError::CurvedBeyondChart{12, "discrete", "its triangles keep splitting",
                                                      Vec3{57.25, 183.5, 409}, 0.45}}),
       "cannot mesh face 12 (cylinder) near (0.000000, 1.500000, 2.000000): its triangles keep splitting, worst at "
       "(57.250000, 183.500000, 409.000000) where the mesh size is 0.45 m. The geometry there is finer than the "
       "mesh can follow: repair it, or give the face a smaller size there."},
      {surface_error({SurfaceError::EmptyMesh{5}}),
       "cannot mesh face 5 (sphere): its mesh is empty. The face is degenerate (no area at the mesh size): remove it "
       "or merge it into its neighbour."},
      {surface_error({SurfaceError::PeriodicMismatch{99}}),
       "cannot mesh face 99 (?): it does not match its periodic partner. The two faces must be exact moved copies of "
       "each other."},
      {surface_error({SurfaceError::BrokenFace{7, "cylinder", 2, 0, 1}}),
       "cannot mesh face 7 (cylinder) near (0.000000, 1.500000, 2.000000): its mesh has 2 open edges, 0 edges on "
       "more than two triangles and 1 boundary segments left out. The face crosses itself or is degenerate: check "
       "it in the CAD."},
      {surface_error({SurfaceError::EdgeSamplesNeeded{{{1, 0.5}, {1, 0.25}, {4, 2.0}}}}),
       "cannot mesh: 3 edge samples still needed (an internal error, please report it with the input)"},
      {surface_error({SurfaceError::RegionsMissEdges{7, {worst, torus}}}), two_spots},
      {surface_error({SurfaceError::RegionsMissEdges{5, {}}}),
       "cannot mesh: 5 edges of the surface mesh cannot be made Delaunay; splitting them only makes more" + kClosing},
      // Only a strictly smaller shortest edge is named; equal or NaN gives the short form.
      {surface_error({SurfaceError::RegionsMissEdges{2, {{3, "plane", 1, {0, 0, 0}, 0.05, 0.05}}}}),
       "cannot mesh: 2 edges of the surface mesh cannot be made Delaunay; splitting them only makes more, worst at "
       "(0.000000, 0.000000, 0.000000) on face 3 (plane), at a mesh size of 0.05 m there" +
           kClosing},
      {surface_error({SurfaceError::RegionsMissEdges{2, {{3, "plane", 1, {0, 0, 0}, nan, 0.0125}}}}),
       "cannot mesh: 2 edges of the surface mesh cannot be made Delaunay; splitting them only makes more, worst at "
       "(0.000000, 0.000000, 0.000000) on face 3 (plane), at a mesh size of 0.0125 m there" +
           kClosing},
  };
  // Most edge texts below are built from kClosing, so its length is pinned separately; a
  // deliberate change of the wording has to update this count too.
  EXPECT_EQ(kClosing.size(), 186u);
  // The errors carry face numbers, so message() needs the model to look up kinds and positions.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(m.view()), c.text);
}

// Lengths keep three significant digits and their unit at any scale (a layout in µm
// once read "shortest edge 0.000 is below the mesh size 0.000"); a shortest edge below
// 1e-6 of the model's size (3 here, 3e-6 scaled to µm) at any spot comes from parts
// drawn that close together, which the text says instead of asking for a repair.
TEST(MeshError, LengthsAtEveryScale) {
  const Model m;
  std::vector<Vec3> micro = m.points;
  for (Vec3& p : micro) p = vec3::scale(p, 1e-6);
  MeshedModel small = m.view();
  // Only the points are replaced; triangles, faces and kinds are still those of m. The view refers
  // to micro, which must stay alive until the last message is made.
  small.points = micro;
  // One unit in the sixth decimal, the smallest step a printed position can show. Positions keep
  // six decimals at this scale, so the scaled centroid (0, 1.5e-6, 2e-6) reads (0.000000,
  // 0.000002, 0.000002).
  const Vec3 at{0, 0, 1e-6};
  const std::string close_head = "cannot mesh: parts of the model lie closer together than 1e-6 of its extent (";
  const std::string close_tail = ". Draw the faces there on one plane, or move them apart.";
  // The limit scales with the model: 3e-12 m for the small one, 3e-6 m for the other. So 4.2e-8 in
  // the small model gets the ordinary text, while 1e-12 there and 1.5e-7 in the large one get the
  // text about parts lying too close.
  const struct {
    bool micro;
    MeshError error;
    std::string text;
  } cases[] = {
      {true, surface_error({SurfaceError::RegionsMissEdges{7, {{3, "plane", 4, at, 4.2e-8, 5e-7}}}}),
       "cannot mesh: 7 edges of the surface mesh cannot be made Delaunay; splitting them only makes more, worst at "
       "(0.000000, 0.000000, 0.000001) on face 3 (plane), whose shortest edge 4.2e-8 m is below the mesh size 5e-7 m "
       "there" + kClosing},
      {true, surface_error({SurfaceError::RegionsMissEdges{2, {{3, "plane", 1, at, 2.5e-5, 1.23456e-5}}}}),
       "cannot mesh: 2 edges of the surface mesh cannot be made Delaunay; splitting them only makes more, worst at "
       "(0.000000, 0.000000, 0.000001) on face 3 (plane), at a mesh size of 1.23e-5 m there" + kClosing},
      {true, surface_error({SurfaceError::CurvedBeyondChart{12, "discrete", "its triangles keep splitting", at, 2.5e-6}}),
       "cannot mesh face 12 (cylinder) near (0.000000, 0.000002, 0.000002): its triangles keep splitting, worst at "
       "(0.000000, 0.000000, 0.000001) where the mesh size is 2.5e-6 m. The geometry there is finer than the mesh can "
       "follow: repair it, or give the face a smaller size there."},
      {true, surface_error({SurfaceError::RegionsMissEdges{5, {{3, "plane", 4, at, 1e-12, 5e-7}}}}),
       close_head + "3e-6 m) near (0.000000, 0.000000, 0.000001): the shortest edge there is 1e-12 m long" +
           close_tail},
      // The finest spot decides, wherever it is listed.
      {false, surface_error({SurfaceError::RegionsMissEdges{
                  9, {{3, "plane", 4, {0, 0, 1}, 0.2, 0.25}, {7, "cylinder", 1, {0.5, 0.25, 1}, 1.5e-7, 0.25}}}}),
       close_head + "3 m) near (0.500000, 0.250000, 1.000000): the shortest edge there is 1.5e-7 m long" +
           close_tail},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(c.micro ? small : m.view()), c.text);
}

// A region the user made is named by what made it; one without a label by its number.
TEST(MeshError, RegionsAreNamedByTheirObjects) {
  const Model m;
  // The index is the region number. Region 2 has an empty label and region 9 lies past the end of
  // the list; both fall back to the bare number.
  const std::vector<std::string> labels = {"", "object 0", "", "object 4 'substrate'"};
  MeshedModel view = m.view();
  view.region_labels = labels;
  const struct {
    MeshError error;
    std::string start;
  } cases[] = {
      {{MeshError::RegionNotFilled{3, {{0, 1, 2}, {0.25, 0.125, 0}}}},
       "cannot mesh: region 3 (object 4 'substrate') cannot be filled near (0.250000, 0.125000, 0.000000): "},
      {{MeshError::RegionNotClosed{1, 4, {0.5, -1, 2}}}, "cannot mesh: region 1 (object 0) is not closed (4 open edges"},
      {{MeshError::RegionNotFilled{2, {{0, 1, 2}, {0, 0, 0}}}}, "cannot mesh: region 2 cannot be filled near"},
      {{MeshError::RegionNotClosed{9, 4, {0, 0, 0}}}, "cannot mesh: region 9 is not closed"},
  };
  // rfind from position 0 can match only at the very start, so this is a prefix test; the rest of
  // each text is covered by the full comparisons above.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(view).rfind(c.start, 0), 0u) << c.error.message(view);
}

TEST(MeshError, ShortTexts) {
  // fmt() gets no model, so a face's kind comes from the error itself and no "near" point follows
  // it. Coordinates are not cut to six decimals either: 1e-7 stays 1e-7 where message() prints
  // 0.000000, and -1 reads -1.0.
  const struct {
    MeshError error;
    const char* text;
  } cases[] = {
      {{MeshError::RegionNotClosed{3, 4, {0.5, -1, 2}}},
       "region 3 is not closed (4 open edges, one at [0.5, -1.0, 2.0])"},
      {{MeshError::RegionNotFilled{2, {{0, 1, 1073741825}, {0.25, 0.125, 1e-7}}}},
       "region 2: no apex for the open face [0, 1, 1073741825] at [0.25, 0.125, 1e-7]"},
      {surface_error({SurfaceError::BrokenFace{7, "cylinder", 2, 0, 1}}),
       "face 7 (cylinder) meshed with 2 open edges, 0 edges on more than two triangles and 1 segments left out"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.text);
}

TEST(MeshError, SpotListLogForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // The values cover the number forms: whole numbers gain ".0", 0.00001 turns into 1e-5, 2.5e16
  // keeps its exponent, negative zero keeps its sign, and infinity and NaN print as inf and NaN.
  const Near spots[] = {{3, "plane", 5, {1, 0.5, 0}, 0.0125, 0.05},
                        {8, "torus", 2, {0.00001, 2.5e16, -0.0}, inf, std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(debug_text(spots),
            "[Near { face: 3, kind: \"plane\", missing: 5, at: [1.0, 0.5, 0.0], shortest: 0.0125, size: 0.05 }, "
            "Near { face: 8, kind: \"torus\", missing: 2, at: [1e-5, 2.5e16, -0.0], shortest: inf, size: NaN }]");
  EXPECT_EQ(debug_text({}), "[]");
}

TEST(MeshError, BrokenModelIsInternalError) {
  // Face 12's label follows its surface to a kind, then its first facet to a triangle and that
  // triangle's corners to points. Each model below breaks one of these links by an index exactly
  // one past the end.
  const MeshError empty = surface_error({SurfaceError::EmptyMesh{12}});
  Model surface_past_end;
  surface_past_end.faces[12].surface = 4;
  Model facet_past_end;
  // Valid triangles are 0 to 2. Face 7 shares this list, but the error names face 12.
  facet_past_end.cylinder_facets[0] = 3;
  Model point_past_end;
  // Valid points are 0 to 5, and triangle 0 is face 12's first facet.
  point_past_end.triangles[0][1] = 6;
  // A bad index inside the model throws, unlike an unknown face number, which only gives "?". The
  // loop goes over pointers because a copied Model's faces would still refer to the facet lists of
  // the original.
  for (const Model* m : {&surface_past_end, &facet_past_end, &point_past_end})
    EXPECT_THROW((void)empty.message(m->view()), quellon::InternalError);
}
