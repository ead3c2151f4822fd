#include "geometry-kernel/step/tessellate/closed_grid.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numeric_cast.hpp"
#include "geometry-kernel/step/tessellate/edge_samples.hpp"

namespace tessark::tessellate {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Cells (i, j) of a grid of points at column i and row j; columns close round, rows
// close when `rows_close` (a torus) and end at `rows` otherwise (a sphere's poles).
std::vector<std::array<Vec3, 3>> grid_triangles(const std::vector<std::vector<Vec3>>& at, std::size_t columns,
                                                std::size_t rows, bool rows_close, bool sense) {
  std::vector<std::array<Vec3, 3>> out;
  const auto degenerate = [](const Vec3& a, const Vec3& b, const Vec3& c) { return a == b || b == c || a == c; };
  for (std::size_t i = 0; i < columns; ++i)
    for (std::size_t j = 0; j < rows; ++j) {
      const std::size_t i1 = (i + 1) % columns, j1 = rows_close ? (j + 1) % rows : j + 1;
      const Vec3 &a = at[i][j], &b = at[i1][j], &c = at[i1][j1], &d = at[i][j1];
      if (!degenerate(a, b, c)) out.push_back(sense ? std::array{a, b, c} : std::array{a, c, b});
      if (!degenerate(a, c, d)) out.push_back(sense ? std::array{a, c, d} : std::array{a, d, c});
    }
  return out;
}

std::size_t count_of(double lines) { return quellon::saturating_cast<std::size_t>(lines); }

// A grid over a B-spline surface that closes on itself in one direction and ends in a
// pole, or closes too, in the other (a dilated sphere or torus as a CAD tool writes it):
// lines are added in each direction until every cell's centre lies within the chord
// tolerance of the midpoint of its diagonal, up to kMostGridLines.
constexpr std::size_t kMostGridLines = 1024;

struct NurbsGrid {
  std::vector<std::vector<Vec3>> at;
  std::size_t columns = 0, rows = 0;
  bool rows_close = false;
  bool flipped = false;
};

std::optional<NurbsGrid> nurbs_grid(const NurbsSurface& s, const StepFace& face, const StepBrep& model,
                                    const TessContext& context) {
  const std::array<double, 2> lo{s.knots_u[s.degrees[0]], s.knots_v[s.degrees[1]]};
  const std::array<double, 2> hi{s.knots_u[s.counts[0]], s.knots_v[s.counts[1]]};
  const double tol = context.point_tol;
  constexpr int kProbes = 9;
  // Along direction d at the other direction's parameter t.
  const auto point = [&](int d, double along, double t) {
    return d == 0 ? s.point_at(along, t) : s.point_at(t, along);
  };
  const auto other = [&](int d, int k) {
    const int o = 1 - d;
    return lo[o] + (hi[o] - lo[o]) * static_cast<double>(k) / (kProbes - 1);
  };
  // Direction d closes: its two ends meet all along the other direction.
  const auto closes = [&](int d) {
    for (int k = 0; k < kProbes; ++k)
      if (!(vec3::norm(vec3::sub(point(d, lo[d], other(d, k)), point(d, hi[d], other(d, k)))) <= tol)) return false;
    return true;
  };
  // The line at parameter t of direction o is a single point.
  const auto pole = [&](int o, double t) {
    const int d = 1 - o;
    const Vec3 first = point(d, lo[d], t);
    for (int k = 1; k < kProbes; ++k) {
      const double along = lo[d] + (hi[d] - lo[d]) * static_cast<double>(k) / (kProbes - 1);
      if (!(vec3::norm(vec3::sub(point(d, along, t), first)) <= tol)) return false;
    }
    return true;
  };
  int round_dir = -1;
  bool across_closes = false;
  for (int d = 0; d < 2 && round_dir < 0; ++d) {
    if (!closes(d)) continue;
    const int o = 1 - d;
    if (closes(o)) {
      round_dir = d, across_closes = true;
    } else if (pole(o, lo[o]) && pole(o, hi[o])) {
      round_dir = d;
    }
  }
  if (round_dir < 0) return std::nullopt;
  const int across = 1 - round_dir;
  std::vector<Vec3> snaps;
  for (const StepBound& bound : face.bounds)
    if (const auto* v = std::get_if<StepBound::VertexLoop>(&bound.value)) snaps.push_back(model.points.at(v->vertex));
  const auto snapped = [&](const Vec3& p) {
    for (const Vec3& q : snaps)
      if (vec3::norm(vec3::sub(q, p)) <= tol) return q;
    return p;
  };
  std::size_t columns = std::max<std::size_t>(context.turn_segments, 3), rows = 4;
  while (true) {
    NurbsGrid grid;
    grid.columns = columns, grid.rows = rows, grid.rows_close = across_closes;
    const std::size_t row_points = across_closes ? rows : rows + 1;
    const auto param = [&](int d, std::size_t k, std::size_t n) {
      return lo[d] + (hi[d] - lo[d]) * static_cast<double>(k) / static_cast<double>(n);
    };
    // The point at the parameters a round and b across.
    const auto eval = [&](double a, double b) { return point(round_dir, a, b); };
    const auto at = [&](std::size_t i, std::size_t j) {
      return eval(param(round_dir, i, columns), param(across, j, rows));
    };
    grid.at.assign(columns, std::vector<Vec3>(row_points));
    for (std::size_t j = 0; j < row_points; ++j) {
      // A pole row is one point, so that its triangles fold away.
      const bool pole_row = !across_closes && (j == 0 || j == rows);
      const Vec3 p0 = snapped(at(0, j));
      for (std::size_t i = 0; i < columns; ++i) grid.at[i][j] = pole_row ? p0 : at(i, j);
    }
    // Which direction's lines fall short of the chord tolerance.
    double miss_round = 0.0, miss_across = 0.0;
    for (std::size_t i = 0; i < columns; ++i)
      for (std::size_t j = 0; j < rows; ++j) {
        const double a = param(round_dir, i, columns) + 0.5 * (hi[round_dir] - lo[round_dir]) / columns;
        const double b = param(across, j, rows) + 0.5 * (hi[across] - lo[across]) / rows;
        const Vec3 c = eval(a, b);
        const Vec3& p00 = grid.at[i][j];
        const Vec3& p11 = grid.at[(i + 1) % columns][across_closes ? (j + 1) % rows : j + 1];
        const Vec3& p10 = grid.at[(i + 1) % columns][j];
        const Vec3& p01 = grid.at[i][across_closes ? (j + 1) % rows : j + 1];
        const double miss = std::fmax(vec3::norm(vec3::sub(c, vec3::scale(vec3::add(p00, p11), 0.5))),
                                      vec3::norm(vec3::sub(c, vec3::scale(vec3::add(p10, p01), 0.5))));
        // Split the direction whose sides stray most from their own midpoints.
        const Vec3 mid_round = eval(a, param(across, j, rows));
        const Vec3 mid_across = eval(param(round_dir, i, columns), b);
        if (miss > context.chord_tol) {
          miss_round = std::fmax(miss_round, vec3::norm(vec3::sub(mid_round, vec3::scale(vec3::add(p00, p10), 0.5))));
          miss_across =
              std::fmax(miss_across, vec3::norm(vec3::sub(mid_across, vec3::scale(vec3::add(p00, p01), 0.5))));
        }
      }
    if (miss_round == 0.0 && miss_across == 0.0) {
      grid.flipped = round_dir == 1;
      return grid;
    }
    const bool more_columns = miss_round >= miss_across && columns < kMostGridLines;
    const bool more_rows = miss_across >= miss_round && rows < kMostGridLines;
    if (!more_columns && !more_rows) {
      grid.flipped = round_dir == 1;
      return grid;
    }
    if (more_columns) columns *= 2;
    if (more_rows) rows *= 2;
  }
}

}  // namespace

double grid_lines(double n, double angle, double least) { return std::max(std::ceil((n * angle) / kTwoPi), least); }

std::optional<FaceResult::Faceted> closed_surface_grid(const TessContext& context, const StepFace& face) {
  const StepBrep& model = *context.model;
  const StepSurface& surface = model.surfaces.at(face.surface);
  const double c = context.chord_tol;
  std::vector<std::vector<Vec3>> at;
  std::size_t columns = 0, rows = 0;
  bool rows_close = false;
  if (const auto* sphere = std::get_if<StepSurface::Sphere>(&surface.value)) {
    const double n = turn_count(sphere->radius, c, context.turn_segments);
    rows = count_of(grid_lines(n, kPi, 2));
    columns = count_of(grid_lines(n, kTwoPi, 3));
    std::vector<Vec3> snaps;
    for (const StepBound& bound : face.bounds)
      if (const auto* v = std::get_if<StepBound::VertexLoop>(&bound.value)) snaps.push_back(model.points.at(v->vertex));
    const auto pole = [&](double v) {
      const Vec3 p = surface.point_at(0, v);
      for (const Vec3& s : snaps)
        if (vec3::norm(vec3::sub(s, p)) <= context.point_tol) return s;
      return p;
    };
    const Vec3 south = pole(-kPi / 2), north = pole(kPi / 2);
    at.assign(columns, std::vector<Vec3>(rows + 1));
    for (std::size_t i = 0; i < columns; ++i) {
      const double u = kTwoPi * static_cast<double>(i) / static_cast<double>(columns) - kPi;
      at[i][0] = south;
      at[i][rows] = north;
      for (std::size_t j = 1; j < rows; ++j)
        at[i][j] = surface.point_at(u, -kPi / 2 + kPi * static_cast<double>(j) / static_cast<double>(rows));
    }
  } else if (const auto* torus = std::get_if<StepSurface::Torus>(&surface.value)) {
    const double nu = turn_count(torus->major_radius + torus->minor_radius, c, context.turn_segments);
    const double nv = turn_count(torus->minor_radius, c, context.turn_segments);
    columns = count_of(grid_lines(nu, kTwoPi, 3));
    rows = count_of(grid_lines(nv, kTwoPi, 3));
    rows_close = true;
    at.assign(columns, std::vector<Vec3>(rows));
    for (std::size_t i = 0; i < columns; ++i)
      for (std::size_t j = 0; j < rows; ++j)
        at[i][j] = surface.point_at(kTwoPi * static_cast<double>(i) / static_cast<double>(columns) - kPi,
                                    kTwoPi * static_cast<double>(j) / static_cast<double>(rows) - kPi);
  } else if (const auto* nurbs = std::get_if<StepSurface::Nurbs>(&surface.value); nurbs && nurbs->surface) {
    auto grid = nurbs_grid(*nurbs->surface, face, model, context);
    if (!grid) return std::nullopt;
    // Columns along v turn the cells' sides the other way round.
    return FaceResult::Faceted{surface.to_carrier(), grid_triangles(grid->at, grid->columns, grid->rows,
                                                                    grid->rows_close, face.sense != grid->flipped)};
  } else {
    return std::nullopt;
  }
  return FaceResult::Faceted{surface.to_carrier(), grid_triangles(at, columns, rows, rows_close, face.sense)};
}

}  // namespace tessark::tessellate
