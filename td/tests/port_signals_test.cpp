#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "td/td.hpp"
#include "td/tests/fixtures.hpp"
#include "td/tests/model_fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::random_state;
using quellon::td::testing::rectangular;
using quellon::td::testing::tagged_box;
namespace box = quellon::td::testing;

namespace {

FaceSpec floquet(Tag tag, std::uint32_t mode_nr) { return FaceSpec{FaceSpec::Floquet{tag, 0.0, 0.0, mode_nr, 1.0}}; }

// A state whose E equals `amplitude` times the port's mode at every node of its faces
// (and `other` state values everywhere else).
std::vector<double> mode_state(const DgOperator& op, const OperatorPort& port, double amplitude,
                               std::vector<double> other) {
  const std::size_t np = op.reference.np, nfp = op.reference.nfp;
  for (std::size_t q = 0; q < port.faces.size(); ++q) {
    const auto [e, f] = port.faces[q];
    for (std::size_t j = 0; j < nfp; ++j)
      for (int c = 0; c < 3; ++c)
        other[6 * (np * e + op.reference.face_nodes[f][j]) + c] = amplitude * port.node_fields[q * nfp + j].e[c];
  }
  return other;
}

}  // namespace

TEST(PortSignals, LookupByFaceTag) {
  const TetMesh mesh = tagged_box({1, 1, 1}, {1.0, 1.0, 1.0});
  Model model;
  model.faces = {rectangular(box::ZMIN, 1, 0), FaceSpec{FaceSpec::Abc{box::ZMAX}}, rectangular(box::ZMAX, 0, 1)};
  const PyTdSession s = session_from_model(mesh, model, 1, "upwind", 1.0).value();
  ASSERT_EQ(s.port_tags, (std::vector<std::int32_t>{box::ZMIN, box::ZMAX, box::ZMAX}));
  const std::int64_t tags[] = {box::ZMAX, box::ZMIN, box::ZMAX};
  EXPECT_EQ(*port_indices(s.op, s.port_tags, tags), (std::vector<std::size_t>{1, 0, 1}));
  const std::int64_t missing[] = {box::ZMIN, 42, -1};
  const auto none = port_indices(s.op, s.port_tags, missing);
  EXPECT_EQ(none.error().kind, ErrorKind::Value);
  EXPECT_EQ(none.error().message, "face tag 42 carries no port of the operator");
  model.faces = {FaceSpec{FaceSpec::Abc{box::ZMAX}}};
  const PyTdSession absorbing = session_from_model(mesh, model, 1, "upwind", 1.0).value();
  const std::int64_t zmax[] = {box::ZMAX};
  EXPECT_EQ(port_indices(absorbing.op, absorbing.port_tags, zmax).error().message,
            "the port on face tag 6 is an absorbing boundary, not a modal port");
  EXPECT_EQ(modal_source_vector(absorbing.op, absorbing.port_tags, box::ZMAX).error().message,
            "the port on face tag 6 is an absorbing boundary, not a modal port");
  EXPECT_EQ(modal_source_vector(absorbing.op, absorbing.port_tags, 3).error().message,
            "face tag 3 carries no port of the operator");
}

TEST(PortSignals, AmplitudeOfTheModeOnThePortFaces) {
  const TetMesh mesh = tagged_box({2, 1, 2}, {2.0, 1.0, 1.0});
  Model model;
  // The later record on a tag takes its triangles: port 1 below has no faces.
  model.faces = {rectangular(box::ZMIN, 1, 0), rectangular(box::ZMAX, 2, 1), rectangular(box::ZMAX, 1, 0)};
  const PyTdSession s = session_from_model(mesh, model, 3, "upwind", 1.0).value();
  const DgOperator& op = s.op;
  const std::size_t n = op.n_dof();
  ASSERT_TRUE(op.ports[1].faces.empty());
  // Frames: the zero state, 2.5 x the mode of port 0 (over noise elsewhere), -0.75 x it,
  // and 1.5 x the mode of port 2.
  std::vector<double> states(n, 0.0);
  for (const double a : {2.5, -0.75}) {
    const auto y = mode_state(op, op.ports[0], a, random_state(n, 5));
    // Noise on port 0's faces would change P_e; mode_state overwrote every E value there.
    states.insert(states.end(), y.begin(), y.end());
  }
  const auto y = mode_state(op, op.ports[2], 1.5, std::vector<double>(n, 0.0));
  states.insert(states.end(), y.begin(), y.end());
  const std::size_t ports[] = {0, 1, 2, 0};
  const std::vector<double> p = port_amplitudes(op, states, ports).value();
  ASSERT_EQ(p.size(), 16u);
  const double expected_0[] = {0.0, 2.5, -0.75, 0.0};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(p[k], expected_0[k], 1e-12);
    EXPECT_EQ(p[12 + k], p[k]);
    EXPECT_EQ(p[4 + k], 0.0);  // no faces: den = 0 gives 0, not NaN
  }
  EXPECT_NEAR(p[11], 1.5, 1e-12);

  EXPECT_EQ(port_amplitudes(op, std::span<const double>(states).first(n + 1), ports).error(),
            fmt::format("the trajectory length {} is not a multiple of n_dof = {}", n + 1, n));
  const std::size_t bad[] = {2, 7};
  EXPECT_EQ(port_amplitudes(op, states, bad).error(), "port 7 is not a modal port of the operator");
  EXPECT_TRUE(port_amplitudes(op, {}, ports)->empty());
}

TEST(PortSignals, PlaneWaveBetweenMatchedPorts) {
  // A TEM plane wave (E along y, H along -x) in a guide with conducting y walls and
  // periodic x sides, launched by a Floquet TE port at z = 0: the source vector injects
  // w(t) e, so the port's own amplitude follows the drive and the far port (matched, its
  // frame's ey along +y as at the near one) sees w(t - L/c).
  const double length = 2.0;
  const TetMesh mesh = tagged_box({1, 1, 16}, {0.5, 0.5, length});
  Model model;
  model.faces = {floquet(box::ZMIN, 1), floquet(box::ZMAX, 1)};
  model.periodic = {{box::XMIN, box::XMAX}};
  model.pec_tags = {box::YMIN, box::YMAX};
  PyTdSession s = session_from_model(mesh, model, 3, "upwind", 1.0).value();
  const std::vector<double> source = modal_source_vector(s.op, s.port_tags, box::ZMIN).value();
  const GaussianPulse pulse{0.6, 0.2, std::nullopt};
  PulseWaveform w(pulse);
  const double dt = 0.01;
  const std::size_t steps = 330;
  RunSettings settings;
  const auto out = run_transient(s, std::nullopt, steps, std::span<const double>(source), &w, dt, std::nullopt,
                                 settings, {});
  ASSERT_TRUE(out.ok()) << out.error();
  const std::size_t ports[] = {0, 1};
  const std::vector<double> p = port_amplitudes(s.op, out->frames, ports).value();
  double worst_near = 0.0, worst_far = 0.0;
  for (std::size_t k = 0; k <= steps; ++k) {
    const double t = static_cast<double>(k) * dt;
    worst_near = std::max(worst_near, std::fabs(p[k] - evaluate(pulse, t)));
    worst_far = std::max(worst_far, std::fabs(p[steps + 1 + k] - evaluate(pulse, t - length)));
  }
  EXPECT_LT(worst_near, 0.002) << worst_near;
  EXPECT_LT(worst_far, 0.0005) << worst_far;
}
