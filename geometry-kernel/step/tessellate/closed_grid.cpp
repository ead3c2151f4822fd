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
  } else {
    return std::nullopt;
  }
  return FaceResult::Faceted{surface.to_carrier(), grid_triangles(at, columns, rows, rows_close, face.sense)};
}

}  // namespace tessark::tessellate
