/*
 * Checks the input side of the orderings: which compressed row arrays GraphView::create accepts,
 * what its rows point at, and when a graph counts as symmetric. Structure and symmetry are
 * separate stages, so a one-sided edge still yields a view and is found afterwards by
 * is_structurally_symmetric. The last test fixes the error texts and how errors compare.
 */
#include "sparse-solver/ordering-core/lib.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using kestrix::GraphView;
using kestrix::OrderingError;

namespace {

// The meaning of valid depends on the test: acceptance by create in StructureRules, the symmetry
// answer in StructuralSymmetry.
struct Case {
  const char* name;
  std::size_t n;
  // Holds n + 1 offsets; with {0, 2, 5, 7}, row 1 is adjncy[2] to adjncy[4].
  std::vector<std::int32_t> xadj;
  std::vector<std::int32_t> adjncy;
  bool valid;
};

}  // namespace

TEST(GraphView, StructureRules) {
  const std::vector<Case> cases = {
      {"empty graph", 0, {0}, {}, true},
      {"path with self-entries", 3, {0, 2, 5, 7}, {0, 1, 0, 1, 2, 1, 2}, true},
      {"xadj one entry short", 2, {0, 1}, {1}, false},
      {"xadj one entry long", 1, {0, 0, 0}, {}, false},
      {"xadj not starting at zero", 2, {1, 1, 2}, {0, 1}, false},
      {"xadj end differs from adjncy length", 2, {0, 1, 2}, {1}, false},
      {"negative xadj end", 1, {0, -1}, {}, false},
      {"decreasing xadj", 2, {0, 2, 1}, {1}, false},
      {"neighbour equal to n", 2, {0, 1, 2}, {2, 0}, false},
      {"negative neighbour", 2, {0, 1, 2}, {-1, 0}, false},
      {"descending row", 3, {0, 2, 3, 4}, {2, 1, 0, 0}, false},
      // Repeated neighbours would inflate degrees past n - 1 in the orderings.
      {"repeated neighbour", 2, {0, 2, 3}, {1, 1, 0}, false},
      {"repeated self-entry", 2, {0, 2, 3}, {0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GraphView::create(c.n, c.xadj, c.adjncy).has_value(), c.valid) << c.name;
  }
  const std::vector<std::int32_t> empty;
  // Even a graph with no vertices needs the single offset 0.
  EXPECT_FALSE(GraphView::create(0, empty, empty).has_value());
  // Here n + 1 wraps to 0, the length of the empty xadj, so a bare size comparison would let it
  // through.
  EXPECT_FALSE(GraphView::create(SIZE_MAX, empty, empty).has_value());
}

TEST(GraphView, RowsAreViewsIntoTheInput) {
  const std::vector<std::int32_t> xadj = {0, 1, 3, 4};
  const std::vector<std::int32_t> adjncy = {1, 0, 2, 1};
  auto g = GraphView::create(3, xadj, adjncy);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->n(), 3u);
  EXPECT_EQ(g->row(1).size(), 2u);
  // Equal addresses show that the row is not a copy, so adjncy must outlive the view.
  EXPECT_EQ(g->row(1).data(), adjncy.data() + 1);
}

TEST(GraphView, StructuralSymmetry) {
  // In "mismatched partners" the edges run 0 to 1, 1 to 2 and 2 to 0: entry counts balance at
  // every vertex, yet no edge has its reverse.
  const std::vector<Case> cases = {
      {"empty", 0, {0}, {}, true},
      {"path with self-entries", 3, {0, 2, 5, 7}, {0, 1, 0, 1, 2, 1, 2}, true},
      {"one-sided edge", 2, {0, 1, 1}, {1}, false},
      {"one-sided edge beside a self-entry", 2, {0, 0, 2}, {0, 1}, false},
      {"mismatched partners", 3, {0, 1, 2, 3}, {1, 2, 0}, false},
      {"self-entries only", 2, {0, 1, 2}, {0, 1}, true},
  };
  for (const auto& c : cases) {
    auto g = GraphView::create(c.n, c.xadj, c.adjncy);
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(kestrix::is_structurally_symmetric(*g), c.valid) << c.name;
  }
}

TEST(OrderingError, Texts) {
  using K = OrderingError::Kind;
  EXPECT_EQ(OrderingError{K::InvalidStructure}.text(), "ordering input failed structural validation");
  EXPECT_EQ(OrderingError{K::NotSymmetric}.text(),
            "ordering input pattern was not structurally symmetric");
  EXPECT_EQ(OrderingError{K::Disconnected}.text(), "ordering input graph is disconnected");
  EXPECT_NE(OrderingError{K::WorkspaceOverflow}.text().find("signed 32-bit"), std::string::npos);
  EXPECT_EQ(OrderingError::internal("metis nd produced duplicate position").text(),
            "ordering internal error: metis nd produced duplicate position");
  // Pins the number, so a kind inserted before Internal fails here.
  EXPECT_EQ(static_cast<int>(K::Internal), 4);
  EXPECT_EQ(OrderingError::internal("a"), OrderingError::internal("a"));
  // Equality covers the detail text as well as the kind.
  EXPECT_FALSE(OrderingError::internal("a") == OrderingError::internal("b"));
}
