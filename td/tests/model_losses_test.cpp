#include <gtest/gtest.h>

#include <cmath>

#include "td/td.hpp"
#include "td/tests/model_fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::tagged_box;
using quellon::td::testing::vacuum_spec;

namespace {

constexpr double kLightSpeed = 299792458.0;
constexpr double EPS0 = 8.854187818814e-12;
constexpr double kLossesPi = 3.141592653589793;

// The energy decay rate (1/s) of the TE101 mode of a conducting cube of side `side`
// mesh units, meshed with c mesh units per second: a least-squares line through ln W
// over 20 periods.
double decay_rate(double side, double c, double sigma) {
  const TetMesh mesh = tagged_box({2, 2, 2}, {side, side, side});
  Model model;
  MaterialSpec m = vacuum_spec(1);
  m.conductivity = sigma;
  model.materials = {m};
  PyTdSession s = session_from_model(mesh, model, 3, "central", c).value();
  const DgOperator& op = s.op;
  std::vector<double> y(op.n_dof(), 0.0);
  const std::vector<Vec3> x = op.node_positions();
  for (std::size_t i = 0; i < x.size(); ++i)
    y[6 * i + 1] = std::sin(kLossesPi * x[i][0] / side) * std::sin(kLossesPi * x[i][2] / side);
  const double period = side / c * std::sqrt(2.0);  // f = c sqrt(2) / (2 side)
  const std::size_t steps = 160;
  const double dt = 20.0 * period / static_cast<double>(steps);
  RunSettings settings;
  const auto out = run_transient(s, y, steps, std::monostate{}, nullptr, dt, std::nullopt, settings, {});
  EXPECT_TRUE(out.ok());
  double st = 0.0, sw = 0.0, stt = 0.0, stw = 0.0;
  const double n = static_cast<double>(steps + 1);
  for (std::size_t k = 0; k <= steps; ++k) {
    const double t = static_cast<double>(k) * dt;
    const double lw = std::log(op.field_energy(std::span<const double>(out->frames).subspan(k * op.n_dof(), op.n_dof())));
    st += t, sw += lw, stt += t * t, stw += t * lw;
  }
  return -(n * stw - st * sw) / (n * stt - st * st);
}

}  // namespace

TEST(ModelLosses, HeavyConductivityDampsAtSigmaOverEps0) {
  // A conductor of sigma takes energy out of a mode at sigma / eps0 (half of it in E, on
  // average), whatever the mesh unit: metres with c = c0, millimetres with c = 1000 c0.
  const double sigma = 1e-3;
  const double expected = sigma / EPS0;  // 1.1294e8 /s
  EXPECT_NEAR(decay_rate(1.0, kLightSpeed, sigma) / expected, 1.0, 0.02);
  EXPECT_NEAR(decay_rate(1000.0, kLightSpeed * 1000.0, sigma) / expected, 1.0, 0.02);
  // Without conductivity the central-flux cavity keeps its energy.
  EXPECT_LT(std::fabs(decay_rate(1.0, kLightSpeed, 0.0)), 1e-4 * expected);
}
