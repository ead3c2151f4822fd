#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/text_format.hpp"
#include "geom/rfic/gds.hpp"
#include "geom/rfic/gds_layout.hpp"
#include "geom/rfic/left_out.hpp"
#include "geom/tests/gds_writer.hpp"

using namespace quellon;
using namespace quellon::rfic;
namespace tg = quellon::testing_gds;

namespace {

Result<GdsLayout> layout_of(const tg::LibrarySpec& spec, std::optional<std::string> top = std::nullopt) {
  const std::vector<std::uint8_t> bytes = tg::write(spec);
  QUELLON_TRY(lib, gds::parse(bytes));
  return layout_of_library(lib, top);
}

std::string error_of(const tg::LibrarySpec& spec, std::optional<std::string> top = std::nullopt) {
  auto r = layout_of(spec, std::move(top));
  return r.ok() ? "(no error)" : r.error().message;
}

tg::Boundary gds_square(int x, int y, int side, int layer = 1) {
  return {layer, 0, {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}, {x, y}}};
}

using tg::sref;

// A unit square's transform: metres of one database unit.
tg::LibrarySpec unit_lib(std::vector<tg::CellSpec> cells) { return {1.0, 1.0, std::move(cells)}; }

}  // namespace

TEST(GdsReader, RealsDecodeAsWritten) {
  for (double v : {1.0, -1.0, 1e-9, 1e-3, 0.5, 90.0, 270.0, 0.0, 123456.789e-12}) {
    std::vector<std::uint8_t> d;
    tg::put_real(d, v);
    EXPECT_DOUBLE_EQ(gds::decode_real(d.data()), v) << v;
  }
}

TEST(GdsLayout, OneCellInFileOrderScaledByTheSecondUnitsReal) {
  // The first real (user units) must not matter; the second scales to metres.
  for (double user : {1e-3, 7.0}) {
    tg::LibrarySpec spec{user, 1e-9, {{"TOP", {gds_square(0, 0, 1000, 3), tg::Boundary{4, 7, {{0, 0}, {2000, 0}, {2000, 0}, {2000, 500}}}}}}};
    auto r = layout_of(spec);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->cell, "TOP");
    ASSERT_EQ(r->polygons.size(), 2u);
    const LayerPolygon& a = r->polygons[0];
    EXPECT_EQ(a.layer, 3);
    ASSERT_EQ(a.points.size(), 4u);  // the closing point dropped
    EXPECT_DOUBLE_EQ(a.points[2][0], 1e-6);
    EXPECT_DOUBLE_EQ(a.points[2][1], 1e-6);
    const LayerPolygon& b = r->polygons[1];
    EXPECT_EQ(b.layer, 4);
    EXPECT_EQ(b.datatype, 7);
    EXPECT_EQ(b.points.size(), 3u);  // the repeat dropped
  }
}

TEST(GdsLayout, CleanRing) {
  struct Case {
    Ring2 in, out;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {{}, {}},
      {{{1, 1}}, {{1, 1}}},
      {{{1, 1}, {1, 1}, {1, 1}}, {{1, 1}}},
      {{{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 0}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}}},
      {{{0, 0}, {nan, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 0}, {1, 1}}},
      {{{0, 0}, {1, 0}, {0, 0}, {1, 0}}, {{0, 0}, {1, 0}, {0, 0}, {1, 0}}},  // self-overlap kept
  };
  for (const Case& c : cases) EXPECT_EQ(clean_ring(c.in), c.out);
}

TEST(GdsLayout, TopCellChoice) {
  struct Case {
    std::vector<tg::CellSpec> cells;
    std::optional<std::string> top;
    std::string expect;  // the cell, or the error
  };
  const Case cases[] = {
      {{{"A", {gds_square(0, 0, 1)}}, {"B", {gds_square(0, 0, 1)}}}, std::nullopt,
       "GDS has 2 top-level cells (A, B); specify top_cell=..."},
      {{}, std::nullopt, "GDS has 0 top-level cells (); specify top_cell=..."},
      // Every cell referenced: a cycle, named.
      {{{"A", {sref("B")}}, {"B", {sref("A")}}}, std::nullopt,
       "GDS has 0 top-level cells: a reference cycle A -> B -> A (a cell cannot contain itself)"},
      {{{"SELF", {gds_square(0, 0, 1), sref("SELF")}}}, std::nullopt,
       "GDS has 0 top-level cells: a reference cycle SELF -> SELF (a cell cannot contain itself)"},
      // X is referenced only by the unreachable Y: not top-level, Y is.
      {{{"TOP", {gds_square(0, 0, 1)}}, {"X", {gds_square(0, 0, 1)}}, {"Y", {sref("X")}}}, std::nullopt,
       "GDS has 2 top-level cells (TOP, Y); specify top_cell=..."},
      {{{"A", {}}, {"B", {}}}, "C", "top_cell C not in GDS; available: A, B"},
      {{{"A", {}}}, "a", "top_cell a not in GDS; available: A"},
      {{{"A", {sref("B")}}, {"B", {}}}, std::nullopt, "A"},
      {{{"A", {}}, {"B", {}}}, "B", "B"},
  };
  for (const Case& c : cases) {
    auto r = layout_of(unit_lib(c.cells), c.top);
    EXPECT_EQ(r.ok() ? r->cell : r.error().message, c.expect);
  }
}

TEST(GdsLayout, DepthBound) {
  // A chain of n cells nests n - 1 levels below its top.
  auto chain = [](int n) {
    std::vector<tg::CellSpec> cells;
    for (int k = 0; k < n; ++k) {
      tg::CellSpec c{"C" + std::to_string(k), {gds_square(k, 0, 1)}};
      if (k + 1 < n) c.elements.push_back(sref("C" + std::to_string(k + 1)));
      cells.push_back(std::move(c));
    }
    return unit_lib(std::move(cells));
  };
  auto ok = layout_of(chain(65));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->polygons.size(), 65u);
  EXPECT_EQ(error_of(chain(66)), "GDS: references nest deeper than 64 levels at cell C65 (a cycle?)");
  // A cycle below the top cell is named before anything is counted.
  const std::vector<tg::CellSpec> cycle = {{"A", {gds_square(0, 0, 1), sref("B")}}, {"B", {sref("A")}}};
  EXPECT_EQ(error_of(unit_lib(cycle), "A"), "GDS: cell A holds a reference cycle A -> B -> A (a cell cannot contain itself)");
  EXPECT_EQ(error_of(unit_lib(cycle), "B"), "GDS: cell B holds a reference cycle B -> A -> B (a cell cannot contain itself)");
  const std::vector<tg::CellSpec> below = {{"TOP", {sref("A")}}, {"A", {sref("C"), sref("B")}}, {"B", {sref("A")}},
                                           {"C", {gds_square(0, 0, 1)}}};
  EXPECT_EQ(error_of(unit_lib(below)), "GDS: cell TOP holds a reference cycle A -> B -> A (a cell cannot contain itself)");
  EXPECT_EQ(error_of(unit_lib({{"A", {sref("Z")}}})), "GDS: reference to missing cell Z");
}

// A drawn shape whose edges cross is refused when the layout is read, naming its cell,
// its layer and the crossing in the cell's own micrometres; edges that only touch pass.
TEST(GdsLayout, ShapesThatCrossThemselvesAreRefusedWhenRead) {
  const tg::Boundary bowtie{5, 2, {{0, 0}, {10000, 10000}, {10000, 0}, {0, 10000}, {0, 0}}};
  // Two squares meeting in one corner, drawn as one ring: touching, not crossing.
  const tg::Boundary corners{1, 0, {{0, 0}, {10, 0}, {10, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}, {0, 10}}};
  tg::LibrarySpec lib{1e-3, 1e-9, {{"TOP", {sref("SUB", 500, 0), gds_square(0, 0, 3)}}, {"SUB", {corners, bowtie}}}};
  EXPECT_EQ(error_of(lib),
            "GDS: a polygon on layer 5/2 in cell SUB crosses itself at (5, 5) µm of the cell's own coordinates; a "
            "polygon's edges must not cross");
  // A cell the layout does not place is not looked at.
  lib.cells.push_back({"OTHER", {bowtie}});
  EXPECT_EQ(error_of(lib, "TOP"), error_of(lib, "SUB"));
  lib.cells[1].elements.pop_back();
  EXPECT_EQ(error_of(lib, "TOP"), "(no error)");
}

TEST(GdsLayout, ReferenceTransforms) {
  struct Case {
    tg::Ref ref;
    Point2 local, expect;
  };
  auto rotated = [](bool reflect, double angle, std::optional<double> mag = std::nullopt, int x = 0, int y = 0) {
    tg::Ref r = sref("C", x, y);
    r.strans = true;
    r.reflect = reflect;
    r.angle = angle;
    r.mag = mag;
    return r;
  };
  const Case cases[] = {
      {rotated(false, 90), {1, 0}, {0, 1}},
      {rotated(true, 90), {0, 1}, {1, 0}},
      {rotated(true, 0), {2, 3}, {2, -3}},
      {rotated(false, 180, 2.0, 10, 20), {1, 1}, {8, 18}},
      {sref("C", 5, -7), {1, 2}, {6, -5}},
  };
  for (const Case& c : cases) {
    const auto lx = static_cast<std::int32_t>(c.local[0]), ly = static_cast<std::int32_t>(c.local[1]);
    tg::LibrarySpec spec = unit_lib({{"TOP", {c.ref}}, {"C", {tg::Boundary{1, 0, {{lx, ly}, {lx + 100, ly + 1}, {lx + 1, ly + 100}}}}}});
    spec.meters_unit = 1e-9;
    auto r = layout_of(spec);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->polygons.size(), 1u);
    EXPECT_NEAR(r->polygons[0].points[0][0], c.expect[0] * 1e-9, 1e-22);
    EXPECT_NEAR(r->polygons[0].points[0][1], c.expect[1] * 1e-9, 1e-22);
  }
}

TEST(GdsLayout, ArrayInstancesColumnsOuter) {
  struct Case {
    int cols, rows;
    std::vector<Point2> origins;
  };
  // (Counts of zero are refused when read.) Each instance records the array that
  // placed it.
  const Case cases[] = {
      {3, 2, {{0, 0}, {0, 10}, {10, 0}, {10, 10}, {20, 0}, {20, 10}}},
      {1, 2, {{0, 0}, {0, 10}}},
      {3, 1, {{0, 0}, {10, 0}, {20, 0}}},
  };
  for (const Case& c : cases) {
    const tg::Ref aref = tg::aref("C", {{0, 0}, {30, 0}, {0, 20}}, c.cols, c.rows);
    auto r = layout_of(unit_lib({{"TOP", {aref, gds_square(50, 50, 1)}}, {"C", {gds_square(0, 0, 1)}}}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->polygons.size(), c.origins.size() + 1) << c.cols << "x" << c.rows;
    for (std::size_t k = 0; k < c.origins.size(); ++k) {
      EXPECT_EQ(r->polygons[k].points[0], c.origins[k]) << k;
      EXPECT_EQ(r->polygons[k].array_source, 0u) << k;
    }
    EXPECT_EQ(r->polygons.back().array_source, kNoArraySource);
    EXPECT_EQ(r->array_sources,
              std::vector<std::string>{fmt::format("the array reference to C ({} x {}) in cell TOP", c.cols, c.rows)});
  }
}

TEST(GdsLayout, BoxesUnsignedLayersAndIgnoredElements) {
  auto r = layout_of(unit_lib(
      {{"TOP",
        {tg::Ignored{0x09, 1, {{0, 0}, {10, 0}}}, tg::Box{5, 2, {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}},
         tg::Ignored{0x0C, 1, {{0, 0}}}, sref("SUB"), tg::Boundary{40000, 65535, {{0, 0}, {1, 0}, {0, 1}}},
         tg::Ignored{0x15, 1, {{0, 0}, {1, 1}}}}},
       {"SUB", {tg::Ignored{0x09, 3, {{0, 0}, {5, 5}}}, tg::Ignored{0x0C, 3, {{1, 1}}}}}}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->polygons.size(), 2u);
  EXPECT_EQ(r->polygons[0].layer, 5);
  EXPECT_EQ(r->polygons[0].datatype, 2);
  EXPECT_EQ(r->polygons[0].points.size(), 4u);
  EXPECT_EQ(r->polygons[1].layer, 40000);
  EXPECT_EQ(r->polygons[1].datatype, 65535);
}

// Paths are not placed but counted per layer and datatype through every reference and
// array instance, also in a cell that yields no polygon; texts and nodes are not.
TEST(GdsLayout, PathsLeftOutAreCountedPerLayer) {
  const tg::Ignored path8{0x09, 8, {{0, 0}, {10, 0}}}, path9{0x09, 9, {{0, 0}, {0, 10}}};
  auto r = layout_of(unit_lib({{"TOP", {path8, tg::aref("C", {{0, 0}, {30, 0}, {0, 20}}, 3, 2), sref("D")}},
                               {"C", {path8, path9, gds_square(0, 0, 1)}},
                               {"D", {path9, tg::Ignored{0x0C, 9, {{1, 1}}}, tg::Ignored{0x15, 9, {{0, 0}, {1, 1}}}}}}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->polygons.size(), 6u);
  ASSERT_EQ(r->paths.size(), 2u);
  EXPECT_EQ(r->paths[0].layer, 8);
  EXPECT_EQ(r->paths[0].count, 7u);
  EXPECT_EQ(r->paths[1].layer, 9);
  EXPECT_EQ(r->paths[1].datatype, 0);
  EXPECT_EQ(r->paths[1].count, 7u);
  auto none = layout_of(unit_lib({{"TOP", {gds_square(0, 0, 1)}}}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->paths.empty());
}

// A warning for each stack layer the paths would have drawn on, none for layers the
// stack does not take.
TEST(GdsLayout, LeftOutPathsAreSaidPerStackLayer) {
  GdsLayout layout;
  layout.paths = {{8, 0, 1}, {9, 0, 12}, {50, 0, 3}, {8, 1, 2}};
  const std::vector<PdkLayer> layers = {PdkLayer::make("M1", 8, 0, 0.0, 1e-6, "", "metal"),
                                        PdkLayer::make("Via1", 9, 0, 1e-6, 1e-6, "", "via"),
                                        PdkLayer::make("M1b", 8, 0, 2e-6, 1e-6, "", "metal")};
  EXPECT_EQ(left_out_path_warnings(layout, layers),
            (std::vector<std::string>{
                "GDS: 1 path on layer M1 (8/0) left out; paths are not imported, draw them as boundaries",
                "GDS: 12 paths on layer Via1 (9/0) left out; paths are not imported, draw them as boundaries"}));
  EXPECT_TRUE(left_out_path_warnings(GdsLayout{}, layers).empty());
}

// The byte at which each record of `type` begins, walking the records by their lengths.
std::vector<std::size_t> record_offsets(const std::vector<std::uint8_t>& stream, std::uint8_t type) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const std::size_t length = (stream[at] << 8) | stream[at + 1];
    if (length < 4) break;
    if (stream[at + 2] == type) out.push_back(at);
    at += length;
  }
  return out;
}

// Two structures of one name (one would be lost to references) and arrays of negative
// or zero counts (flattened to one instance in that direction; gdstk places none) are
// refused, naming the cell and the record.
TEST(GdsReader, DuplicateStructuresAndNegativeArrayCountsAreRefused) {
  const std::vector<std::uint8_t> twice = tg::write(
      unit_lib({{"TOP", {sref("C")}}, {"C", {gds_square(0, 0, 1, 1)}}, {"C", {gds_square(0, 0, 1, 2)}}}));
  const std::vector<std::size_t> bgnstr = record_offsets(twice, 0x05);
  ASSERT_EQ(bgnstr.size(), 3u);
  auto r = gds::parse(twice);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, fmt::format("structure \"C\" is defined twice (first at byte {}): the second BGNSTR "
                                           "at byte {}",
                                           bgnstr[1], bgnstr[2]));
  struct Case {
    int columns, rows;
    const char* why;
  };
  const char* below = "a column or row count below zero";
  const char* zero = "a column or row count of zero places no instance (give the array at least one column and one "
                     "row, or remove it)";
  for (const Case& c : {Case{-2, 3, below}, Case{3, -1, below}, Case{-1, -1, below}, Case{-32768, 2, below},
                        Case{0, 3, zero}, Case{3, 0, zero}, Case{0, 0, zero}, Case{0, -1, below}}) {
    const std::vector<std::uint8_t> bytes = tg::write(
        unit_lib({{"TOP", {tg::aref("C", {{0, 0}, {30, 0}, {0, 20}}, c.columns, c.rows)}}, {"C", {gds_square(0, 0, 1)}}}));
    const std::vector<std::size_t> aref = record_offsets(bytes, 0x0B);
    ASSERT_EQ(aref.size(), 1u);
    auto e = gds::parse(bytes);
    ASSERT_FALSE(e.ok()) << c.columns << " x " << c.rows;
    EXPECT_EQ(e.error().message,
              fmt::format("AREF to C in structure TOP has COLROW {} x {}: {} at byte {}", c.columns, c.rows, c.why, aref[0]));
  }
}

TEST(GdsLayout, NestedArraysBeyondMemoryAreRefused) {
  // Four levels of 32767 x 32767 arrays: about 10^36 polygons from a file of a few
  // hundred bytes. Counting refuses it before anything is allocated.
  std::vector<tg::CellSpec> cells;
  for (int k = 0; k < 4; ++k)
    cells.push_back({"L" + std::to_string(k),
                     {tg::aref("L" + std::to_string(k + 1), {{0, 0}, {32767, 0}, {0, 32767}}, 32767, 32767)}});
  cells.push_back({"L4", {gds_square(0, 0, 1)}});
  const std::string e = error_of(unit_lib(cells));
  EXPECT_EQ(e,
            "GDS: flattening cell L0 gives 18446744073709551615 polygons, more than the 100000 a layout takes: the "
            "array reference to L4 (32767 x 32767) in cell L3 multiplies them; flatten a smaller cell with "
            "top_cell=...");
  // The same arrays of an empty cell make nothing, and make it at once instead of
  // visiting 10^36 instances; a polygon beside them still comes out.
  cells.back().elements.clear();
  cells.front().elements.push_back(gds_square(0, 0, 1));
  auto r = layout_of(unit_lib(cells));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->polygons.size(), 1u);
}

// Arrays of small counts nest into a million polygons: refused by the count, naming
// the reference from which one instance alone would still fit.
TEST(GdsLayout, FlatteningPastTheBoundNamesTheReference) {
  const std::vector<tg::CellSpec> nested = {
      {"C", {tg::aref("B", {{0, 0}, {2000, 0}, {0, 2000}}, 10, 10)}},
      {"B", {tg::aref("A", {{0, 0}, {200, 0}, {0, 200}}, 10, 10)}},
      {"A", {tg::aref("LEAF", {{0, 0}, {20, 0}, {0, 20}}, 10, 10)}},
      {"LEAF", {gds_square(0, 0, 1)}}};
  EXPECT_EQ(error_of(unit_lib(nested)),
            "GDS: flattening cell C gives 1000000 polygons, more than the 100000 a layout takes: the array reference "
            "to B (10 x 10) in cell C multiplies them; flatten a smaller cell with top_cell=...");
  // One level less is within the bound; a plain reference is named as such.
  auto within = layout_of(unit_lib({nested[1], nested[2], nested[3]}));
  ASSERT_TRUE(within.ok()) << within.error().message;
  EXPECT_EQ(within->polygons.size(), 10000u);
  const std::vector<tg::CellSpec> twice = {
      {"TOP", {sref("MID"), sref("MID", 1000, 0)}}, {"MID", {tg::aref("LEAF", {{0, 0}, {600, 0}, {0, 400}}, 300, 200)}},
      {"LEAF", {gds_square(0, 0, 1)}}};
  EXPECT_EQ(error_of(unit_lib(twice)),
            "GDS: flattening cell TOP gives 120000 polygons, more than the 100000 a layout takes: the reference "
            "to MID in cell TOP multiplies them; flatten a smaller cell with top_cell=...");
}

TEST(GdsReader, HostileStreams) {
  tg::Ref placed = tg::aref("C", {{0, 0}, {30, 0}, {0, 20}}, 3, 2);
  placed.reflect = true;
  placed.mag = 2.0;
  placed.angle = 45.0;
  const std::vector<std::uint8_t> valid = tg::write(unit_lib(
      {{"TOP", {gds_square(0, 0, 5), tg::Box{5, 2, {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}}, tg::Ignored{0x09, 1, {{0, 0}, {9, 9}}}, placed}},
       {"C", {gds_square(0, 0, 1), tg::Ignored{0x0C, 1, {{0, 0}}}}}}));
  ASSERT_TRUE(gds::parse(valid).ok());
  // Every truncation is refused with a located text.
  for (std::size_t n = 0; n < valid.size(); ++n) {
    auto r = gds::parse(std::span(valid.data(), n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_NE(r.error().message.find(" at byte "), std::string::npos) << r.error().message;
  }
  // Damaged records.
  auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    std::vector<std::uint8_t> out = valid;
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  struct Case {
    std::vector<std::uint8_t> stream;
    std::string error;
  };
  const Case cases[] = {
      {{0, 0, 0, 2}, "HEADER has the impossible length 0 at byte 0"},
      {{0, 6, 1, 2, 0, 0}, "not a GDSII stream: no HEADER record at byte 0"},
      {patched(0, {0xFF, 0xFF}), "HEADER of 65535 bytes runs past the end of the stream at byte 0"},
      {{'G', 'A', 'R', 'B', 'A', 'G', 'E', '!'}, "not a GDSII stream: no HEADER record at byte 0"},
      {{0, 6, 0, 2, 2, 0x58, 0, 4, 4, 0}, "HEADER followed by ENDLIB (BGNLIB expected) at byte 6"},
  };
  for (const Case& c : cases) {
    auto r = gds::parse(c.stream);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // Single-byte corruption anywhere: an answer, never a crash.
  for (std::size_t at = 0; at < valid.size(); ++at) {
    for (std::uint8_t v : {0x00, 0x01, 0x7F, 0xFF}) {
      std::vector<std::uint8_t> s = valid;
      s[at] = v;
      auto lib = gds::parse(s);
      if (lib.ok()) (void)layout_of_library(*lib, std::nullopt);
    }
  }
}

// Numbers that would collapse or mirror the layout without a word are refused where
// they stand.
TEST(GdsReader, UnitsAndMagnificationsMustBePositive) {
  for (double metres : {0.0, -1e-9}) {
    tg::LibrarySpec lib{1e-3, metres, {{"TOP", {gds_square(0, 0, 1)}}}};
    auto r = gds::parse(tg::write(lib));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("UNITS gives a database unit of " + text::record(metres) +
                                          " m, not a positive size at byte ", 0),
              0u)
        << r.error().message;
  }
  for (double mag : {0.0, -2.0}) {
    tg::Ref placed = sref("C");
    placed.strans = true;
    placed.mag = mag;
    auto r = gds::parse(tg::write(unit_lib({{"TOP", {placed}}, {"C", {gds_square(0, 0, 1)}}})));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("SREF to C with the magnification " + text::record(mag) +
                                          ", not a positive factor at byte ", 0),
              0u)
        << r.error().message;
  }
}

TEST(GdsReader, FileErrorsNameThePath) {
  auto missing = load_gds_layout("/nonexistent/x.gds", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("/nonexistent/x.gds: ", 0), 0u);
  char tmpl[] = "/tmp/gds_test_XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\0\x06\0\x02", 4), 4);
  close(fd);
  auto cut = load_gds_layout(tmpl, std::nullopt);
  std::remove(tmpl);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, std::string(tmpl) + ": HEADER of 6 bytes runs past the end of the stream at byte 0");
}
