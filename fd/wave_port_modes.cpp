#include "fd/wave_port_modes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"

namespace quellon::fd {
namespace {

using Clock = std::chrono::steady_clock;

double k0_of(double f_hz, double l0) { return constants::TWO_PI * f_hz / constants::C0 * l0; }

// The field factor that makes a mode carry `power`, and its impedance, from beta and
// the face integrals: the mode's power is beta Q c^2 / (2 k0 eta0) with
// Q = q_t + (longitudinal part), its wave impedance k0 eta0 t2 / (beta Q) and a line
// mode's impedance V^2 k0 eta0 / (beta Q) (power and voltage).
struct ScaleAndImpedance {
  double scale = 0.0;
  double impedance = std::numeric_limits<double>::infinity();
  double admittance_ratio = 1.0;  // Q / t2
};

ScaleAndImpedance scale_and_impedance(double k0, double beta, double q, double t2, const std::optional<double>& v,
                                      double power) {
  ScaleAndImpedance out;
  if (!(beta > 0.0) || !(k0 > 0.0)) return out;
  if (!(q > 0.0)) return out;
  const double z_num = v ? (*v) * (*v) : t2;
  out.impedance = k0 * constants::ETA0 * z_num / (beta * q);
  if (t2 > 0.0) out.admittance_ratio = q / t2;
  out.scale = std::sqrt(2.0 * k0 * constants::ETA0 * power / (beta * q));
  return out;
}

WaveModeSample sample_of(SolvedPortMode solved, double f_hz, double l0, double power) {
  WaveModeSample s;
  s.f_hz = f_hz;
  const double k0 = k0_of(f_hz, l0);
  s.beta = k0 * solved.n_eff;
  const auto si = scale_and_impedance(k0, s.beta, solved.power_transverse + solved.power_longitudinal,
                                      solved.transverse_norm, solved.voltage, power);
  s.field_scale = si.scale;
  s.impedance = si.impedance;
  s.admittance_ratio = si.admittance_ratio;
  s.mode = std::move(solved.mode);
  s.line = solved.voltage.has_value();
  return s;
}

// The transverse field of a mode in face components, its scale applied.
std::array<double, 2> field_at(const PortMode& m, std::size_t t, const std::array<double, 3>& l) {
  const auto v = port_eigen::transverse_at(m, t, l);
  return {m.scale * v[0], m.scale * v[1]};
}

// The integral of a . b of two modes of one face, each with its own factor.
double inner(const PortMode& a, double fa, const PortMode& b, double fb) {
  return port_eigen::integrate_face(a.face, [&](std::size_t t, const std::array<double, 3>& l) {
    const auto x = field_at(a, t, l);
    const auto y = field_at(b, t, l);
    return fa * fb * (x[0] * y[0] + x[1] * y[1]);
  });
}

// The candidate closest in shape to `neighbour` (the largest |normalised overlap|, the
// first on a tie) among those that are line modes when it is one and only then, its sign
// made that of the neighbour; none without such candidates.
std::optional<SolvedPortMode> track(std::vector<SolvedPortMode> candidates, const PortMode& neighbour, bool line) {
  std::optional<std::size_t> best;
  double best_overlap = 0.0, best_sign = 1.0;
  const double nn = inner(neighbour, 1.0, neighbour, 1.0);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].voltage.has_value() != line) continue;
    const double cc = inner(candidates[i].mode, 1.0, candidates[i].mode, 1.0);
    const double cn = inner(candidates[i].mode, 1.0, neighbour, 1.0);
    const double overlap = cc > 0.0 && nn > 0.0 ? std::abs(cn) / std::sqrt(cc * nn) : 0.0;
    if (!best || overlap > best_overlap) {
      best = i;
      best_overlap = overlap;
      best_sign = cn < 0.0 ? -1.0 : 1.0;
    }
  }
  if (!best) return std::nullopt;
  SolvedPortMode out = std::move(candidates[*best]);
  out.mode.scale *= best_sign;
  if (out.voltage) *out.voltage *= best_sign;
  return out;
}

// The relative miss of the straight line between samples a and b at the middle m: the
// larger of the miss in beta and the L2 miss of the power-carrying field.
double linear_miss(const WaveModeSample& a, const WaveModeSample& m, const WaveModeSample& b) {
  const double wa = (b.f_hz - m.f_hz) / (b.f_hz - a.f_hz), wb = 1.0 - wa;
  const double beta_miss = std::abs(m.beta - (wa * a.beta + wb * b.beta)) / m.beta;
  const double num = port_eigen::integrate_face(m.mode.face, [&](std::size_t t, const std::array<double, 3>& l) {
    const auto em = field_at(m.mode, t, l);
    const auto ea = field_at(a.mode, t, l);
    const auto eb = field_at(b.mode, t, l);
    double s = 0.0;
    for (int c = 0; c < 2; ++c) {
      const double d = m.field_scale * em[c] - wa * a.field_scale * ea[c] - wb * b.field_scale * eb[c];
      s += d * d;
    }
    return s;
  });
  const double den = inner(m.mode, m.field_scale, m.mode, m.field_scale);
  const double field_miss = den > 0.0 ? std::sqrt(num / den) : std::numeric_limits<double>::infinity();
  return std::max(beta_miss, field_miss);
}

}  // namespace

WaveModeAt WaveModeTable::at(double f_hz, double k0) const {
  WaveModeAt out;
  if (samples.empty()) return out;
  if (exact) {
    const ExactDispersion& e = *exact;
    const double b2 = e.er_ur * k0 * k0 - e.kc2;
    out.beta = b2 > 0.0 ? std::sqrt(b2) : 0.0;
    const auto si = out.beta > 0.0 ? scale_and_impedance(k0, out.beta, e.q_t + e.q_z_beta2 / b2, e.t2, e.voltage, power)
                                   : ScaleAndImpedance{};
    // Below cut-off a mode with a longitudinal part (TM) has no impedance, one without
    // (TE) an infinite one.
    out.impedance = out.beta > 0.0 ? si.impedance
                    : e.q_z_beta2 > 0.0 ? 0.0
                                        : std::numeric_limits<double>::infinity();
    out.admittance_ratio = si.admittance_ratio;
    out.modes[0] = &samples.front().mode;
    out.weights[0] = si.scale;
    out.count = 1;
    return out;
  }
  auto single = [&](const WaveModeSample& s, double beta) {
    out.beta = beta;
    out.impedance = s.impedance;
    out.admittance_ratio = s.admittance_ratio;
    out.modes[0] = &s.mode;
    out.weights[0] = s.field_scale;
    out.count = 1;
    return out;
  };
  // Exactly at a solved frequency: that solve.
  const auto hit = std::lower_bound(samples.begin(), samples.end(), f_hz,
                                    [](const WaveModeSample& s, double f) { return s.f_hz < f; });
  if (hit != samples.end() && hit->f_hz == f_hz) return single(*hit, hit->beta);
  for (const Piece& p : pieces) {
    const WaveModeSample& a = samples[p.lo];
    const WaveModeSample& b = samples[p.hi];
    if (!(a.f_hz <= f_hz && f_hz <= b.f_hz)) continue;
    const WaveModeSample* m = p.quadratic ? &samples[p.mid] : nullptr;
    // Never across a frequency where the mode was not found: the nearer end serves.
    if (!(a.beta > 0.0) || !(b.beta > 0.0) || (m && !(m->beta > 0.0))) {
      const WaveModeSample& s = f_hz - a.f_hz <= b.f_hz - f_hz ? a : b;
      return single(s, s.beta);
    }
    std::array<const WaveModeSample*, 3> nodes{&a, m ? m : &b, &b};
    const std::size_t n = m ? 3 : 2;
    out.admittance_ratio = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double w = 1.0;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) w *= (f_hz - nodes[j]->f_hz) / (nodes[i]->f_hz - nodes[j]->f_hz);
      out.beta += w * nodes[i]->beta;
      out.impedance += w * nodes[i]->impedance;
      out.admittance_ratio += w * nodes[i]->admittance_ratio;
      out.modes[i] = &nodes[i]->mode;
      out.weights[i] = w * nodes[i]->field_scale;
    }
    out.count = n;
    return out;
  }
  // Outside the solved range: the nearest end with its effective index.
  const WaveModeSample& s = f_hz < samples.front().f_hz ? samples.front() : samples.back();
  const double k0s = constants::TWO_PI * s.f_hz / constants::C0;
  return single(s, k0s > 0.0 ? s.beta * (f_hz / s.f_hz) : 0.0);
}

namespace wave_modes {

WaveModeTable exact(const SolvedPortMode& solved, double f0_hz, double l0, double power) {
  WaveModeTable table;
  table.power = power;
  table.solves = 1;
  const double k0 = k0_of(f0_hz, l0);
  ExactDispersion e;
  e.er_ur = solved.er_range[1] * solved.ur_range[1];
  const PortMode& mode = solved.mode;
  if (mode.mode_class == PortModeClass::Vector && solved.voltage) {
    // A line mode of a face of one material is TEM: no cut-off, beta = k0 sqrt(er ur).
    e.kc2 = 0.0;
    e.beta0_2 = e.er_ur * k0 * k0;
  } else if (mode.mode_class == PortModeClass::Vector) {
    e.beta0_2 = std::pow(k0 * solved.n_eff, 2);
    e.kc2 = e.er_ur * k0 * k0 - e.beta0_2;
    e.q_z_beta2 = solved.power_longitudinal * e.beta0_2;
  } else {
    e.kc2 = mode.kc * mode.kc;
    e.beta0_2 = e.er_ur * k0 * k0 - e.kc2;
    // A TM mode's magnetic field is its electric field times k0^2 er ur / beta^2.
    e.q_z_beta2 = mode.mode_class == PortModeClass::Tm ? e.kc2 * solved.power_transverse : 0.0;
  }
  e.t2 = solved.transverse_norm;
  e.q_t = solved.power_transverse;
  e.voltage = solved.voltage;
  WaveModeSample s;
  s.f_hz = f0_hz;
  s.beta = e.beta0_2 > 0.0 ? std::sqrt(e.beta0_2) : 0.0;
  s.mode = solved.mode;
  table.samples.push_back(std::move(s));
  table.exact = e;
  const WaveModeAt at0 = table.at(f0_hz, k0);
  table.samples.front().field_scale = at0.weights[0];
  table.samples.front().impedance = at0.impedance;
  table.samples.front().admittance_ratio = at0.admittance_ratio;
  return table;
}

WaveModeTable interpolated(SolvedPortMode reference, double f0_hz, std::span<const double> frequencies,
                           const WaveModeSolver& solve, double l0, double power) {
  WaveModeTable table;
  table.power = power;
  table.solves = 1;
  std::vector<double> fs;
  for (const double f : frequencies)
    if (f > 0.0 && std::isfinite(f)) fs.push_back(f);
  std::sort(fs.begin(), fs.end());
  fs.erase(std::unique(fs.begin(), fs.end()), fs.end());
  table.sweep_frequencies = fs.size();

  table.tri_ur = reference.tri_ur;
  table.ez_factor = reference.ez_factor;
  std::vector<WaveModeSample> samples;
  samples.push_back(sample_of(std::move(reference), f0_hz, l0, power));
  auto find = [&](double f) -> const WaveModeSample* {
    for (const auto& s : samples)
      if (s.f_hz == f) return &s;
    return nullptr;
  };
  // A solve at f, tracked from the nearest solved frequency that has the mode (f0 has
  // it; the lower one on a tie); a frequency without the mode keeps beta 0.
  auto solve_at = [&](double f) -> const WaveModeSample& {
    if (const WaveModeSample* s = find(f)) return *s;
    const auto start = Clock::now();
    std::vector<SolvedPortMode> candidates = solve(f);
    table.solve_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++table.solves;
    const WaveModeSample* near = nullptr;
    for (const WaveModeSample& s : samples)
      if (s.beta > 0.0 && (!near || std::abs(s.f_hz - f) < std::abs(near->f_hz - f) ||
                           (std::abs(s.f_hz - f) == std::abs(near->f_hz - f) && s.f_hz < near->f_hz)))
        near = &s;
    QUELLON_ASSERT(near != nullptr, "a wave-port solve is tracked from a solve that has the mode");
    std::optional<SolvedPortMode> picked = track(std::move(candidates), near->mode, near->line);
    WaveModeSample s;
    if (picked) {
      s = sample_of(std::move(*picked), f, l0, power);
    } else {
      s.f_hz = f;
      s.impedance = std::numeric_limits<double>::infinity();
      s.mode = near->mode;
      s.mode.scale = 0.0;
      s.line = near->line;
    }
    samples.push_back(std::move(s));
    return samples.back();
  };
  // Pieces as frequencies (a, middle or NaN, b) until the samples are sorted.
  std::vector<std::array<double, 3>> pieces;
  constexpr double kNoMiddle = std::numeric_limits<double>::quiet_NaN();
  if (!fs.empty()) {
    // The ends of the sweep; then the intervals between solved frequencies, f0
    // included when it lies inside.
    solve_at(fs.front());
    solve_at(fs.back());
    std::vector<std::pair<double, double>> stack;
    if (fs.front() < f0_hz && f0_hz < fs.back()) {
      stack.push_back({f0_hz, fs.back()});
      stack.push_back({fs.front(), f0_hz});
    } else {
      stack.push_back({fs.front(), fs.back()});
    }
    while (!stack.empty()) {
      const auto [a, b] = stack.back();
      stack.pop_back();
      if (!(a < b)) continue;
      // The sweep frequency nearest the middle (the lower on a tie) splits the interval.
      std::optional<double> m;
      for (const double f : fs)
        if (a < f && f < b && (!m || std::abs(f - 0.5 * (a + b)) < std::abs(*m - 0.5 * (a + b)))) m = f;
      if (!m) {
        pieces.push_back({a, kNoMiddle, b});
        continue;
      }
      const WaveModeSample& sm = solve_at(*m);
      const WaveModeSample* sa = find(a);
      const WaveModeSample* sb = find(b);
      if (sa->beta > 0.0 && sm.beta > 0.0 && sb->beta > 0.0 && linear_miss(*sa, sm, *sb) <= kInterpolationTolerance) {
        pieces.push_back({a, *m, b});
        continue;
      }
      stack.push_back({*m, b});
      stack.push_back({a, *m});
    }
  }
  std::sort(samples.begin(), samples.end(),
            [](const WaveModeSample& x, const WaveModeSample& y) { return x.f_hz < y.f_hz; });
  auto index_of = [&](double f) {
    for (std::size_t i = 0; i < samples.size(); ++i)
      if (samples[i].f_hz == f) return i;
    internal_error("an interpolation piece ends at a solved frequency");
  };
  std::sort(pieces.begin(), pieces.end(), [](const auto& x, const auto& y) { return x[0] < y[0]; });
  for (const auto& p : pieces) {
    const bool quadratic = !std::isnan(p[1]);
    table.pieces.push_back({index_of(p[0]), quadratic ? index_of(p[1]) : 0, index_of(p[2]), quadratic});
  }
  table.samples = std::move(samples);
  return table;
}

}  // namespace wave_modes
}  // namespace quellon::fd
