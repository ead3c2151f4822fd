// The kernel model's B-rep cell: built once and shared until an edit, a failing
// scene's message kept until an edit, shares that outlive a reset, and one build under
// concurrent first use.
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "geometry-kernel/brep/topology.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/model/group_table.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"
#include "geometry-kernel/tests/selection_test_support.hpp"

using namespace tessark;
using tessark::testing::box_solid;

namespace {

std::shared_ptr<const AssembledModel> record_of(const KernelModel& model) {
  auto r = model.brep();
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return *r;
}

// A plate sheet inside the unit cube with a corner at infinity: the arrangement
// cannot cut it.
FacetedSolid broken_plate() {
  FacetedSolid s = tessark::testing::plate(0.5, 0.25, 0.75);
  s.triangles[1].v[2][0] = std::numeric_limits<double>::infinity();
  return s;
}

}  // namespace

TEST(BrepCell, TwoCallsShareOneRecordUntilAnEdit) {
  KernelModel model;
  model.add_object(box_solid({0, 0, 0}, {1, 1, 1}), {}, std::nullopt);
  const auto first = record_of(model);
  EXPECT_EQ(record_of(model), first);
  EXPECT_EQ(first->brep.faces.size(), 6u);
  EXPECT_EQ(first->plc.triangles.size(), 12u);
  // The topology is measured once per record and shares its lifetime.
  auto t1 = Topology::build(model), t2 = Topology::build(model);
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_EQ(t1->get(), t2->get());
  EXPECT_EQ(t1->get(), &first->topology());

  // An edit assembles again, with the new object; the old shares stay valid.
  model.add_object(box_solid({3, 0, 0}, {4, 1, 1}), {}, std::nullopt);
  EXPECT_EQ(model.brep_cell.get(), nullptr);
  const auto second = record_of(model);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->brep.faces.size(), 12u);
  EXPECT_EQ(first->brep.faces.size(), 6u);
  EXPECT_EQ((*t1)->faces.size(), 6u);
  auto solids = Topology::select(model, tessark::testing::selection_of(0));
  ASSERT_TRUE(solids.ok());
  EXPECT_EQ(*solids, (std::vector<std::uint32_t>{1, 2}));

  // Fusing the two makes one region of both.
  ASSERT_TRUE(model.fuse(std::vector<std::uint32_t>{1, 2}).ok());
  solids = Topology::select(model, tessark::testing::selection_of(0));
  ASSERT_TRUE(solids.ok());
  EXPECT_EQ(*solids, std::vector<std::uint32_t>{1});
}

TEST(BrepCell, AFailingSceneKeepsItsMessageUntilAnEdit) {
  KernelModel model;
  model.add_object(box_solid({0, 0, 0}, {1, 1, 1}), {}, std::nullopt);
  model.sheets.push_back({broken_plate(), 3});
  auto r = model.brep();
  ASSERT_FALSE(r.ok());
  const std::string message = r.error().message;
  EXPECT_TRUE(message.starts_with("sheet 3 does not assemble: facet ")) << message;

  // Mended behind the cell's back: no edit, so the message stays, for every user.
  model.sheets[0].sheet = tessark::testing::plate(0.5, 0.25, 0.75);
  EXPECT_EQ(model.brep().error().message, message);
  for (std::uint8_t kind : {0, 1, 2}) {
    auto ids = Topology::select(model, tessark::testing::selection_of(kind));
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error().message, message);
  }
  model.group_selections.push_back({"g", tessark::testing::selection_of(1)});
  auto table = model.group_table();
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().message, message);
  // Without size rules the sizing needs no B-rep; with one it returns the message.
  EXPECT_TRUE(MeshSizing::from_model(model).ok());
  model.size_rules.push_back({tessark::testing::selection_of(1), 0, 0.1});
  auto sizing = MeshSizing::from_model(model);
  ASSERT_FALSE(sizing.ok());
  EXPECT_EQ(sizing.error().message, message);

  // An edit builds it again, now from the mended sheet.
  model.add_object(box_solid({3, 0, 0}, {4, 1, 1}), {}, std::nullopt);
  const auto record = record_of(model);
  std::size_t sheet_triangles = 0;
  for (const std::uint32_t s : record->plc.triangle_sheets) sheet_triangles += s == 3;
  EXPECT_GT(sheet_triangles, 0u);
  EXPECT_TRUE(model.group_table().ok());
  EXPECT_TRUE(MeshSizing::from_model(model).ok());
}

TEST(BrepCell, ConcurrentFirstUsersShareOneBuild) {
  KernelModel model;
  model.add_object(box_solid({0, 0, 0}, {1, 1, 1}), {}, std::nullopt);
  model.add_object(box_solid({0.5, 0.5, 0.5}, {2, 2, 2}), {}, std::nullopt);
  std::vector<std::shared_ptr<const AssembledModel>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = record_of(model); });
  for (std::thread& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(record_of(model), seen[0]);
}
