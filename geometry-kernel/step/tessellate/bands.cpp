/*
 * Turns the bounds that wind round a periodic surface into one loop that closes in the parameter
 * plane, so the face has an ordinary outline there. close_windings drives the work: winding_of
 * finds the winding loops, then a single one is joined to a pole by cap_loop, or two are joined to
 * each other by band_loop. Both walk a seam from sample_seam out and back, the way back displaced
 * by one period, so its two sides share the same model points. Success and "nothing winds" both
 * return none, while a returned text means failure with the loops left untouched.
 */
#include "geometry-kernel/step/tessellate/bands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tessark::tessellate {

namespace {

Point2 lerp(const Point2& p, const Point2& q, double f) { return {p[0] + f * (q[0] - p[0]), p[1] + f * (q[1] - p[1])}; }

// The span must not be empty, or this divides by zero; the loops passed here have been accepted by
// winding_of, which refuses empty ones.
double mean(std::span<const Point2> params, int direction) {
  double sum = 0.0;
  for (const Point2& p : params) sum += p[direction];
  return sum / static_cast<double>(params.size());
}

// The cap of a loop winding once round a surface with a pole on the face's side:
// the rim, a seam up to the pole, the pole side, the seam back down.
FaceLoop cap_loop(const DomainSurface& surface, const FaceLoop& rim, const Winding& w, const Pole& pole, double c) {
  const int d = w.direction, dp = 1 - d;
  // What one circuit of the rim adds to the wound parameter, signed: a turn of -1 with period 2π
  // gives -2π.
  const double shift = static_cast<double>(w.turns) * surface.periodicity[d].period;
  FaceLoop band;
  for (std::size_t k = 0; k < rim.size(); ++k) band.push(rim.points[k], rim.params[k]);
  // The rim's first point is entered again one circuit further on. It is the same point in space,
  // but in the plane it opens the rim into a side one period wide.
  Point2 r_end = rim.params[0];
  r_end[d] += shift;
  band.push(rim.points[0], r_end);
  Point2 q_end = r_end, q_start = rim.params[0];
  q_end[dp] = pole.value;
  q_start[dp] = pole.value;
  const auto seam = sample_seam(surface, r_end, q_end, c);
  for (const auto& [param, point] : seam) band.push(point, param);
  // The pole is one point in space but a whole side in the plane, so it is entered at both ends of
  // that side. The seam samples leave out their ends, so nothing is doubled.
  band.push(pole.point, q_end);
  band.push(pole.point, q_start);
  // The way back reuses the sampled points rather than evaluating the surface again, so both sides
  // of the seam agree bit for bit.
  for (auto it = seam.rbegin(); it != seam.rend(); ++it) {
    Point2 param = it->first;
    param[d] -= shift;
    band.push(it->second, param);
  }
  return band;
}

// The band between two rims winding opposite ways, cut open along a seam between
// their closest points.
FaceLoop band_loop(const DomainSurface& surface, const FaceLoop& rim1, FaceLoop rim2, const Winding& w1,
                   const Winding& w2, double s, double c) {
  const int d = w1.direction, dp = 1 - d;
  const double period = surface.periodicity[d].period;
  const double shift1 = static_cast<double>(w1.turns) * period, shift2 = static_cast<double>(w2.turns) * period;
  const auto [i, j] = closest_pair(rim1.points, rim2.points);
  const std::size_t n1 = rim1.size(), n2 = rim2.size();
  FaceLoop band;
  // The walk starts at i and includes it again at the end, adding the shift once the index wraps:
  // with 4 points and i = 3, index 3 comes first unshifted, then 0, 1, 2 and 3 shifted.
  for (std::size_t k = 0; k <= n1; ++k) {
    Point2 param = rim1.params[(i + k) % n1];
    if (i + k >= n1) param[d] += shift1;
    band.push(rim1.points[(i + k) % n1], param);
  }
  const Point2 close = band.params.back();

  const double x_j = rim2.params[j][d];
  // Moves the second rim by whole periods until its point j is within half a period of the seam's
  // start, or the seam would cross extra turns. In degrees, x_j = 10 and a start at 365 give a
  // move of 360, to 370.
  const double move = x_j - period * std::floor((x_j - close[d] + period / 2) / period) - x_j;
  for (Point2& p : rim2.params) p[d] += move;
  if (surface.periodicity[dp].periodic) {
    const double period2 = surface.periodicity[dp].period;
    const double m1 = mean(rim1.params, dp), m2 = mean(rim2.params, dp);
    // When the other direction is periodic too, two bands lie between the rims, and s picks the
    // one on the face's side. With period 360, means 300 and 20: s = 1 gives w = 80 and moves the
    // second rim to 380, s = -1 gives w = 280 and leaves it at 20. fmod keeps the dividend's sign,
    // hence the correction below.
    double w = std::fmod(s * (m2 - m1), period2);
    if (w < 0) w += std::abs(period2);
    const double move2 = m1 + s * w - m2;
    for (Point2& p : rim2.params) p[dp] += move2;
  }

  const auto seam = sample_seam(surface, close, rim2.params[j], c);
  for (const auto& [param, point] : seam) band.push(point, param);
  // The second rim winds the opposite way, so this walk undoes the first shift and ends where the
  // seam back to the band's first point begins.
  for (std::size_t k = 0; k <= n2; ++k) {
    Point2 param = rim2.params[(j + k) % n2];
    if (j + k >= n2) param[d] += shift2;
    band.push(rim2.points[(j + k) % n2], param);
  }
  for (auto it = seam.rbegin(); it != seam.rend(); ++it) {
    Point2 param = it->first;
    param[d] -= shift1;
    band.push(it->second, param);
  }
  return band;
}

// Drops, while at least 4 points remain, every point equal to the one before it in
// model space and in the plane (cyclically).
void drop_repeats(FaceLoop& loop) {
  std::size_t i = 0;
  while (loop.size() >= 4 && i < loop.size()) {
    const std::size_t next = (i + 1) % loop.size();
    // Both must match: the two pole entries of a cap share a point but differ in the plane, and
    // have to stay.
    if (loop.points[i] == loop.points[next] && loop.params[i] == loop.params[next]) {
      loop.points.erase(loop.points.begin() + static_cast<std::ptrdiff_t>(next));
      loop.params.erase(loop.params.begin() + static_cast<std::ptrdiff_t>(next));
      // Only when next wrapped to 0: removing the front moves the current point down one place.
      // The index then stays put, so a run of repeats is dropped whole.
      if (next < i) --i;
      continue;
    }
    ++i;
  }
}

}  // namespace

std::optional<std::pair<int, long long>> winding_of(std::span<const Point2> params,
                                                    const std::array<Periodicity, 2>& periodicity, int from) {
  if (params.empty()) return std::nullopt;
  for (int d = std::max(from, 0); d < 2; ++d) {
    if (!periodicity[d].periodic) continue;
    const double period = periodicity[d].period;
    const double x = params.front()[d];
    // The image of the first parameter nearest to the last one, which takes the closing step to be
    // the short way round. In degrees, a loop from 10 to 350 closes at 370, one turn; a loop from
    // 10 to 20 closes at 10, none.
    const double x_closed = x - period * std::floor((x - params.back()[d] + period / 2) / period);
    const double h = std::round((x_closed - x) / period);
    // NaN differs from 0, so finiteness is tested too; the clamp keeps the cast within long long.
    if (h != 0 && std::isfinite(h)) return std::pair{d, static_cast<long long>(std::clamp(h, -1e18, 1e18))};
  }
  return std::nullopt;
}

std::pair<std::size_t, std::size_t> closest_pair(std::span<const Vec3> a, std::span<const Vec3> b) {
  // b sorted by x: for each point of a only the points of b within the best distance in
  // x are measured. Distances are compared as the plain scan would compare them, so the
  // scan's pair is kept: the least distance, the first i, then the first j.
  std::vector<std::size_t> by_x(b.size());
  std::iota(by_x.begin(), by_x.end(), std::size_t{0});
  std::stable_sort(by_x.begin(), by_x.end(), [&](std::size_t p, std::size_t q) { return b[p][0] < b[q][0]; });
  std::vector<double> xs(b.size());
  for (std::size_t k = 0; k < b.size(); ++k) xs[k] = b[by_x[k]][0];
  double best = std::numeric_limits<double>::infinity();
  std::pair<std::size_t, std::size_t> best_pair{0, 0};
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Vec3& p = a[i];
    double row_best = best;
    std::size_t row_j = b.size();
    const auto consider = [&](std::size_t k) {
      const std::size_t j = by_x[k];
      const double distance = vec3::norm(vec3::sub(p, b[j]));
      // A tie takes the smaller j only within this row; a distance merely equal to an earlier
      // row's best is not taken, which keeps the first i.
      if (distance < row_best || (distance == row_best && row_j < b.size() && j < row_j)) row_best = distance, row_j = j;
    };
    const std::size_t start =
        static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), p[0]) - xs.begin());
    // A point farther than the best in x is farther in space; equal stays a candidate.
    for (std::size_t k = start; k < xs.size() && !(xs[k] - p[0] > row_best); ++k) consider(k);
    for (std::size_t k = start; k-- > 0 && !(p[0] - xs[k] > row_best);) consider(k);
    if (row_j < b.size() && row_best < best) best = row_best, best_pair = {i, row_j};
  }
  return best_pair;
}

std::vector<std::pair<Point2, Vec3>> sample_seam(const DomainSurface& surface, const Point2& from, const Point2& to,
                                                 double tolerance) {
  std::size_t pieces = 1;
  std::vector<Vec3> ends;
  // Doubles the pieces until the surface at each piece's middle parameter is within tolerance of
  // its chord's midpoint. A straight, evenly parametrised seam passes with one piece and yields no
  // points, since only interior ones are returned.
  for (; pieces <= 128; pieces *= 2) {
    const double n = static_cast<double>(pieces);
    ends.clear();
    for (std::size_t k = 0; k <= pieces; ++k) ends.push_back(surface.point_at(lerp(from, to, static_cast<double>(k) / n)));
    bool passes = true;
    for (std::size_t k = 0; k < pieces && passes; ++k) {
      const Vec3 middle = surface.point_at(lerp(from, to, (static_cast<double>(k) + 0.5) / n));
      const Vec3 mean_of_ends = vec3::scale(vec3::add(ends[k], ends[k + 1]), 0.5);
      passes = vec3::norm(vec3::sub(middle, mean_of_ends)) <= tolerance;
    }
    if (passes) break;
  }
  std::vector<std::pair<Point2, Vec3>> out;
  // Reached when even 128 pieces failed: 256 are used without a further test.
  if (pieces > 128) {
    pieces = 256;
    for (std::size_t k = 1; k < pieces; ++k) {
      const Point2 param = lerp(from, to, static_cast<double>(k) / 256.0);
      out.emplace_back(param, surface.point_at(param));
    }
    return out;
  }
  for (std::size_t k = 1; k < pieces; ++k)
    out.emplace_back(lerp(from, to, static_cast<double>(k) / static_cast<double>(pieces)), ends[k]);
  return out;
}

std::optional<std::string> close_windings(const DomainSurface& surface, std::vector<FaceLoop>& loops, bool sense,
                                          double c) {
  std::vector<Winding> windings;
  for (std::size_t l = 0; l < loops.size(); ++l)
    for (int from = 0; from < 2;) {
      const auto w = winding_of(loops[l].params, surface.periodicity, from);
      if (!w) break;
      windings.push_back({l, w->first, w->second});
      // The search resumes in the next direction, so a loop winding in both is listed twice and
      // then refused by the direction check below.
      from = w->first + 1;
    }
  if (windings.empty()) return std::nullopt;
  const Winding& first = windings.front();
  for (const Winding& w : windings)
    if (w.direction != first.direction || std::abs(w.turns) != 1) return "a bound winds round the surface more than once";
  if (windings.size() > 2) return "more than two bounds wind round the surface";

  const int d = first.direction, dp = 1 - d;
  // The side of the rim the face is on, taken as the left of its path when sense holds: running
  // towards +u it is larger v (s = 1), towards +v it is smaller u (s = -1). A false sense flips
  // both.
  const double s = static_cast<double>(first.turns) * (d == 0 ? 1.0 : -1.0) * (sense ? 1.0 : -1.0);
  FaceLoop band;
  if (windings.size() == 1) {
    const FaceLoop& rim = loops[first.loop];
    const double m = mean(rim.params, dp);
    const Pole* chosen = nullptr;
    // Of the poles on the face's side of the rim's mean, the nearest is taken.
    for (const Pole& pole : surface.poles)
      if (pole.direction == dp && s * (pole.value - m) > 0 &&
          (chosen == nullptr || std::abs(pole.value - m) < std::abs(chosen->value - m)))
        chosen = &pole;
    if (chosen == nullptr) return "a bound winds round the surface alone";
    band = cap_loop(surface, rim, first, *chosen, c);
  } else {
    const Winding& second = windings[1];
    // band_loop needs opposite turns: its second walk has to cancel the first one's shift for the
    // outline to close.
    if (first.turns == second.turns) return "the rims of a band run the same way round";
    band = band_loop(surface, loops[first.loop], loops[second.loop], first, second, s, c);
  }
  drop_repeats(band);
  // Erased from the back, as the loop indices ascend and removing an earlier loop first would
  // displace the later ones.
  for (auto it = windings.rbegin(); it != windings.rend(); ++it) loops.erase(loops.begin() + static_cast<std::ptrdiff_t>(it->loop));
  loops.push_back(std::move(band));
  return std::nullopt;
}

}  // namespace tessark::tessellate
