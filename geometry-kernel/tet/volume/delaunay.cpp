#include "geometry-kernel/tet/volume/delaunay.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/volume/points.hpp"

namespace tessark {

namespace {

constexpr double BIG = std::numeric_limits<double>::max();
using Triple = std::array<std::uint32_t, 3>;

Triple sorted(Triple t) {
  std::sort(t.begin(), t.end());
  return t;
}

bool finite_point(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

RegionTets RegionTets::build(std::span<const Vec3> input) {
  RegionTets rt;
  rt.box_min = {BIG, BIG, BIG};
  rt.box_max = {-BIG, -BIG, -BIG};
  for (const Vec3& p : input)
    for (int a = 0; a < 3; ++a) {
      rt.box_min[a] = std::fmin(rt.box_min[a], p[a]);
      rt.box_max[a] = std::fmax(rt.box_max[a], p[a]);
    }
  const Vec3& lo = rt.box_min;
  const Vec3& hi = rt.box_max;
  const double extent = std::fmax(std::fmax(std::fmax(hi[0] - lo[0], 1e-300), hi[1] - lo[1]), hi[2] - lo[2]);
  const Vec3 c{(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
  // A cloud whose extent vanishes against its distance from the origin would give
  // enclosing vertices that round onto each other: keep them 2^22 ulps apart at least.
  const double far = std::fmax(std::fmax(std::fabs(c[0]), std::fabs(c[1])), std::fabs(c[2]));
  const double r = std::fmax(50 * extent, 0x1p-30 * far);

  // The corner of a cube of edge 4R and its three neighbours: the enclosing tetrahedron
  // is x, y, z >= c - R with (x - c) + (y - c) + (z - c) <= R.
  rt.points.reserve(input.size() + 4);
  rt.points.push_back({c[0] - r, c[1] - r, c[2] - r});
  rt.points.push_back({c[0] + 3 * r, c[1] - r, c[2] - r});
  rt.points.push_back({c[0] - r, c[1] + 3 * r, c[2] - r});
  rt.points.push_back({c[0] - r, c[1] - r, c[2] + 3 * r});
  const auto& e = rt.points;
  if (predicates::orient3d(e[0], e[1], e[2], e[3]) < 0)
    rt.tets.add({0, 1, 3, 2});
  else
    rt.tets.add({0, 1, 2, 3});
  rt.epoch = 0;
  rt.last = 0;

  const std::vector<std::uint32_t> order = morton_order(input, lo, hi);
  rt.points.insert(rt.points.end(), input.begin(), input.end());
  // About 6.5 tetrahedra per point in a random cloud.
  const std::size_t expected = input.size() * 7 + 16;
  rt.tets.corners.reserve(expected);
  rt.tets.neighbours.reserve(expected);
  rt.tets.live.reserve(expected);
  rt.tets.stamp.reserve(expected);
  for (std::uint32_t k : order) {
    quellon::cancel::check();
    rt.insert(k + 4);
  }
  return rt;
}

std::uint32_t RegionTets::locate(std::uint32_t v) const {
  QUELLON_ASSERT(v < points.size(), "index out of range: vertex id");
  const Vec3& p = points[v];
  const std::size_t slots = tets.slot_count();
  std::uint64_t s = (std::uint64_t{v} + 1) * 0x9E3779B97F4A7C15ull;
  std::size_t budget = 4 * std::max<std::size_t>(16, slots);
  std::uint32_t t = last;
  QUELLON_ASSERT(t < slots, "index out of range: tetrahedron slot");
  // The face the walk came in by has p strictly inside, seen from t: not tested again.
  unsigned entered = 4;
  for (;;) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const auto first = static_cast<unsigned>(s >> 62);
    const TetCorners& ct = tets.corners[t];
    bool stepped = false;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned f = (first + i) & 3;
      if (f == entered) continue;
      const auto& fc = tets::TET_FACES[f];
      if (predicates::orient3d(points[ct[fc[0]]], points[ct[fc[1]]], points[ct[fc[2]]], p) < 0) {
        const FaceHandle h = tets.neighbours[t][f];
        if (h == NONE) return t;
        t = h / 4;
        QUELLON_ASSERT(t < slots, "index out of range: face handle");
        entered = h % 4;
        stepped = true;
        break;
      }
    }
    if (!stepped) return t;
    if (--budget == 0) break;
  }
  // The walk ran out of steps (it can cycle on degenerate input): scan.
  for (std::uint32_t u = 0; u < slots; ++u) {
    if (!tets.live[u]) continue;
    const TetCorners& cu = tets.corners[u];
    bool inside = true;
    for (unsigned f = 0; f < 4 && inside; ++f) {
      const auto& fc = tets::TET_FACES[f];
      inside = !(predicates::orient3d(points[cu[fc[0]]], points[cu[fc[1]]], points[cu[fc[2]]], p) < 0);
    }
    if (inside) return u;
  }
  return t;
}

void RegionTets::insert(std::uint32_t v) {
  QUELLON_ASSERT(v < points.size(), "index out of range: vertex id");
  const Vec3 p = points[v];
  QUELLON_ASSERT(finite_point(p), "a point to insert has a coordinate that is not finite");
  const std::uint32_t t0 = locate(v);
  ++epoch;
  cavity.clear();
  cavity_boundary.clear();
  created.clear();
  const std::size_t slots = tets.slot_count();
  cavity.push_back(t0);
  tets.stamp[t0] = epoch;

  // Breadth first. A face that stays out is remembered in visiting order, which is the
  // order of the cavity's tetrahedra and their faces; a neighbour that joins later
  // through another face drops it again below.
  for (std::size_t i = 0; i < cavity.size(); ++i) {
    const std::uint32_t t = cavity[i];
    const TetCorners ct = tets.corners[t];
    const std::array<FaceHandle, 4> nb = tets.neighbours[t];
    for (unsigned f = 0; f < 4; ++f) {
      const FaceHandle h = nb[f];
      if (h == NONE) {
        cavity_boundary.push_back({t, static_cast<std::uint8_t>(f)});
        continue;
      }
      const std::uint32_t u = h / 4;
      QUELLON_ASSERT(u < slots, "index out of range: face handle");
      if (tets.stamp[u] == epoch) continue;
      const auto& fc = tets::TET_FACES[f];
      // p on the face's plane or beyond it (NaN too), or inside u's circumsphere.
      bool joins = !(predicates::orient3d(points[ct[fc[0]]], points[ct[fc[1]]], points[ct[fc[2]]], p) > 0);
      if (!joins) {
        const TetCorners& cu = tets.corners[u];
        joins = predicates::insphere(points[cu[0]], points[cu[1]], points[cu[2]], points[cu[3]], p);
      }
      if (joins) {
        tets.stamp[u] = epoch;
        cavity.push_back(u);
      } else {
        cavity_boundary.push_back({t, static_cast<std::uint8_t>(f)});
      }
    }
  }
  std::erase_if(cavity_boundary, [&](const CavityFace& b) {
    const FaceHandle h = tets.neighbours[b.slot][b.face];
    return h != NONE && tets.stamp[h / 4] == epoch;
  });
  // Faces of the enclosing tetrahedron need p strictly inside, or the star would hold
  // tetrahedra of the wrong orientation. Checked before anything changes.
  for (const CavityFace& b : cavity_boundary) {
    if (tets.neighbours[b.slot][b.face] != NONE) continue;
    const auto [a, bb, c] = tets::face_corners(tets.corners[b.slot], b.face);
    QUELLON_ASSERT(predicates::orient3d(points[a], points[bb], points[c], p) > 0,
                   "a point to insert is not strictly inside the enclosing tetrahedron");
  }

  tets.fill_cavity(cavity_boundary, v, created);
  for (std::uint32_t t : cavity) tets.remove(t);
  QUELLON_ASSERT(!created.empty(), "index out of range: the cavity fill made no tetrahedron");
  last = created.back();
}

void RegionTets::insert_points(std::span<const Vec3> batch) {
  const std::vector<std::uint32_t> order = morton_order(batch, box_min, box_max);
  QUELLON_ASSERT(points.size() + batch.size() <= std::numeric_limits<std::uint32_t>::max(),
                 "index out of range: too many points");
  const auto base = static_cast<std::uint32_t>(points.size());
  points.insert(points.end(), batch.begin(), batch.end());
  for (std::uint32_t k : order) {
    quellon::cancel::check();
    insert(base + k);
  }
}

bool RegionTets::remove_vertex(std::uint32_t v) {
  QUELLON_ASSERT(v < points.size(), "index out of range: vertex id");
  const Vec3 p = points[v];
  const std::uint32_t t = locate(v);
  const TetCorners& ct = tets.corners[t];
  if (std::find(ct.begin(), ct.end(), v) == ct.end()) return false;

  // The star of v, breadth first through the faces that contain v; the faces opposite v
  // form its link.
  ++epoch;
  std::vector<std::uint32_t> star{t};
  tets.stamp[t] = epoch;
  absl::flat_hash_map<Triple, FaceHandle> link;
  for (std::size_t i = 0; i < star.size(); ++i) {
    const std::uint32_t s = star[i];
    for (unsigned f = 0; f < 4; ++f) {
      const FaceHandle h = tets.neighbours_at(s)[f];
      QUELLON_ASSERT(h == NONE || h / 4 < tets.slot_count(), "index out of range: face handle");
      if (tets.corners[s][f] == v) {
        link[sorted(tets::face_corners(tets.corners[s], f))] = h;
      } else if (h != NONE && tets.stamp[h / 4] != epoch) {
        tets.stamp[h / 4] = epoch;
        star.push_back(h / 4);
      }
    }
  }

  // The Delaunay tetrahedralisation of the link vertices; those of its tetrahedra whose
  // circumsphere holds p are the ones that filled the star before p came.
  std::vector<std::uint32_t> link_vertices;
  for (const auto& [face, h] : link) link_vertices.insert(link_vertices.end(), face.begin(), face.end());
  std::sort(link_vertices.begin(), link_vertices.end());
  link_vertices.erase(std::unique(link_vertices.begin(), link_vertices.end()), link_vertices.end());
  std::vector<Vec3> link_points(link_vertices.size());
  for (std::size_t k = 0; k < link_vertices.size(); ++k) link_points[k] = points[link_vertices[k]];
  const RegionTets small = build(link_points);
  std::vector<TetCorners> kept;
  for (const TetCorners& local : small.live_tets()) {
    TetCorners g;
    for (int k = 0; k < 4; ++k) g[k] = link_vertices[local[k]];
    if (predicates::insphere(points[g[0]], points[g[1]], points[g[2]], points[g[3]], p)) kept.push_back(g);
  }

  // The kept tetrahedra must fill the star exactly: inner faces twice, link faces once.
  absl::flat_hash_map<Triple, int> count;
  for (const TetCorners& g : kept)
    for (unsigned f = 0; f < 4; ++f) ++count[sorted(tets::face_corners(g, f))];
  for (const auto& [face, n] : count)
    if (n > 2 || (n == 1 && !link.contains(face))) return false;
  for (const auto& [face, h] : link) {
    auto it = count.find(face);
    if (it == count.end() || it->second != 1) return false;
  }

  for (std::uint32_t s : star) tets.remove(s);
  absl::flat_hash_map<Triple, FaceHandle> inner;
  std::uint32_t n = 0;
  for (const TetCorners& g : kept) {
    n = tets.add(g);
    for (unsigned f = 0; f < 4; ++f) {
      const Triple key = sorted(tets::face_corners(g, f));
      const FaceHandle here = n * 4 + f;
      if (auto it = link.find(key); it != link.end()) {
        tets.link(here, it->second);
      } else if (auto jt = inner.find(key); jt != inner.end()) {
        tets.link(here, jt->second);
        inner.erase(jt);
      } else {
        inner.emplace(key, here);
      }
    }
  }
  last = n;
  return true;
}

std::vector<TetCorners> RegionTets::live_tets() const {
  std::vector<TetCorners> out;
  for (std::size_t s = 0; s < tets.slot_count(); ++s) {
    const TetCorners& c = tets.corners[s];
    if (!tets.live[s] || c[0] < 4 || c[1] < 4 || c[2] < 4 || c[3] < 4) continue;
    out.push_back({c[0] - 4, c[1] - 4, c[2] - 4, c[3] - 4});
  }
  return out;
}

ExportedTets RegionTets::export_tets() const {
  ExportedTets out;
  std::vector<std::uint32_t> renumber(tets.slot_count(), NONE);
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < tets.slot_count(); ++s) {
    const TetCorners& c = tets.corners[s];
    if (!tets.live[s] || c[0] < 4 || c[1] < 4 || c[2] < 4 || c[3] < 4) continue;
    renumber[s] = next++;
    out.corners.push_back({c[0] - 4, c[1] - 4, c[2] - 4, c[3] - 4});
  }
  out.neighbours.reserve(out.corners.size());
  for (std::size_t s = 0; s < tets.slot_count(); ++s)
    if (renumber[s] != NONE) out.neighbours.push_back(delaunay::remap_neighbours(tets.neighbours[s], renumber));
  return out;
}

FaceApexMap RegionTets::face_apexes() const {
  FaceApexMap out;
  for (std::size_t s = 0; s < tets.slot_count(); ++s) {
    const TetCorners& c = tets.corners[s];
    if (!tets.live[s] || c[0] < 4 || c[1] < 4 || c[2] < 4 || c[3] < 4) continue;
    const TetCorners shifted{c[0] - 4, c[1] - 4, c[2] - 4, c[3] - 4};
    for (unsigned f = 0; f < 4; ++f) out[tets::rotated_key(tets::face_corners(shifted, f))] = shifted[f];
  }
  return out;
}

namespace delaunay {

std::array<std::uint32_t, 4> remap_neighbours(const std::array<FaceHandle, 4>& handles,
                                              std::span<const std::uint32_t> renumber) {
  std::array<std::uint32_t, 4> out;
  for (int f = 0; f < 4; ++f) {
    const FaceHandle h = handles[f];
    if (h == NONE) {
      out[f] = NONE;
      continue;
    }
    QUELLON_ASSERT(h / 4 < renumber.size(), "index out of range: face handle");
    out[f] = renumber[h / 4];
  }
  return out;
}

}  // namespace delaunay
}  // namespace tessark
