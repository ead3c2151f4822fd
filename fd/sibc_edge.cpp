/*
 * Corrects the surface impedance of conductor faces near sharp convex edges, where the current
 * crowds and the flat-surface value no longer holds. The geometry is done once: build finds the
 * edges, then records for each nearby face its vertex distances to them, the local conductor
 * thickness and the edge direction. edge_tensor then combines such a record with the skin depth at
 * one frequency and returns an anisotropic tensor, or nothing where no correction applies. Two
 * cell grids keep the searches local; they must be sorted by finish before they are looked up.
 * Mesh lengths are normalised, so the skin depth is divided by l0 before it meets them.
 */
#include "fd/sibc_edge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"
#include "core/core.hpp"
#include "fd/port.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::fd {
namespace {

namespace v3 = tessark::vec3;
using Complex = std::complex<double>;
// Stands for "no hit" and "no distance", so that std::min and comparisons need no special case.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two faces form a sharp edge when their normals differ by more than 30 degrees.
constexpr double kCos30 = 0.8660254037844387;
// Ray length in skin depths per unit of cut-off: 0.125 * 4 * 1.05 (4.2 skin depths).
constexpr double kRayPerCutoff = 0.125 * 4 * 1.05;
// Relative offset that lifts a ray's origin off the surfaces meeting at the edge.
constexpr double kRayNudge = 1e-6;
constexpr double kSmoothStart = 3.0;  // skin depths where the correction starts to fade in
// Matches the last row of the factor table: from 8 skin depths on the factor is 1 and there is
// nothing to correct.
constexpr double kCutoffDepths = 8.0;

// x is the distance from the edge in skin depths; re and im are the complex factor there.
struct FactorRow {
  double x, re, im;
};
// The rows must ascend in x, and edge_factor relies on there being 15 of them. The last row is
// exactly 1, so the table joins the constant value beyond it without a jump.
constexpr std::array<FactorRow, 15> kFactor{{{0.0, 2.2, -0.05},
                                             {0.02, 2.168, -0.072},
                                             {0.05, 2.063, -0.125},
                                             {0.1, 1.915, -0.165},
                                             {0.2, 1.752, -0.241},
                                             {0.3, 1.62, -0.268},
                                             {0.5, 1.428, -0.269},
                                             {0.75, 1.282, -0.261},
                                             {1.0, 1.18, -0.234},
                                             {1.5, 1.058, -0.172},
                                             {2.0, 0.999, -0.119},
                                             {3.0, 0.974, -0.034},
                                             {4.0, 0.988, -0.005},
                                             {6.0, 1.001, -0.002},
                                             {8.0, 1.0, 0.0}}};

// The 16-point Gauss-Legendre rule on [-1, 1], by Newton's method on P16.
struct GaussLegendre16 {
  std::array<double, 16> x{};
  std::array<double, 16> w{};
  GaussLegendre16() {
    constexpr int n = 16;
    for (int i = 0; i < n; ++i) {
      // A starting guess close to the i-th root, so that Newton's method settles on a different
      // root for each i.
      double z = std::cos(constants::PI * (i + 0.75) / (n + 0.5));
      double dp = 0.0;
      for (int it = 0; it < 100; ++it) {
        // The three-term recurrence leaves P16(z) in p1 and P15(z) in p0, the two values the
        // derivative below needs.
        double p0 = 1.0, p1 = z;
        for (int k = 2; k <= n; ++k) {
          const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        dp = n * (z * p1 - p0) / (z * z - 1.0);
        const double dz = p1 / dp;
        z -= dz;
        if (std::abs(dz) < 1e-16) break;
      }
      x[i] = z;
      // Uses the derivative from the last Newton step. The weights add up to 2, the length of [-1,
      // 1].
      w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
  }
};
// Built on first use and then shared; initialisation of a local static is thread-safe in C++.
const GaussLegendre16& gauss16() {
  static const GaussLegendre16 rule;
  return rule;
}

// The vector must not be zero.
Vec3 unit_vector(const Vec3& v) { return v3::scale(v, 1.0 / v3::norm(v)); }

// The point of segment (a, b) nearest p.
Vec3 foot_point(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 e = v3::sub(b, a);
  // The clamp keeps the foot on the segment when the perpendicular falls outside it. For a segment
  // of zero length the floor avoids 0 / 0, t is 0 and the foot is a.
  const double t = std::clamp(v3::dot(v3::sub(p, a), e) / std::max(v3::dot(e, e), 1e-300), 0.0, 1.0);
  return v3::add(a, v3::scale(e, t));
}

const Vec3& node_of(const TetMesh& mesh, std::uint64_t n) {
  if (n >= mesh.nodes.size()) internal_error(fmt::format("index out of range: node {} of {}", n, mesh.nodes.size()));
  return mesh.nodes[n];
}

std::array<Vec3, 3> corners(const TetMesh& mesh, std::uint64_t f) {
  if (f >= mesh.tris.size()) internal_error(fmt::format("index out of range: triangle {} of {}", f, mesh.tris.size()));
  const auto& t = mesh.tris[f];
  return {node_of(mesh, t[0]), node_of(mesh, t[1]), node_of(mesh, t[2])};
}

// floor rather than truncation, so that cells below zero are as wide as the others: with h = 1,
// -0.2 falls in cell -1 and 0.2 in cell 0.
std::int64_t cell_coord(double x, double h) { return saturating_cast<std::int64_t>(std::floor(x / h)); }

// Möller-Trumbore: distance along the ray to the triangle, or +inf.
double triangle_hit(const std::array<Vec3, 3>& t, const Vec3& q, const Vec3& dir) {
  const Vec3 e1 = v3::sub(t[1], t[0]);
  const Vec3 e2 = v3::sub(t[2], t[0]);
  const Vec3 p = v3::cross(dir, e2);
  const double det = v3::dot(e1, p);
  const double e1n2 = v3::dot(e1, e1);
  // A ray parallel to the triangle's plane counts as a miss. The limit scales with the squared
  // edge length, so it does not depend on the mesh's size.
  if (std::abs(det) < 1e-14 * e1n2) return kInf;
  const Vec3 tv = v3::sub(q, t[0]);
  const double u = v3::dot(tv, p) / det;
  const Vec3 qv = v3::cross(tv, e1);
  const double v = v3::dot(dir, qv) / det;
  const double s = v3::dot(e2, qv) / det;
  // The small slack on u and v keeps a ray from slipping between two triangles through their
  // common edge. The bound on s drops hits behind the origin or practically at it. s is a distance
  // only when dir has unit length.
  if (u >= -1e-9 && v >= -1e-9 && u + v <= 1.000000001 && s > 1e-9 * std::sqrt(e1n2)) return s;
  return kInf;
}

// The mean edge factor over a triangle whose node distances (in normalised length)
// are d: the distance is linear over the triangle, so its values have a piecewise
// linear density on [lo, hi] with its peak at mid.
Complex mean_factor(std::array<double, 3> d, double delta_n) {
  // strong_order ranks NaN too, so the sort keeps a valid ordering whatever the distances are.
  std::sort(d.begin(), d.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  const double lo = d[0], mid = d[1], hi = d[2];
  // Intervals shorter than this are skipped as empty. With three equal distances both are, s_w
  // stays 0 and the factor at that distance is returned.
  const double tau = std::max(hi - lo, 1e-300) * 1e-15;
  const auto& gl = gauss16();
  double s_w = 0.0;
  Complex s_f = 0.0;
  auto interval = [&](double x0, double len, auto&& rho) {
    for (int k = 0; k < 16; ++k) {
      const double r = 0.5 * (gl.x[k] + 1.0);
      // Substituting x = x0 + len * r^3 crowds the points towards the start of the interval, which
      // for the first one is the end nearest the edge, where the factor changes fastest. The
      // weight carries the derivative: 3 len r^2, times 1/2 for the step from [-1, 1] to [0, 1].
      const double x = x0 + len * r * r * r;
      const double w = gl.w[k] * (1.5 * len * r * r) * rho(x);
      s_w += w;
      s_f += w * sibc_edge::edge_factor(x / delta_n);
    }
  };
  const double l1 = mid - lo, l2 = hi - mid;
  // The density rises from 0 at lo to 1 at mid, then falls to 0 at hi; dividing by s_w makes the
  // triangle's area unnecessary. Distances 0, 1, 1 use the rising part alone and weight x by x,
  // which puts the mean distance at 2/3, that of the centroid.
  if (l1 > tau) interval(lo, l1, [&](double x) { return l1 > 0.0 ? (x - lo) / l1 : 1.0; });
  if (l2 > tau) interval(mid, l2, [&](double x) { return l2 > 0.0 ? (hi - x) / l2 : 1.0; });
  return s_w > 0.0 ? s_f / s_w : sibc_edge::edge_factor(lo / delta_n);
}

}  // namespace

CellGrid::Key CellGrid::key_of(const Vec3& p) const {
  return {cell_coord(p[0], cell), cell_coord(p[1], cell), cell_coord(p[2], cell)};
}

// A binary search, so the entries must have been sorted by finish. A cell without entries gives an
// empty span, and the span is valid only while entries is unchanged.
std::span<const std::pair<CellGrid::Key, std::uint32_t>> CellGrid::at(const Key& k) const {
  const auto lo = std::lower_bound(entries.begin(), entries.end(), k,
                                   [](const auto& e, const Key& key) { return e.first < key; });
  auto hi = lo;
  while (hi != entries.end() && hi->first == k) ++hi;
  return {lo, hi};
}

// Stable, so items of one cell stay in the order they were entered and results do not depend on
// the sort.
void CellGrid::finish() {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Enters each triangle in all cells its bounding box touches, so one triangle may turn up in
// several cells and users must expect repeats. Indices in the grid are positions in the face list,
// not mesh triangle numbers.
TriangleGrid TriangleGrid::create(const TetMesh& mesh, std::span<const std::uint64_t> faces) {
  TriangleGrid out;
  out.tris.reserve(faces.size());
  double sum = 0.0;
  for (const std::uint64_t f : faces) {
    out.tris.push_back(corners(mesh, f));
    sum += v3::norm(v3::sub(out.tris.back()[1], out.tris.back()[0]));
  }
  // No faces: returns before the division by the count below, with an empty grid that ray_hit
  // answers as a miss.
  if (out.tris.empty()) return out;
  // The mean length of one edge per triangle, which keeps a typical triangle within a few cells.
  out.grid.cell = sum / static_cast<double>(out.tris.size());
  for (std::uint32_t i = 0; i < out.tris.size(); ++i) {
    const auto& t = out.tris[i];
    CellGrid::Key lo{}, hi{};
    for (int c = 0; c < 3; ++c) {
      const double mn = std::min({t[0][c], t[1][c], t[2][c]});
      const double mx = std::max({t[0][c], t[1][c], t[2][c]});
      lo[c] = cell_coord(mn, out.grid.cell);
      hi[c] = cell_coord(mx, out.grid.cell);
    }
    for (auto a = lo[0]; a <= hi[0]; ++a)
      for (auto b = lo[1]; b <= hi[1]; ++b)
        for (auto c = lo[2]; c <= hi[2]; ++c) out.grid.entries.push_back({{a, b, c}, i});
  }
  out.grid.finish();
  return out;
}

namespace sibc_edge {

// The skin depth in metres, with displacement current in the conductor included through g. For a
// good conductor g is near 0 and this becomes sqrt(2 / (omega mu sigma)), about 2.09e-6 m for
// 5.8e7 S/m at 1 GHz. omega and the conductivity must be positive.
double skin_depth(const ConductorParams& c, double omega) {
  const double sigma = c.conductivity;
  const double mu = c.mur * constants::MU0;
  const double g = omega * c.er * constants::EPS0 / sigma;
  return std::sqrt((2.0 / (omega * mu * sigma)) * (g + std::sqrt(g * g + 1.0)));
}

Complex edge_factor(double x) {
  if (x >= 8.0) return {1.0, 0.0};
  // The last interval, 6 to 8, is taken when no earlier row lies above x.
  std::size_t j = 14;
  for (std::size_t i = 1; i <= 13; ++i) {
    if (x < kFactor[i].x) {
      j = i;
      break;
    }
  }
  const FactorRow& a = kFactor[j - 1];
  const FactorRow& b = kFactor[j];
  const double alpha = std::clamp((x - a.x) / (b.x - a.x), 0.0, 1.0);
  return {a.re + (b.re - a.re) * alpha, a.im + (b.im - a.im) * alpha};
}

// The distance to the nearest of the candidates only, and infinite when there are none.
double segment_distance(const Vec3& p, std::span<const EdgeSegment> segments,
                        std::span<const std::uint32_t> candidates) {
  double best = kInf;
  for (const std::uint32_t s : candidates) {
    const EdgeSegment& seg = segments[s];
    const double d = v3::norm(v3::sub(p, foot_point(p, seg.a, seg.b)));
    if (d < best) best = d;
  }
  return best;
}

// Walks along the ray in steps of half a cell and tests the triangles in the 27 cells around each
// sample. direction must have unit length for the result to be a distance.
double ray_hit(const TriangleGrid& tg, const Vec3& origin, const Vec3& direction, double max_distance) {
  if (tg.grid.entries.empty()) return kInf;
  const double step = 0.5 * tg.grid.cell;
  const auto steps = saturating_cast<std::int64_t>(std::ceil(max_distance / step));
  // Kept sorted, so that a triangle met again in a neighbouring cell is found by binary search and
  // not intersected twice.
  std::vector<std::uint32_t> tested;
  double best = kInf;
  for (std::int64_t k = 0; k <= steps; ++k) {
    const double s = std::min(static_cast<double>(k) * step, max_distance);
    const auto c = tg.grid.key_of(v3::add(origin, v3::scale(direction, s)));
    for (std::int64_t a = -1; a <= 1; ++a)
      for (std::int64_t b = -1; b <= 1; ++b)
        for (std::int64_t d = -1; d <= 1; ++d) {
          for (const auto& [key, tri] : tg.grid.at({c[0] + a, c[1] + b, c[2] + d})) {
            const auto at = std::lower_bound(tested.begin(), tested.end(), tri);
            if (at != tested.end() && *at == tri) continue;
            tested.insert(at, tri);
            best = std::min(best, triangle_hit(tg.tris[tri], origin, direction));
          }
        }
    // A hit no farther than the point reached ends the walk, because anything nearer lay in cells
    // already searched. A hit beyond s may still be beaten by the next samples.
    if (best <= s) break;
  }
  // The surrounding cells can yield hits past the end of the ray; these count as misses.
  return best <= max_distance ? best : kInf;
}

namespace {

// Per face: whether the conductor lies unmeshed behind it, its conductor-side normal
// and its centroid.
struct FaceData {
  std::vector<std::uint8_t> one_sided;
  std::vector<Vec3> m;
  std::vector<Vec3> centroid;
};

FaceData face_data(const TetMesh& mesh, std::span<const std::uint64_t> faces) {
  const std::size_t n = faces.size();
  FaceData d{std::vector<std::uint8_t>(n, 0), std::vector<Vec3>(n), std::vector<Vec3>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t f = faces[i];
    const auto p = corners(mesh, f);
    d.centroid[i] = v3::scale(v3::add(v3::add(p[0], p[1]), p[2]), 1.0 / 3.0);
    const auto nrm = mesh.boundary_normal(f);
    // Turned round to point into the conductor. A face without a boundary normal keeps a zero
    // vector.
    d.m[i] = nrm ? v3::scale(*nrm, -1.0) : Vec3{};
    // A face with no second tetrahedron has the conductor unmeshed behind it.
    d.one_sided[i] = mesh.tri_tets[f][1] == NONE;
  }
  return d;
}

// Mesh edges shared by exactly two one-sided faces that meet at a sharp convex edge
// of the conductor, in edge order.
std::vector<EdgeSegment> find_edges(const TetMesh& mesh, std::span<const std::uint64_t> faces, const FaceData& d) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> uses;  // (edge, face position)
  for (std::uint32_t i = 0; i < faces.size(); ++i) {
    if (!d.one_sided[i]) continue;
    for (const std::uint64_t e : mesh.tri_edges[faces[i]]) uses.push_back({e, i});
  }
  // Brings the uses of one edge together. Being stable, it leaves the face that comes first in the
  // list as the first of the pair, which settles which normal becomes m_a.
  std::stable_sort(uses.begin(), uses.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EdgeSegment> segments;
  for (std::size_t k = 0; k < uses.size();) {
    std::size_t end = k;
    while (end < uses.size() && uses[end].first == uses[k].first) ++end;
    // An edge used by one face is a rim and one used by three or more is a junction; neither has
    // the single pair of sides this correction needs.
    if (end - k == 2) {
      const std::uint32_t a = uses[k].second, b = uses[k + 1].second;
      const bool sharp = v3::dot(d.m[a], d.m[b]) < kCos30;
      // With the normal of a pointing into the conductor, the other face lies on that side at a
      // convex edge. For metal filling x < 0, y < 0, face a with normal (0,-1) and centroid (-1,0)
      // against b at (0,-1) gives +1; a re-entrant corner gives a negative value.
      const bool convex = v3::dot(d.m[a], v3::sub(d.centroid[b], d.centroid[a])) > 0.0;
      if (sharp && convex) {
        const std::uint64_t e = uses[k].first;
        if (e >= mesh.edges.size())
          internal_error(fmt::format("index out of range: edge {} of {}", e, mesh.edges.size()));
        segments.push_back({node_of(mesh, mesh.edges[e][0]), node_of(mesh, mesh.edges[e][1]), d.m[a], d.m[b]});
      }
    }
    k = end;
  }
  return segments;
}

}  // namespace

std::vector<EdgeSegment> conductor_edges(const TetMesh& mesh, std::span<const std::uint64_t> faces) {
  return find_edges(mesh, faces, face_data(mesh, faces));
}

// Returns one record per face, in the order of faces; those that are two-sided or too far from an
// edge keep the default record. Without any sharp edge the result is nullopt. cutoff is in
// normalised length, like the mesh.
std::optional<std::vector<SibcEdge>> build(const TetMesh& mesh, std::span<const std::uint64_t> faces,
                                           double cutoff) {
  const std::size_t n = faces.size();
  const FaceData fd = face_data(mesh, faces);
  const std::vector<uint8_t>& one_sided = fd.one_sided;
  const std::vector<Vec3>& m = fd.m;
  const std::vector<Vec3>& centroid = fd.centroid;
  const std::vector<EdgeSegment> segments = find_edges(mesh, faces, fd);
  if (segments.empty()) return std::nullopt;

  // A centroid's candidates are the segments entered in its cell of size h, each
  // segment being entered in the cells of its bounding box and one layer around. A
  // coarse grid finds the segments whose cell range may hold the centroid's cell, so
  // a long segment on a fine cut-off does not fill millions of cells.
  const double h = std::max(cutoff, 1e-12);
  Vec3 lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (const auto& s : segments)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min({lo[c], s.a[c], s.b[c]});
      hi[c] = std::max({hi[c], s.a[c], s.b[c]});
    }
  const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 0.0});
  std::vector<std::array<CellGrid::Key, 2>> range(segments.size());
  CellGrid coarse;
  // Never finer than h, and at most about 32 cells along the longest side of the edges' bounding
  // box.
  coarse.cell = std::max(h, extent / 32.0);
  for (std::uint32_t s = 0; s < segments.size(); ++s) {
    CellGrid::Key ca{}, cb{};
    for (int c = 0; c < 3; ++c) {
      const double mn = std::min(segments[s].a[c], segments[s].b[c]);
      const double mx = std::max(segments[s].a[c], segments[s].b[c]);
      // One extra layer catches centroids up to h away. With h = 1 a segment from 0.2 to 2.5
      // covers cells 0 to 2 and is entered for -1 to 3, so a centroid at 3.4 finds it.
      range[s][0][c] = cell_coord(mn, h) - 1;
      range[s][1][c] = cell_coord(mx, h) + 1;
      // The fine range reaches less than 2 h below the segment and no more than 2 h above it, so
      // this margin makes the coarse cells cover all of it.
      ca[c] = cell_coord(mn - 2.0 * h, coarse.cell);
      cb[c] = cell_coord(mx + 2.0 * h, coarse.cell);
    }
    for (auto i = ca[0]; i <= cb[0]; ++i)
      for (auto j = ca[1]; j <= cb[1]; ++j)
        for (auto k = ca[2]; k <= cb[2]; ++k) coarse.entries.push_back({{i, j, k}, s});
  }
  coarse.finish();
  const TriangleGrid tri_grid = TriangleGrid::create(mesh, faces);
  // A cutoff of 8 skin depths gives rays of 4.2, just past the 4 at which the correction has its
  // full weight, so a longer ray would not change the result.
  const double ray_length = cutoff * kRayPerCutoff;

  std::vector<SibcEdge> out(n);
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!one_sided[i]) continue;
    candidates.clear();
    const CellGrid::Key key{cell_coord(centroid[i][0], h), cell_coord(centroid[i][1], h),
                            cell_coord(centroid[i][2], h)};
    for (const auto& [ckey, s] : coarse.at(coarse.key_of(centroid[i]))) {
      bool inside = true;
      // The coarse cell only narrows the choice; this test on the fine range decides, so the size
      // of the coarse cells does not affect the result.
      for (int c = 0; c < 3; ++c) inside = inside && range[s][0][c] <= key[c] && key[c] <= range[s][1][c];
      if (inside) candidates.push_back(s);
    }
    if (candidates.empty()) continue;
    std::uint32_t nearest = candidates[0];
    double best = kInf;
    for (const std::uint32_t s : candidates) {
      const double d = v3::norm(v3::sub(centroid[i], foot_point(centroid[i], segments[s].a, segments[s].b)));
      if (d < best) {
        best = d;
        nearest = s;
      }
    }
    const auto p = corners(mesh, faces[i]);
    SibcEdge rec;
    for (int k = 0; k < 3; ++k) rec.vertex_dist[k] = segment_distance(p[k], segments, candidates);
    // The face is dropped only if all three vertices are beyond the cutoff; one near vertex is
    // enough to keep it.
    if (std::min({rec.vertex_dist[0], rec.vertex_dist[1], rec.vertex_dist[2]}) > cutoff) continue;
    const EdgeSegment& seg = segments[nearest];
    const Vec3 e = v3::sub(seg.b, seg.a);
    const Vec3 foot = foot_point(centroid[i], seg.a, seg.b);
    const Vec3 bisector = unit_vector(v3::add(seg.m_a, seg.m_b));
    // The bisector of the two inward normals leads into the metal, so the origin leaves both faces
    // at once. The offset scales with the longer of edge and ray.
    const Vec3 q = v3::add(foot, v3::scale(bisector, kRayNudge * std::max(v3::norm(e), ray_length)));
    // The thickness is the shorter way through the metal along either face's inward normal. It
    // stays infinite when neither ray meets another surface, which edge_tensor treats as thick.
    rec.thickness = std::min(ray_hit(tri_grid, q, seg.m_a, ray_length), ray_hit(tri_grid, q, seg.m_b, ray_length));
    rec.tangent = unit_vector(e);
    rec.normal = m[i];
    rec.active = 1;
    out[i] = rec;
  }
  return out;
}

// Returns nullopt when the face has no edge record, the metal is too thin or the edge is too far
// at this frequency. gamma is the uncorrected coefficient that the tensor is built from.
std::optional<MaterialTensor> edge_tensor(const ConductorParams& conductor, const SibcEdge& edge,
                                          const FreqContext& ctx, Complex gamma) {
  if (!edge.active) return std::nullopt;
  const double delta_n = skin_depth(conductor, ctx.omega) / ctx.l0;
  // A smooth fade between 3 and 4 skin depths of thickness: 3 gives w = 0, 3.5 gives 0.5, and 4 or
  // more gives 1. It avoids a jump in the results over a frequency sweep.
  const double s = std::clamp(edge.thickness / delta_n - kSmoothStart, 0.0, 1.0);
  const double w = s * s * (3.0 - 2.0 * s);
  // Written as a negation so that a NaN weight also ends here.
  if (!(w > 0.0)) return std::nullopt;
  if (std::min({edge.vertex_dist[0], edge.vertex_dist[1], edge.vertex_dist[2]}) > kCutoffDepths * delta_n)
    return std::nullopt;
  // Blends from 1, no correction, to the mean factor over the triangle as w goes from 0 to 1.
  const Complex factor = 1.0 + w * (mean_factor(edge.vertex_dist, delta_n) - 1.0);
  const Complex gamma_along = gamma / factor;
  const Vec3& t = edge.tangent;
  const Vec3& nn = edge.normal;
  MaterialTensor out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const double id = r == c ? 1.0 : 0.0;
      // Three projections: nothing along the normal, gamma across the edge, gamma divided by the
      // factor along it. With the normal on z and the edge on x the tensor is diag(gamma / factor,
      // gamma, 0).
      out[3 * r + c] = gamma * (id - nn[r] * nn[c] - t[r] * t[c]) + gamma_along * (t[r] * t[c]);
    }
  return out;
}

}  // namespace sibc_edge
}  // namespace quellon::fd
