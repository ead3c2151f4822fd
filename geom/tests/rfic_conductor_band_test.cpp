#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geom/rfic/build.hpp"

using namespace quellon;
using namespace quellon::rfic;

// A metal's conductor model follows its thickness in skin depths at the band's lowest
// frequency, where its current spreads deepest: up to 4 there it is a volume conductor,
// though it may be many skin depths thick at the band's top. The cases lie between the
// two ends' verdicts, where judging at the other end gives the other model.
TEST(RficConductorBand, ThicknessIsCountedInSkinDepthsAtTheLowestFrequency) {
  constexpr double micron = 1e-6;
  constexpr double copper = 5.8e7;
  struct Case {
    const char* what;
    double thickness;
    double f_min, f_max;
    const char* model;
  };
  // Copper's skin depth is 6.61 um at 0.1 GHz, 1.48 um at 2 GHz, 2.09 um at 1 GHz and
  // 0.66 um at 10 GHz.
  const Case cases[] = {
      {"10 um over 0.1-2 GHz: 1.5 skin depths at f_min, 6.8 at f_max", 10 * micron, 0.1e9, 2e9, "volume_iso"},
      {"5 um over 0.1-2 GHz: 0.76 at f_min, 3.4 at f_max", 5 * micron, 0.1e9, 2e9, "volume_iso"},
      {"35 um over 0.1-2 GHz: 5.3 at f_min", 35 * micron, 0.1e9, 2e9, "sibc"},
      {"10 um over 1-10 GHz: 4.8 at f_min", 10 * micron, 1e9, 10e9, "sibc"},
      {"4 skin depths at f_min exactly, 18 at f_max", 4 * skin_depth(0.1e9, copper), 0.1e9, 2e9, "volume_iso"},
      {"a hair over 4 at f_min", 4.0001 * skin_depth(0.1e9, copper), 0.1e9, 2e9, "sibc"},
  };
  for (const Case& c : cases) {
    PdkLayer metal = PdkLayer::make("m", 1, 0, 0, c.thickness, "#", "metal");
    metal.sigma = copper;
    BuildOptions options;
    options.band = std::pair{c.f_min, c.f_max};
    const ConductorModels chosen = choose_conductor_models({metal}, options);
    EXPECT_EQ(chosen.models, std::vector<std::string>{c.model}) << c.what;
    EXPECT_TRUE(chosen.warnings.empty()) << c.what;
  }
}
