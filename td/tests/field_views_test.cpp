/*
 * Pins how an output path splits into folder and name, and how frames of doubles become 16-bit
 * integers from 0 to 1000 relative to a given maximum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "td/td.hpp"

namespace quellon::td {
namespace {

TEST(VtkSeriesPath, NameIsTheLastNormalComponent) {
  struct Case {
    std::string path, folder, name;
  };
  // Trailing slashes and "." components are dropped before the name is taken, so "a/b/./" yields
  // "b" in "a/". When no name remains, as for "a/..", the path itself becomes the folder. An
  // invalid UTF-8 byte turns into U+FFFD.
  const Case cases[] = {
      {"run", "", "run"},
      {"out/run", "out/", "run"},
      {"out/run.pvd", "out/", "run.pvd"},
      {"/abs/out/run", "/abs/out/", "run"},
      {"results/", "", "results"},
      {"results//", "", "results"},
      {"results/.", "", "results"},
      {"a/b/./", "a/", "b"},
      {"", "", ""},
      {"/", "/", ""},
      {".", "./", ""},
      {"a/..", "a/../", ""},
      {"bad\xff", "", "bad\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const VtkSeriesPath p = vtk_series_path(c.path);
    EXPECT_EQ(p.folder, c.folder) << c.path;
    EXPECT_EQ(p.name, c.name) << c.path;
  }
}

TEST(ViewerTrajectory, QuantisationRoundsTiesToEvenAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Values over a maximum of 2: 0.001 -> 0.5 (to 0), 0.003 -> 1.5 (to 2), above the
  // maximum -> 1000, negative and NaN -> 0.
  const auto q = quantise_frames({{0.001, 0.003, 2.0, 3.0, -1.0, nan, inf}}, 2.0);
  EXPECT_EQ(q, (std::vector<std::vector<std::int16_t>>{{0, 2, 1000, 1000, 0, 0, 1000}}));
}

}  // namespace
}  // namespace quellon::td
