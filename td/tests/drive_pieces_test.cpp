#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>
#include <cmath>
#include <vector>

#include "td/drive_pieces.hpp"
#include "td/drive_spectrum.hpp"

using namespace quellon;
using namespace quellon::td;

namespace {

// The drive a piece carries at time t inside it.
double piece_value(const DrivePiece& piece, double t) {
  std::vector<double> u(piece.ratio.size());
  clock_at(piece, (t - piece.start) / piece.length, u);
  return clock_drive(piece, u);
}

struct Counted {
  std::function<double(double)> f;
  int calls = 0;
  DriveSampler::Sample sample() {
    return [this](double t) -> Result<double, std::string> {
      ++calls;
      return f(t);
    };
  }
};

}  // namespace

TEST(DrivePieces, CarryTheWaveformToTheirTolerance) {
  struct Case {
    const char* name;
    std::function<double(double)> f;
    double end;
    std::size_t min_pieces, max_pieces;
    double tol;  // of the largest |w|
  };
  const double w0 = 2.0 * M_PI * 10e9;
  const auto pulse = [w0](double t) {
    const double q = (t - 0.8e-9) / 0.2e-9;
    return std::exp(-q * q) * std::cos(w0 * (t - 0.8e-9));
  };
  for (const Case& c : {
           // A polynomial of degree 8 or less: one piece of degree 8.
           Case{"quintic", [](double t) { return 1.0 - t + 3.0 * std::pow(t, 5); }, 2.0, 1, 1, 1e-14},
           // The README's pulse over a frame of 30 ps, then of 600 ps (the frame halved).
           Case{"pulse, 30 ps", pulse, 0.8e-9 + 30e-12, 1, 1, 1e-11},
           Case{"pulse, 600 ps", pulse, 0.8e-9 + 600e-12, 2, 16, 1e-11},
           // A jump: the piece holding it is halved down to a sixteenth of the frame.
           Case{"step", [](double t) { return t < 0.3 ? 0.0 : 1.0; }, 1.0, 2, 2 * MAX_DRIVE_SPLITS + 1, 1.0},
           // Nothing to carry: pieces without drive.
           Case{"zero", [](double) { return 0.0; }, 1.0, 1, 1, 0.0}}) {
    Counted counted{c.f};
    DriveSampler sampler(counted.sample());
    std::vector<DrivePiece> pieces;
    const double start = c.end > 1e-6 ? 0.0 : 0.8e-9;
    ASSERT_TRUE(sampler.frame(start, c.end, pieces).ok()) << c.name;
    EXPECT_GE(pieces.size(), c.min_pieces) << c.name;
    EXPECT_LE(pieces.size(), c.max_pieces) << c.name;
    if (c.max_pieces == 1 && c.tol > 0.0) { EXPECT_LE(counted.calls, 2 * MAX_DRIVE_DEGREE + 1) << c.name; }
    // The pieces tile the frame.
    EXPECT_EQ(pieces.front().start, start) << c.name;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
      EXPECT_EQ(pieces[i].start + pieces[i].length, pieces[i + 1].start) << c.name;
    EXPECT_NEAR(pieces.back().start + pieces.back().length, c.end, 1e-15 * c.end) << c.name;
    double scale = 0.0, worst = 0.0;
    for (const DrivePiece& piece : pieces)
      for (int j = 0; j <= 200; ++j) {
        const double t = piece.start + piece.length * j / 200.0;
        scale = std::max(scale, std::fabs(c.f(t)));
        if (c.tol < 1.0) worst = std::max(worst, std::fabs(piece_value(piece, t) - c.f(t)));
      }
    EXPECT_LE(worst, c.tol * std::max(scale, 1e-300)) << c.name;
    if (c.tol == 0.0) { for (const DrivePiece& piece : pieces) EXPECT_TRUE(piece.ratio.empty()) << c.name; }
  }
  // The next frame starts from the last one's end sample.
  Counted counted{[](double t) { return 1.0 + t; }};
  DriveSampler sampler(counted.sample());
  std::vector<DrivePiece> pieces;
  ASSERT_TRUE(sampler.frame(0.0, 1.0, pieces).ok());
  ASSERT_TRUE(sampler.frame(1.0, 2.0, pieces).ok());
  // Degree 8 and its check: nine nodes and the eight between them, the first shared.
  EXPECT_EQ(counted.calls, 17 + 16);
  // A failing sample ends the frame with its text.
  DriveSampler failing([](double t) -> Result<double, std::string> {
    if (t > 0.5) return fail(std::string("no drive"));
    return 1.0;
  });
  const auto r = failing.frame(0.0, 1.0, pieces);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no drive");
}

TEST(DrivePieces, ClockFollowsItsRate) {
  // exp(tau R) maps the clock at the piece's start to the clock at any fraction f of it
  // (R the clock's rate matrix): the polynomial is carried exactly, with coefficients
  // that rise and fall (the envelope keeps every ratio within 1).
  const std::vector<double> coef{0.5, -2.0, 0.0, 1e-3, 0.25, 0.0, 1e-7, -3e-5, 1e-9};
  const DrivePiece piece = drive_piece(0.0, 1.0, coef, 1e-15);
  const std::size_t q = piece.ratio.size();
  ASSERT_EQ(q, coef.size());
  for (double r : piece.ratio) EXPECT_LE(std::fabs(r), 1.0);
  const double tau = 0.7;
  Eigen::MatrixXd rate(q, q);
  std::vector<double> unit(q, 0.0), column(q);
  for (std::size_t j = 0; j < q; ++j) {
    unit[j] = 1.0;
    clock_rate(piece, unit, tau, column);
    for (std::size_t i = 0; i < q; ++i) rate(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = column[i];
    unit[j] = 0.0;
  }
  std::vector<double> u0(q), uf(q);
  clock_at(piece, 0.0, u0);
  const Eigen::VectorXd start = Eigen::Map<const Eigen::VectorXd>(u0.data(), static_cast<Eigen::Index>(q));
  for (double f : {0.25, 0.6, 1.0}) {
    const Eigen::VectorXd moved = (f * tau * rate).exp() * start;
    clock_at(piece, f, uf);
    for (std::size_t k = 0; k < q; ++k) EXPECT_NEAR(moved[static_cast<Eigen::Index>(k)], uf[k], 1e-13) << f << " " << k;
    double p = 0.0, x = 2.0 * f - 1.0;
    for (std::size_t k = 0; k < q; ++k) p += coef[k] * std::cos(static_cast<double>(k) * std::acos(x));
    EXPECT_NEAR(clock_drive(piece, uf), p, 1e-14) << f;
  }
  // Terms below the floor are dropped from the top, at most the floor in all.
  EXPECT_EQ(drive_piece(0.0, 1.0, coef, 2e-9).ratio.size(), 8u);
  EXPECT_EQ(drive_piece(0.0, 1.0, coef, 1e-4).ratio.size(), 5u);
  EXPECT_TRUE(drive_piece(0.0, 1.0, std::vector<double>(4, 0.0), 0.0).ratio.empty());
}

TEST(DriveSpectrum, WarnsWhereTheFramesFoldTheDrive) {
  // The README's pulse (10 GHz carrier, tau 0.2 ns): its spectrum is 8 % of its peak at
  // 12.5 GHz, the Nyquist frequency of 40 ps frames, and 2e-8 at 16.7 GHz (30 ps).
  const auto pulse = [](double t) -> Result<double, std::string> {
    const double q = (t - 0.8e-9) / 0.2e-9;
    return std::exp(-q * q) * std::cos(2.0 * M_PI * 10e9 * (t - 0.8e-9));
  };
  for (const auto& [dt, warned] : {std::pair{25e-12, false}, std::pair{30e-12, false}, std::pair{40e-12, true},
                                   std::pair{60e-12, true}}) {
    const auto steps = static_cast<std::size_t>(std::lround(5e-9 / dt));
    const auto w = nyquist_warning(pulse, dt, steps);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->has_value(), warned) << dt;
    if (dt == 40e-12) {
      EXPECT_TRUE(w->value().starts_with(
          "the drive's spectrum reaches the frames' Nyquist frequency 1/(2 dt) = 12.5 GHz (dt = 40 ps) at "))
          << w->value();
      // |W| falls below 1e-4 of its peak at about 14.8 GHz: 33 ps frames keep it clear.
      EXPECT_NE(w->value().find("take dt at most 33 ps"), std::string::npos) << w->value();
    }
  }
  // A record cut while a smoothly started carrier runs is not mistaken for a broad
  // spectrum; a step is.
  const auto cut = [](double t) -> Result<double, std::string> {
    return std::sin(2.0 * M_PI * 1e9 * t) * (1.0 - std::exp(-t * t / 4e-18));
  };
  EXPECT_FALSE(nyquist_warning(cut, 100e-12, 333).value().has_value());
  const auto step = [](double t) -> Result<double, std::string> { return t < 1e-9 ? 0.0 : 1.0; };
  EXPECT_TRUE(nyquist_warning(step, 100e-12, 100).value().has_value());
  EXPECT_FALSE(nyquist_warning(step, 100e-12, 15).value().has_value());  // too short to say
}
