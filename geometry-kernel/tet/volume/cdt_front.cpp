#include "geometry-kernel/tet/volume/cdt_front.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"
#include "geometry-kernel/tet/predicates.hpp"

namespace tessark {

using cdt::Triple;

namespace cdt {

Triple to_global(const Triple& local, std::uint32_t n, std::span<const std::uint32_t> used) {
  Triple out;
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t v = local[k];
    if (v < n) {
      QUELLON_ASSERT(v < used.size(), "index out of range: local vertex");
      out[k] = used[v];
    } else {
      out[k] = NEW_POINT_BASE + (v - n);
    }
  }
  return out;
}

Triple tet_face(const TetCorners& tet, const std::array<std::uint8_t, 3>& row) {
  return {tet[row[0]], tet[row[1]], tet[row[2]]};
}

std::array<Vec3, 3> face_points(const Triple& t, std::span<const Vec3> points) {
  QUELLON_ASSERT(t[0] < points.size() && t[1] < points.size() && t[2] < points.size(),
                 "index out of range: face corner");
  return {points[t[0]], points[t[1]], points[t[2]]};
}

}  // namespace cdt

namespace {

struct Box {
  Vec3 lo{}, hi{};
};

template <std::size_t N>
Box box_of(const std::array<const Vec3*, N>& pts) {
  Box b{*pts[0], *pts[0]};
  for (std::size_t i = 1; i < N; ++i)
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = std::fmin(b.lo[k], (*pts[i])[k]);
      b.hi[k] = std::fmax(b.hi[k], (*pts[i])[k]);
    }
  return b;
}

bool front_boxes_meet(const Box& a, const Box& b) {
  for (int k = 0; k < 3; ++k)
    if (a.hi[k] < b.lo[k] || b.hi[k] < a.lo[k]) return false;
  return true;
}

// The number of cells of an inclusive range, saturating far above any grid's size.
double cell_count(const FaceGrid::Cell& lo, const FaceGrid::Cell& hi) {
  double c = 1;
  for (int k = 0; k < 3; ++k) c *= static_cast<double>(hi[k]) - static_cast<double>(lo[k]) + 1;
  return c;
}

// Calls fn(cell) for every cell of the inclusive range, in ascending order; stops early
// when fn returns true, and says whether it did. (The range may end at the largest
// coordinate, so the loops stop at their bound instead of stepping past it.)
template <class Fn>
bool any_cell(const FaceGrid::Cell& lo, const FaceGrid::Cell& hi, Fn&& fn) {
  for (std::int64_t x = lo[0];; ++x) {
    for (std::int64_t y = lo[1];; ++y) {
      for (std::int64_t z = lo[2];; ++z) {
        if (fn(FaceGrid::Cell{x, y, z})) return true;
        if (z == hi[2]) break;
      }
      if (y == hi[1]) break;
    }
    if (x == hi[0]) break;
  }
  return false;
}

// Calls visit(cell entry) for every occupied cell of the inclusive range, in ascending
// cell order. A range with more cells than the grid has occupied ones (a huge
// tetrahedron, a far-off point) walks the occupied cells instead of the range.
template <class Visit>
void for_cells(const FaceGrid& g, const FaceGrid::Cell& lo, const FaceGrid::Cell& hi, std::vector<FaceGrid::Cell>& scratch,
               Visit&& visit) {
  if (cell_count(lo, hi) <= static_cast<double>(g.index.size())) {
    any_cell(lo, hi, [&](const FaceGrid::Cell& c) {
      if (auto it = g.index.find(c); it != g.index.end()) visit(it->second);
      return false;
    });
    return;
  }
  scratch.clear();
  for (const auto& [cell, entry] : g.index) {
    bool in = true;
    for (int k = 0; k < 3; ++k) in = in && cell[k] >= lo[k] && cell[k] <= hi[k];
    if (in) scratch.push_back(cell);
  }
  std::sort(scratch.begin(), scratch.end());
  for (const FaceGrid::Cell& c : scratch) visit(g.index.at(c));
}

}  // namespace

FaceGrid::Cell FaceGrid::cell_of(const Vec3& p) const {
  Cell c;
  for (int k = 0; k < 3; ++k) c[k] = quellon::saturating_cast<std::int64_t>(std::floor((p[k] - origin[k]) / cell));
  return c;
}

void CdtFront::set_grid() {
  constexpr double BIG = std::numeric_limits<double>::max();
  Vec3 lo{BIG, BIG, BIG}, hi{-BIG, -BIG, -BIG};
  for (std::uint32_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], points[i][k]);
      hi[k] = std::fmax(hi[k], points[i][k]);
    }
  Vec3 e;
  for (int k = 0; k < 3; ++k) e[k] = std::fmax(hi[k] - lo[k], 0.0);
  const double l = std::fmax(std::fmax(std::fmax(e[0], e[1]), e[2]), 1e-300);
  const double v = std::fmax(e[0], 0.001 * l) * std::fmax(e[1], 0.001 * l) * std::fmax(e[2], 0.001 * l);
  grid.origin = n > 0 ? lo : Vec3{0, 0, 0};
  grid.cell = std::fmax(std::cbrt(2 * v / std::max<double>(n, 1)), 1e-9 * l);
  grid.index.clear();
  grid.faces.clear();
  grid.filled = false;
}

void CdtFront::set_delaunay(std::vector<TetCorners> tets) {
  delaunay = std::move(tets);
  first_at.assign(n + 1, 0);
  for (const TetCorners& c : delaunay)
    for (std::uint32_t v : c) {
      QUELLON_ASSERT(v < n, "index out of range: Delaunay corner");
      ++first_at[v + 1];
    }
  for (std::uint32_t i = 0; i < n; ++i) first_at[i + 1] += first_at[i];
  tets_at.resize(delaunay.size() * 4);
  std::vector<std::uint32_t> fill(first_at.begin(), first_at.end() - 1);
  for (std::uint32_t k = 0; k < delaunay.size(); ++k)
    for (std::uint32_t v : delaunay[k]) tets_at[fill[v]++] = k;
}

std::optional<DelaunayApex> CdtFront::delaunay_apex(const Triple& face) const {
  const auto [a, b, c] = face;
  if (a >= n || b >= n || c >= n) return std::nullopt;
  for (std::uint32_t i = first_at[a]; i < first_at[a + 1]; ++i) {
    const std::uint32_t k = tets_at[i];
    const TetCorners& t = delaunay[k];
    // Corner positions of a, b, c in t; the fourth position is the apex.
    int ia = -1, ib = -1, ic = -1;
    for (int j = 0; j < 4; ++j) {
      ia = t[j] == a ? j : ia;
      ib = t[j] == b ? j : ib;
      ic = t[j] == c ? j : ic;
    }
    if (ib < 0 || ic < 0) continue;
    const int f = 6 - ia - ib - ic;
    // Face f in TET_FACES order has t on its positive side; it must be the face turned.
    // (The other orientation: this tetrahedron lies behind the face.)
    if (tets::rotated_key(cdt::tet_face(t, tets::TET_FACES[f])) == tets::rotated_key(face)) return DelaunayApex{t[f], k};
  }
  return std::nullopt;
}

void CdtFront::open_face(const Triple& face) {
  open_faces.insert(tets::rotated_key(face));
  if (grid.filled) register_face(face);
  stack.push_back(face);
}

void CdtFront::fill_grid() {
  grid.filled = true;
  for (const Triple& f : stack)
    if (open_faces.contains(tets::rotated_key(f))) register_face(f);
}

void CdtFront::register_face(const Triple& face) {
  const Triple key = tets::rotated_key(face);
  const auto fp = cdt::face_points(face, points);
  const Box b = box_of<3>({&fp[0], &fp[1], &fp[2]});
  const FaceGrid::Cell lo = grid.cell_of(b.lo), hi = grid.cell_of(b.hi);
  // A face reaching over more cells than the region has vertices is listed in the cells
  // it touches only up to that bound per axis; such faces come only from broken input.
  QUELLON_ASSERT(cell_count(lo, hi) <= 64.0 * (static_cast<double>(n) + points.size()) + 4096,
                 "a front face spans more grid cells than the region holds");
  any_cell(lo, hi, [&](const FaceGrid::Cell& c) {
    const auto [it, fresh] = grid.index.try_emplace(c, 0);
    if (fresh) {
      it->second = static_cast<std::uint32_t>(grid.faces.size());
      grid.faces.emplace_back();
    }
    grid.faces[it->second].push_back(key);
    return false;
  });
}

void CdtFront::close_face(const Triple& face, std::uint32_t p) {
  const auto [a, b, c] = face;
  open_faces.erase(tets::rotated_key(face));
  const std::array<Triple, 3> sides{{{a, p, b}, {b, p, c}, {c, p, a}}};
  for (const Triple& s : sides) {
    if (open_faces.erase(tets::rotated_key(s)) == 0) open_face({s[0], s[2], s[1]});
  }
  for (const Triple& t : {face, Triple{a, p, b}, Triple{b, p, c}, Triple{c, p, a}}) filled.insert(tets::rotated_key(t));
  const Triple g = cdt::to_global(face, n, used);
  const Triple gp = cdt::to_global({p, p, p}, n, used);
  tets.push_back({g[0], g[1], g[2], gp[0]});
}

bool CdtFront::sides_unfilled(const Triple& face, std::uint32_t p) const {
  const auto [a, b, c] = face;
  for (const Triple& s : {Triple{a, p, b}, Triple{b, p, c}, Triple{c, p, a}})
    if (filled.contains(tets::rotated_key(s))) return false;
  return true;
}

void CdtFront::mark_searched(const Triple& face, std::uint32_t p) {
  const Box b = box_of<4>({&points[face[0]], &points[face[1]], &points[face[2]], &points[p]});
  const FaceGrid::Cell lo = grid.cell_of(b.lo), hi = grid.cell_of(b.hi);
  // A box over many cells (a long face, a far point) is kept whole instead.
  if (cell_count(lo, hi) > 64) {
    searched_boxes.push_back({b.lo, b.hi});
    return;
  }
  any_cell(lo, hi, [&](const FaceGrid::Cell& c) {
    searched_cells.insert(c);
    return false;
  });
}

bool CdtFront::near_searched(const Triple& face, std::uint32_t p) const {
  if (searched_cells.empty() && searched_boxes.empty()) return false;
  const Box b = box_of<4>({&points[face[0]], &points[face[1]], &points[face[2]], &points[p]});
  for (const auto& [lo, hi] : searched_boxes)
    if (front_boxes_meet(b, Box{lo, hi})) return true;
  const FaceGrid::Cell lo = grid.cell_of(b.lo), hi = grid.cell_of(b.hi);
  if (cell_count(lo, hi) > static_cast<double>(searched_cells.size())) {
    for (const FaceGrid::Cell& c : searched_cells)
      if (c[0] >= lo[0] && c[0] <= hi[0] && c[1] >= lo[1] && c[1] <= hi[1] && c[2] >= lo[2] && c[2] <= hi[2]) return true;
    return false;
  }
  return any_cell(lo, hi, [&](const FaceGrid::Cell& c) { return searched_cells.contains(c); });
}

std::vector<Triple> CdtFront::edge_neighbours(const Triple& face) {
  if (!grid.filled) fill_grid();
  std::vector<Triple> out;
  // A face on an edge of F is listed in the cell of each of its corners.
  std::array<FaceGrid::Cell, 3> cells;
  for (int k = 0; k < 3; ++k) cells[k] = grid.cell_of(points[face[k]]);
  for (int k = 0; k < 3; ++k) {
    if ((k > 0 && cells[k] == cells[0]) || (k > 1 && cells[k] == cells[1])) continue;
    const auto it = grid.index.find(cells[k]);
    if (it == grid.index.end()) continue;
    for (const Triple& u : grid.faces[it->second]) {
      int shared = 0;
      for (std::uint32_t x : u) shared += x == face[0] || x == face[1] || x == face[2];
      if (shared == 2 && open_faces.contains(u)) out.push_back(u);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::uint32_t cdt::third_corner(const Triple& u, const Triple& face) {
  for (std::uint32_t x : u)
    if (x != face[0] && x != face[1] && x != face[2]) return x;
  return u[0];
}

bool CdtFront::tet_is_free(const Triple& face, std::uint32_t p) {
  const auto [a, b, c] = face;
  // A side already closed from this side: a built tetrahedron lies there. (Contacts
  // along whole faces escape the crossing tests below.)
  if (!sides_unfilled(face, p)) return false;
  // Twin rule: an open face that is the reverse of a side has filled space behind it,
  // where this tetrahedron would go, unless the side is open too (a two-sided surface).
  const std::array<Triple, 3> sides{{{a, p, b}, {b, p, c}, {c, p, a}}};
  const std::array<Triple, 3> new_faces{{{a, b, p}, {b, c, p}, {c, a, p}}};
  for (int k = 0; k < 3; ++k)
    if (open_faces.contains(tets::rotated_key(new_faces[k])) && !open_faces.contains(tets::rotated_key(sides[k])))
      return false;

  QUELLON_ASSERT(p < points.size(), "index out of range: apex");
  if (!grid.filled) fill_grid();
  const Vec3 &A = points[a], &B = points[b], &C = points[c], &P = points[p];
  const Box kbox = box_of<4>({&A, &B, &C, &P});
  // K's faces with its interior on their positive side.
  const std::array<std::array<const Vec3*, 3>, 4> kfaces{{{&A, &B, &C}, {&A, &P, &B}, {&A, &C, &P}, {&B, &P, &C}}};
  const std::array<const Vec3*, 4> kcorners{&A, &B, &C, &P};
  const Triple fkey = tets::rotated_key(face);
  const std::optional<Triple> last_blocker = blocker;
  tested.clear();
  blocker.reset();
  bool free = true;
  std::vector<FaceGrid::Cell> scratch;
  // Whether the open face u overlaps K.
  auto blocks = [&](const Triple& u) {
    const Vec3 &U0 = points[u[0]], &U1 = points[u[1]], &U2 = points[u[2]];
    if (!front_boxes_meet(kbox, box_of<3>({&U0, &U1, &U2}))) return false;
    for (const auto& kf : kfaces)
      if (predicates::orient3d_sign(*kf[0], *kf[1], *kf[2], U0) < 0 &&
          predicates::orient3d_sign(*kf[0], *kf[1], *kf[2], U1) < 0 &&
          predicates::orient3d_sign(*kf[0], *kf[1], *kf[2], U2) < 0)
        return false;
    int pos = 0, neg = 0;
    for (const Vec3* x : kcorners) {
      const int s = predicates::orient3d_sign(U0, U1, U2, *x);
      pos += s > 0;
      neg += s < 0;
    }
    if (pos == 4 || neg == 4) return false;
    const std::uint32_t ends[3] = {a, b, c};
    for (std::uint32_t e : ends)
      if (cdt::segment_hits_triangle(points, e, p, u)) return true;
    for (int k = 0; k < 3; ++k)
      for (const Triple& nf : new_faces)
        if (cdt::segment_hits_triangle(points, u[k], u[(k + 1) % 3], nf)) return true;
    for (std::uint32_t x : u)
      if (x != a && x != b && x != c && x != p && cdt::inside_tet(A, B, C, P, points[x])) return true;
    return false;
  };
  // The face that refused the last candidate often refuses this one too (the
  // candidates of one search crowd behind the same faces): it is tried first.
  if (last_blocker && *last_blocker != fkey && open_faces.contains(*last_blocker)) {
    ++examined;
    if (blocks(*last_blocker)) {
      blocker = last_blocker;
      return false;
    }
    tested.insert(*last_blocker);
  }
  for_cells(grid, grid.cell_of(kbox.lo), grid.cell_of(kbox.hi), scratch, [&](std::uint32_t entry) {
    if (!free) return;
    // Closed faces leave the cell's list as they are met; a face opened again is
    // listed anew.
    std::vector<Triple>& list = grid.faces[entry];
    std::size_t w = 0, i = 0;
    for (; i < list.size(); ++i) {
      const Triple u = list[i];
      ++examined;
      if (!open_faces.contains(u)) continue;
      list[w++] = u;
      if (u == fkey || !tested.insert(u).second) continue;
      if (blocks(u)) {
        free = false;
        blocker = u;
        ++i;
        break;
      }
    }
    for (; i < list.size(); ++i) list[w++] = list[i];
    list.resize(w);
  });
  return free;
}

}  // namespace tessark
