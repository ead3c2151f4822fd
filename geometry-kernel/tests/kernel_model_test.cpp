// The kernel model: ids, object sizes and face-name records of added solids, fuse,
// face names and the B-rep cell that every change of the objects empties.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "geometry-kernel/model/kernel_model.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

using namespace tessark;
using tessark::testing::box_solid;

namespace {

// A filled B-rep cell holding an error message (its other content is the B-rep's own).
void fill_cell(KernelModel& m) {
  m.brep_cell.get_or_init([] { return BrepValue{quellon::Error::value("a scene that does not assemble")}; });
}

}  // namespace

TEST(KernelModel, NewModelHoldsTheDefaults) {
  const KernelModel m(0.25);
  EXPECT_EQ(m.maxh, 0.25);
  EXPECT_EQ(m.last_id, 0u);
  EXPECT_TRUE(m.objects.empty() && m.ids.empty() && m.sheets.empty() && m.face_names.empty());
  EXPECT_EQ(m.edge_curvature_default, 0.05);
  EXPECT_EQ(m.face_curvature_default, 0.05);
  EXPECT_TRUE(std::isinf(m.limit_1) && std::isinf(m.limit_2) && std::isinf(m.limit_3));
  EXPECT_EQ(m.grading, 0.5);
  EXPECT_EQ(m.brep_cell.get(), nullptr);
  EXPECT_FALSE(KernelModel().maxh.has_value());
}

TEST(KernelModel, AddObjectNumbersSolidsAndNeverReusesIds) {
  KernelModel m;
  fill_cell(m);
  const auto [first, record0] = m.add_object(box_solid({0, 0, 0}, {1, 1, 1}), role_names(RoleList::Box), 0.1);
  EXPECT_EQ(m.brep_cell.get(), nullptr);
  const auto [second, record1] = m.add_object(box_solid({2, 0, 0}, {3, 1, 1}), {}, std::nullopt);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(record0, 0u);
  EXPECT_EQ(record1, 1u);
  EXPECT_EQ(m.ids, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_EQ(m.object_sizes.size(), 1u);  // no entry without a size
  EXPECT_EQ(m.object_sizes[0].solid_id, 1u);
  EXPECT_EQ(m.object_sizes[0].h, 0.1);
  EXPECT_EQ(m.face_names[0].roles, (std::vector<std::string>{"-z", "+z", "-y", "+y", "-x", "+x"}));
  EXPECT_FALSE(m.face_names[0].name.has_value());
  EXPECT_EQ(m.face_names[1].solid_id, 2u);
  ASSERT_TRUE(m.fuse(std::vector<std::uint32_t>{1, 2}).ok());
  EXPECT_EQ(m.add_object(box_solid({4, 0, 0}, {5, 1, 1}), {}, std::nullopt).first, 3u);
  EXPECT_EQ(role_names(RoleList::CylinderOrCone), (std::vector<std::string>{"side", "top", "bottom"}));
  EXPECT_EQ(role_names(RoleList::PolygonExtrusion), (std::vector<std::string>{"bottom", "top"}));
}

TEST(KernelModel, Fuse) {
  KernelModel m;
  for (int k = 0; k < 4; ++k) m.add_object(box_solid({2.0 * k, 0, 0}, {2.0 * k + 1, 1, 1}), {}, 0.5 + k);
  // One id: returned, nothing touched, the cell kept.
  fill_cell(m);
  auto one = m.fuse(std::vector<std::uint32_t>{5});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 5u);
  EXPECT_NE(m.brep_cell.get(), nullptr);
  // None: refused, nothing touched.
  auto none = m.fuse({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "union needs at least one solid");
  EXPECT_NE(m.brep_cell.get(), nullptr);
  EXPECT_EQ(m.ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // [2, 3]: every object, size and face-name record of 3 carries 2.
  auto fused = m.fuse(std::vector<std::uint32_t>{2, 3});
  ASSERT_TRUE(fused.ok());
  EXPECT_EQ(*fused, 2u);
  EXPECT_EQ(m.brep_cell.get(), nullptr);
  EXPECT_EQ(m.ids, (std::vector<std::uint32_t>{1, 2, 2, 4}));
  std::vector<std::uint32_t> size_ids, name_ids;
  for (const ObjectSize& s : m.object_sizes) size_ids.push_back(s.solid_id);
  for (const FaceNames& n : m.face_names) name_ids.push_back(n.solid_id);
  EXPECT_EQ(size_ids, (std::vector<std::uint32_t>{1, 2, 2, 4}));
  EXPECT_EQ(name_ids, (std::vector<std::uint32_t>{1, 2, 2, 4}));
  EXPECT_EQ(m.object_sizes[2].h, 2.5);  // the sizes themselves stay
  // An id no object carries changes nothing.
  ASSERT_TRUE(m.fuse(std::vector<std::uint32_t>{1, 9}).ok());
  EXPECT_EQ(m.ids, (std::vector<std::uint32_t>{1, 2, 2, 4}));
}

TEST(KernelModel, SetNameStaysInsideTheObjectsFaces) {
  KernelModel m;
  const std::size_t record = m.add_object(box_solid({0, 0, 0}, {1, 1, 1}), {}, std::nullopt).second;
  ASSERT_TRUE(m.set_name(record, 4, "port").ok());
  EXPECT_EQ(m.face_names[record].roles, (std::vector<std::string>{"", "", "", "", "port"}));
  ASSERT_TRUE(m.set_name(record, 1, "lid").ok());
  EXPECT_EQ(m.face_names[record].roles[1], "lid");
  // Face 6 of a box and an unknown record are refused; nothing changes.
  for (auto [rec, face] : {std::pair<std::size_t, std::uint32_t>{record, 6}, {record, 4000000000u}, {1, 0}}) {
    auto r = m.set_name(rec, face, "stray");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, quellon::ErrorKind::Index);
  }
  EXPECT_EQ(m.set_name(record, 6, "x").error().message, "set_name: face 6 is out of range: the object has 6 faces");
  EXPECT_EQ(m.face_names[record].roles, (std::vector<std::string>{"", "lid", "", "", "port"}));
}
