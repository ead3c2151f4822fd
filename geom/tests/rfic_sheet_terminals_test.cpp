#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geom/rfic/sheet_terminals.hpp"

using namespace quellon;
using namespace quellon::rfic;

namespace {

constexpr double st_um = 1e-6;

Ring2 st_rect(double x0, double y0, double x1, double y1) {
  return {{x0 * st_um, y0 * st_um}, {x1 * st_um, y0 * st_um}, {x1 * st_um, y1 * st_um}, {x0 * st_um, y1 * st_um}};
}

// Two strips 5 to 8 um high with a 10 um gap between x = 100 and 110 um, over a ground
// plate; half a nanometre snaps.
LayoutConductors st_gap_layout() {
  LayoutConductors out;
  out.conductors.push_back({"TM", 5 * st_um, 8 * st_um, {st_rect(0, -5, 100, 5), st_rect(110, -5, 210, 5)}});
  out.conductors.push_back({"GND", -1 * st_um, 0, {st_rect(0, -20, 210, 20)}});
  out.snap = 0.5e-9;
  return out;
}

// The resistor across the gap, its ends `a` and `b` um from the strips' faces (positive
// short of them).
tessark::Sheet::Plate st_across(double a, double b) {
  return {{(100 + a) * st_um, -3 * st_um, 6.5 * st_um}, {(10 - a - b) * st_um, 0, 0}, {0, 6 * st_um, 0}};
}

}  // namespace

TEST(RficSheetTerminals, EdgesOnTheConductorsOffByRoundingOrByAGap) {
  const LayoutConductors layout = st_gap_layout();
  const Vec3 along_x{1, 0, 0};
  // On both faces: nothing to do.
  TerminalCheck c = check_terminals(layout, st_across(0, 0), along_x, "element");
  EXPECT_FALSE(c.snapped);
  EXPECT_TRUE(c.warnings.empty());
  // Into the strips: the edges lie in the conductors.
  c = check_terminals(layout, st_across(-1, -1), along_x, "element");
  EXPECT_FALSE(c.snapped);
  EXPECT_TRUE(c.warnings.empty());

  // 0.3 nm short at the first end, 0.2 nm past the second strip's face: the first edge
  // goes onto the face, the far one stays where it is, inside the strip.
  c = check_terminals(layout, st_across(0.3e-3, -0.2e-3), along_x, "element");
  ASSERT_TRUE(c.snapped);
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(c.snapped->corner[0], 100 * st_um);
  EXPECT_NEAR(c.snapped->corner[0] + c.snapped->u[0], 110.0002 * st_um, 1e-18);
  EXPECT_EQ(c.snapped->v, st_across(0, 0).v);
  EXPECT_EQ(c.snapped->corner[1], -3 * st_um);

  // 20 nm short: an open circuit, said with the gap; the plate stays as drawn.
  c = check_terminals(layout, st_across(0.02, 0), along_x, "add_lumped_element: sheet 7");
  EXPECT_FALSE(c.snapped);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0],
            "add_lumped_element: sheet 7: its edge from (1.00e-4, -3.00e-6, 6.50e-6) to (1.00e-4, 3.00e-6, 6.50e-6) "
            "m, across the current, lies 2.00e-8 m from the nearest drawn conductor (TM, from z = 5.00e-6 to 8.00e-6 "
            "m): no current crosses that gap, and the element is an open circuit there; draw the sheet with that "
            "edge on the conductor's face (edges within 5.00e-10 m of one are put onto it)");

  // The current along the plate's other side: its terminals are the edges at y = -3 and
  // 3 um, which cross the gap, touching the strips at their ends only.
  c = check_terminals(layout, st_across(0, 0), {0, 1, 0}, "element");
  ASSERT_EQ(c.warnings.size(), 2u);
  EXPECT_NE(c.warnings[0].find("lies off the drawn conductors over about 97 % of its length"), std::string::npos)
      << c.warnings[0];

  // A direction along neither side, or a layout without conductors, checks nothing.
  EXPECT_TRUE(check_terminals(layout, st_across(0.02, 0), {1, 1, 0}, "element").warnings.empty());
  EXPECT_TRUE(check_terminals(LayoutConductors{}, st_across(0.02, 0), along_x, "element").warnings.empty());
}

TEST(RficSheetTerminals, AnEdgeWiderThanItsConductorIsSaid) {
  // A vertical sheet from the ground's top up to the strip's bottom, 30 um wide under a
  // 10 um strip: its upper edge reaches 10 um past the strip on either side.
  const LayoutConductors layout = st_gap_layout();
  const tessark::Sheet::Plate wide{{50 * st_um, -15 * st_um, 0}, {0, 30 * st_um, 0}, {0, 0, 5 * st_um}};
  const TerminalCheck c = check_terminals(layout, wide, {0, 0, 1}, "add_lumped_port: sheet 3");
  EXPECT_FALSE(c.snapped);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0].rfind("add_lumped_port: sheet 3: its edge from (5.00e-5, -1.50e-5, 5.00e-6) to (5.00e-5, "
                                "1.50e-5, 5.00e-6) m, across the current, lies off the drawn conductors over about "
                                "68 % of its length: that part drives no current",
                                0),
            0u)
      << c.warnings[0];
}
