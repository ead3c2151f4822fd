// The model's sizes resolved into a MeshSizing (later rules win, solid rules in place,
// sizes of fused solids, curvature rules by the kind of what they select), the group
// table, and the size points around badly shaped tetrahedra.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/brep/topology.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/model/group_table.hpp"
#include "geometry-kernel/model/sizing.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/selection_test_support.hpp"
#include "geometry-kernel/tet/quality.hpp"

using namespace tessark;
using tessark::testing::box_solid;

namespace {

using Ids = tessark::testing::IdList;
using tessark::testing::selected;
constexpr double kNoSize = std::numeric_limits<double>::infinity();

Selection query(std::uint8_t kind, std::optional<std::uint32_t> solid = std::nullopt,
                std::optional<FaceFilter> faces = std::nullopt) {
  return tessark::testing::selection_of(kind, solid, faces);
}

FaceFilter face_index(std::uint32_t id) { return tessark::testing::face_number(id); }

MeshSizing sizing_of(const KernelModel& model, const SizingOverrides& overrides = {}) {
  auto s = MeshSizing::from_model(model, overrides);
  if (!s.ok()) throw std::runtime_error(s.error().message);
  return *s;
}

SizeList each(const Ids& ids, double h) {
  SizeList out;
  for (const std::uint32_t id : ids) out.emplace_back(id, h);
  return out;
}

// Solids 1 (the unit cube) and 2 (a cube apart), each with its own size.
KernelModel two_sized_cubes() {
  KernelModel model;
  model.add_object(box_solid({0, 0, 0}, {1, 1, 1}), {}, 0.3);
  model.add_object(box_solid({3, 0, 0}, {4, 1, 1}), {}, 0.2);
  return model;
}

}  // namespace

TEST(SizingFromModel, NothingGivenKeepsTheDefaults) {
  const KernelModel model;
  MeshSizing want;
  want.maxh = kNoSize;
  EXPECT_EQ(sizing_of(model), want);
  // Every override replaces its default; the model's own maxh counts without one.
  KernelModel sized(0.7);
  sized.keyed_sizes = {{9, 0.5}, {2, 0.25}};
  sized.sheet_sizes = {{4, 0.125}};
  sized.size_points = {{{1, 2, 3}, 0.5}, {{0, 0, 0}, 0.25}};
  EXPECT_EQ(sizing_of(sized).maxh, 0.7);
  const MeshSizing s = sizing_of(sized, {0.1, 2.0, 0.2, 0.3, 0.4, 0.5, 0.6});
  want.maxh = 0.1;
  want.grading = 2.0;
  want.edge_curvature_default = 0.2;
  want.face_curvature_default = 0.3;
  want.limit_1 = 0.4;
  want.limit_2 = 0.5;
  want.limit_3 = 0.6;
  want.keyed_sizes = {{2, 0.25}, {9, 0.5}};
  want.sheet_sizes = {{4, 0.125}};
  want.size_points = sized.size_points;
  EXPECT_EQ(s, want);
}

TEST(SizingFromModel, LaterRulesWinAndSolidRulesStayInPlace) {
  KernelModel model = two_sized_cubes();
  model.size_rules = {
      {query(1, std::nullopt, face_index(4)), 0, 0.01},
      {query(1, std::nullopt, face_index(4)), 0, 0.02},
      {query(0, 1), 0, 0.05},   // solid 1's own 0.3, replaced where it stands
      {query(0, 7), 0, 0.5},    // no such solid: nothing
      {query(2, 2), 0, 0.125},  // solid 2's edges
  };
  const MeshSizing s = sizing_of(model);
  EXPECT_EQ(s.face_sizes, (SizeList{{4, 0.02}}));
  EXPECT_EQ(s.solid_sizes, (SizeList{{1, 0.05}, {2, 0.2}}));
  EXPECT_EQ(s.edge_sizes, each(selected(model, query(2, 2)), 0.125));
  EXPECT_EQ(s.edge_sizes.size(), 12u);
  EXPECT_TRUE(s.edge_curvature.empty() && s.face_curvature.empty());
  // A rule for a solid without its own size is appended.
  model.size_rules.push_back({query(0), 0, 0.75});
  EXPECT_EQ(sizing_of(model).solid_sizes, (SizeList{{1, 0.75}, {2, 0.75}}));
}

// Curvature values: faces by face id, edges of every edge kind by edge id, and a solid's
// value on each face that bounds it, never a solid id among the face ids.
TEST(SizingFromModel, CurvatureRulesFollowWhatTheySelect) {
  KernelModel model = two_sized_cubes();
  model.size_rules = {
      {query(0, 2), 1, 0.03},                             // solid 2: its six faces
      {query(1, std::nullopt, face_index(0)), 1, 0.04},  // face 0 of solid 1
      {query(3, 1), 1, 0.06},                             // kind 3 selects edges
      {query(2, 1), 1, 0.07},                             // and so does kind 2, later
      {query(9, 2), 0, 0.08},                             // sizes of edges, any kind above 1
  };
  const MeshSizing s = sizing_of(model);
  const Ids solid2_faces = selected(model, query(1, 2));
  ASSERT_EQ(solid2_faces.size(), 6u);
  SizeList faces = each(solid2_faces, 0.03);
  faces.insert(faces.begin(), {0, 0.04});
  EXPECT_EQ(s.face_curvature, faces);
  EXPECT_EQ(s.edge_curvature, each(selected(model, query(2, 1)), 0.07));
  EXPECT_EQ(s.edge_sizes, each(selected(model, query(2, 2)), 0.08));
  EXPECT_TRUE(s.face_sizes.empty());
  EXPECT_EQ(s.solid_sizes, (SizeList{{1, 0.3}, {2, 0.2}}));
}

// After fuse two own sizes carry one id: one entry, the smaller size, where the first
// stood.
TEST(SizingFromModel, FusedSolidsKeepTheirSmallerSize) {
  KernelModel model;
  model.add_object(box_solid({0, 0, 0}, {1, 1, 1}), {}, 0.5);
  model.add_object(box_solid({3, 0, 0}, {4, 1, 1}), {}, 0.25);
  model.add_object(box_solid({1, 0, 0}, {2, 1, 1}), {}, 0.125);
  ASSERT_TRUE(model.fuse(std::vector<std::uint32_t>{1, 3}).ok());
  EXPECT_EQ(sizing_of(model).solid_sizes, (SizeList{{1, 0.125}, {2, 0.25}}));
  model.size_rules.push_back({query(0, 1), 0, 0.75});
  EXPECT_EQ(sizing_of(model).solid_sizes, (SizeList{{1, 0.75}, {2, 0.25}}));
}

TEST(GroupTable, SelectionsFillNamedGroups) {
  KernelModel model = two_sized_cubes();
  model.face_groups = {{"port", {5}}};
  model.volume_groups = {{"metal", {2}}};
  model.named_ids = {{"port", 1}};
  model.face_names.front().roles = {"a", "b"};
  model.group_selections = {
      {"port", query(1, std::nullopt, face_index(3))},
      {"top", query(1, 1)},
      {"top", query(1, std::nullopt, face_index(9))},  // overlaps the first: ids once
      {"metal", query(0)},
  };
  auto table = model.group_table();
  ASSERT_TRUE(table.ok());
  const Ids solid1_faces = selected(model, query(1, 1));
  Ids top = solid1_faces;
  if (std::find(top.begin(), top.end(), 9u) == top.end()) top.push_back(9);
  ASSERT_EQ(table->face_groups.size(), 2u);
  EXPECT_EQ(table->face_groups[0].name, "port");
  EXPECT_EQ(table->face_groups[0].ids, (Ids{5, 3}));
  EXPECT_EQ(table->face_groups[1].name, "top");
  EXPECT_EQ(table->face_groups[1].ids, top);
  ASSERT_EQ(table->volume_groups.size(), 1u);
  EXPECT_EQ(table->volume_groups[0].ids, (Ids{2, 1}));
  EXPECT_EQ(table->named_ids, model.named_ids);
  ASSERT_EQ(table->face_names.size(), 2u);
  EXPECT_EQ(table->face_names[0].roles, (std::vector<std::string>{"a", "b"}));
  // Edge ids are no solid ids: an edge selection is refused, whatever its kind.
  for (std::uint8_t kind : {2, 3, 255}) {
    model.group_selections = {{"rim", query(kind)}};
    auto refused = model.group_table();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "group rim: edge selections cannot form a group");
  }
}

namespace {

using Points = std::vector<std::array<double, 3>>;
using Tets = std::vector<std::array<std::uint64_t, 4>>;

const Points kRegular = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
constexpr double kRegularAngle = 70.52877936550931;

}  // namespace

TEST(SliverSizePoints, OneTetrahedron) {
  const double edge = std::sqrt(8.0);
  const Points flat = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  const struct {
    const char* name;
    const Points& points;
    double min_angle;
    std::optional<SizePoint> want;
  } cases[] = {
      {"regular, exactly the minimum", kRegular, kRegularAngle, std::nullopt},
      {"regular, just below the minimum", kRegular, std::nextafter(kRegularAngle, 90.0), SizePoint{{0, 0, 0}, edge / 2}},
      {"flat", flat, 1e-300, SizePoint{{0.5, 0.5, 0}, (4 + 2 * std::sqrt(2.0)) / 6 / 2}},
      {"flat, no minimum", flat, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    WorstTet worst{90.0, {7, 7, 7}};
    const std::optional<SizePoint> got = sliver_size_point({0, 1, 2, 3}, c.points, worst, c.min_angle);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got->at[k], c.want->at[k], 1e-15) << c.name;
      EXPECT_NEAR(got->h, c.want->h, 1e-15) << c.name;
    }
    // The worst record takes any tetrahedron below its angle, a size point or not.
    const double angle = quality::tet_min_dihedral_deg(c.points[0], c.points[1], c.points[2], c.points[3]);
    EXPECT_EQ(worst.angle, angle) << c.name;
    EXPECT_EQ(worst.angle, &c.points == &flat ? 0.0 : kRegularAngle) << c.name;
  }
  // Not strictly below the worst one: the record stays.
  WorstTet worst{kRegularAngle, {7, 7, 7}};
  (void)sliver_size_point({0, 1, 2, 3}, kRegular, worst, 0);
  EXPECT_EQ(worst, (WorstTet{kRegularAngle, {7, 7, 7}}));
  EXPECT_THROW((void)sliver_size_point({0, 1, 2, 4}, kRegular, worst, 0), quellon::InternalError);
}

// The collected points and worst record equal a walk in order, on any thread count,
// over several chunks of random (often badly shaped) tetrahedra.
TEST(SliverSizePoints, CollectedInOrderOnAnyThreadCount) {
  std::mt19937_64 rng(93);
  std::uniform_real_distribution<double> coord(0, 1);
  Points points(2000);
  for (auto& p : points) p = {coord(rng), coord(rng), coord(rng)};
  std::uniform_int_distribution<std::uint64_t> pick(0, points.size() - 1);
  Tets tets(10000);
  for (auto& t : tets) t = {pick(rng), pick(rng), pick(rng), pick(rng)};
  const double min_angle = 10.0;
  WorstTet want_worst;
  std::vector<SizePoint> want;
  for (const auto& t : tets)
    if (auto p = sliver_size_point(t, points, want_worst, min_angle)) want.push_back(*p);
  ASSERT_GT(want.size(), 100u);
  ASSERT_LT(want.size(), tets.size());
  for (int threads : {1, 3, 8}) {
    tbb::task_arena arena(threads);
    WorstTet worst;
    std::vector<SizePoint> got;
    arena.execute([&] { got = collect_sliver_size_points(tets, points, min_angle, worst); });
    EXPECT_EQ(got, want) << threads;
    EXPECT_EQ(worst, want_worst) << threads;
  }
  WorstTet kept{-1.0, {}};
  EXPECT_TRUE(collect_sliver_size_points({}, points, min_angle, kept).empty());
  EXPECT_EQ(kept.angle, -1.0);
}
