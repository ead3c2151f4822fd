#include "geometry-kernel/tet/volume/cdt_refill.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/predicates.hpp"

namespace tessark::cdt {

namespace {

// Rings grow from the face's corners; a ring holding more tetrahedra than this is not
// a pocket any more.
constexpr int RINGS = 3;
constexpr std::size_t RING_TETS = 512;

// The faces of a built tetrahedron (a, b, c, p), each with it on the positive side.
std::array<Triple, 4> inner_faces(const TetCorners& t) {
  return {{{t[0], t[1], t[2]}, {t[0], t[3], t[1]}, {t[1], t[3], t[2]}, {t[2], t[3], t[0]}}};
}

Triple reversed_face(const Triple& f) { return {f[0], f[2], f[1]}; }

// What a failed attempt restores.
struct SavedFront {
  std::vector<TetCorners> tets;
  TripleSet filled, open_faces;
  std::vector<Triple> stack;
  FaceGrid grid;
  std::size_t points = 0, new_points = 0;
};

// Saving copies the front, which counts as looking at each of its tetrahedra.
SavedFront save(CdtFront& f) {
  f.examined += f.tets.size();
  return {f.tets, f.filled, f.open_faces, f.stack, f.grid, f.points.size(), f.new_point_ids.size()};
}

void restore(CdtFront& f, SavedFront&& s) {
  f.tets = std::move(s.tets);
  f.filled = std::move(s.filled);
  f.open_faces = std::move(s.open_faces);
  f.stack = std::move(s.stack);
  f.grid = std::move(s.grid);
  f.points.resize(s.points);
  f.new_point_ids.resize(s.new_points);
}

// Removes the listed built tetrahedra (ascending positions in `local`, which mirrors
// front.tets in local numbers) and returns the faces that opened, in that order. A
// face between two of them vanishes; behind the others lies a remaining tetrahedron,
// the region's boundary, or unfilled space, which the hole then joins.
std::vector<Triple> take_back(CdtFront& front, std::vector<TetCorners>& local, const std::vector<std::uint32_t>& ring) {
  TripleSet inside;
  for (std::uint32_t k : ring)
    for (const Triple& f : inner_faces(local[k])) {
      inside.insert(tets::rotated_key(f));
      front.filled.erase(tets::rotated_key(f));
    }
  std::vector<Triple> opened;
  for (std::uint32_t k : ring)
    for (const Triple& f : inner_faces(local[k])) {
      const Triple back = tets::rotated_key(reversed_face(f));
      if (inside.contains(back)) continue;
      // Unfilled space behind f joins the hole, unless f is an input triangle (a
      // two-sided surface keeps both its sides).
      if (!front.filled.contains(back) && !front.inputs.contains(tets::rotated_key(f)) && front.open_faces.erase(back) > 0)
        continue;
      front.open_face(f);
      opened.push_back(f);
    }
  std::vector<std::uint8_t> gone(local.size(), 0);
  for (std::uint32_t k : ring) gone[k] = 1;
  std::size_t w = 0;
  for (std::size_t k = 0; k < local.size(); ++k)
    if (!gone[k]) {
      front.tets[w] = front.tets[k];
      local[w++] = local[k];
    }
  front.tets.resize(w);
  local.resize(w);
  return opened;
}

Vec3 corner_centre(std::span<const Vec3> points, const std::vector<std::uint32_t>& corners) {
  Vec3 c{0, 0, 0};
  for (std::uint32_t v : corners) c = vec3::add(c, points[v]);
  return vec3::scale(c, 1.0 / static_cast<double>(corners.size()));
}

Vec3 volume_centre(std::span<const Vec3> points, const std::vector<TetCorners>& local, const std::vector<std::uint32_t>& ring) {
  Vec3 c{0, 0, 0};
  double total = 0;
  for (std::uint32_t k : ring) {
    const auto& t = local[k];
    const Vec3 &A = points[t[0]], &B = points[t[1]], &C = points[t[2]], &D = points[t[3]];
    const double v = std::fabs(vec3::dot(vec3::sub(D, A), vec3::cross(vec3::sub(B, A), vec3::sub(C, A))));
    c = vec3::add(c, vec3::scale(vec3::add(vec3::add(A, B), vec3::add(C, D)), v / 4));
    total += v;
  }
  return total > 0 ? vec3::scale(c, 1.0 / total) : c;
}

// The tetrahedra whose union, with the unfilled space it borders, is star-shaped from
// `at`: from `ring` (ascending positions), every tetrahedron behind a face of the union
// that `at` does not see strictly joins, until each such face is seen. None when a
// boundary triangle is not seen or the union grows past RING_TETS.
std::optional<std::vector<std::uint32_t>> grow_to_star(const CdtFront& front, const std::vector<TetCorners>& local,
                                                       const TripleMap<std::uint32_t>& owner,
                                                       std::vector<std::uint32_t> ring, const Vec3& at) {
  std::vector<std::uint8_t> in(local.size(), 0);
  for (std::uint32_t k : ring) in[k] = 1;
  for (bool grown = true; grown;) {
    grown = false;
    for (std::uint32_t k : ring)
      for (const Triple& f : inner_faces(local[k])) {
        const Triple back = tets::rotated_key(reversed_face(f));
        const auto it = owner.find(back);
        if (it != owner.end() && in[it->second]) continue;
        if (it == owner.end() && !front.inputs.contains(tets::rotated_key(f)) && front.open_faces.contains(back)) continue;
        const auto [A, B, C] = face_points(f, front.points);
        if (predicates::orient3d_sign(A, B, C, at) > 0) continue;
        if (it == owner.end()) return std::nullopt;
        if (!in[it->second]) {
          in[it->second] = 1;
          grown = true;
        }
      }
    if (grown) {
      ring.clear();
      for (std::uint32_t k = 0; k < local.size(); ++k)
        if (in[k]) ring.push_back(k);
      if (ring.size() > RING_TETS) return std::nullopt;
    }
  }
  return ring;
}

struct Refusal {
  Triple face;
  std::optional<Triple> blocker;
};

// Takes back the ring and closes every face that opened with a new point at `at`;
// the front is unchanged when it refuses one of those tetrahedra, and `refusal` says
// which face it refused and the open face that crossed it, if one did.
std::optional<std::uint32_t> refill_ring(CdtFront& front, std::vector<TetCorners> local,
                                         const std::vector<std::uint32_t>& ring, const Triple& face, const Vec3& at,
                                         std::optional<Refusal>& refusal) {
  SavedFront saved = save(front);
  std::vector<Triple> opened = take_back(front, local, ring);
  // The stuck face itself, where nothing was behind it to take back.
  if (front.open_faces.contains(tets::rotated_key(face))) opened.push_back(face);
  const auto p = static_cast<std::uint32_t>(front.points.size());
  front.points.push_back(at);
  bool done = true;
  for (const Triple& f : opened) {
    // The refusing face steers the next try: the one met first in cell order, not a
    // face left over from an earlier test.
    front.blocker.reset();
    if (!front.tet_is_free(f, p)) {
      done = false;
      refusal = Refusal{f, front.blocker};
      break;
    }
    front.close_face(f, p);
  }
  if (!done) {
    restore(front, std::move(saved));
    return std::nullopt;
  }
  front.new_point_ids.push_back(p);
  for (const Triple& f : opened) front.mark_searched(f, p);
  return p;
}

}  // namespace

std::optional<std::uint32_t> refill_around(CdtFront& front, const Triple& face) {
  if (front.refills >= std::max<std::size_t>(front.n / 16, 64) || front.examined > front.budget) return std::nullopt;
  front.examined += front.tets.size();
  // Faces removed by the take-back must already be in the grid, or restoring them
  // would leave them out of it.
  if (!front.grid.filled) front.fill_grid();
  absl::flat_hash_map<std::uint32_t, std::uint32_t> local_of;
  local_of.reserve(front.n);
  for (std::uint32_t i = 0; i < front.n; ++i) local_of[front.used[i]] = i;
  std::vector<TetCorners> local;
  local.reserve(front.tets.size());
  for (const TetCorners& t : front.tets) {
    TetCorners l;
    for (int k = 0; k < 4; ++k) {
      if (t[k] >= NEW_POINT_BASE) {
        l[k] = front.n + (t[k] - NEW_POINT_BASE);
      } else {
        const auto it = local_of.find(t[k]);
        QUELLON_ASSERT(it != local_of.end(), "no entry found for key");
        l[k] = it->second;
      }
    }
    local.push_back(l);
  }
  TripleMap<std::uint32_t> owner;
  owner.reserve(local.size() * 4);
  for (std::uint32_t k = 0; k < local.size(); ++k)
    for (const Triple& f : inner_faces(local[k])) owner[tets::rotated_key(f)] = k;
  // First each ring as it is; then with every open face that crosses one of the new
  // tetrahedra taking the tetrahedron behind it into the ring too.
  for (const bool take_blockers : {false, true}) {
    std::vector<std::uint8_t> in_ring(front.points.size(), 0);
    for (std::uint32_t v : face) in_ring[v] = 1;
    for (int r = 0; r < RINGS; ++r) {
      std::vector<std::uint32_t> ring;
      for (std::uint32_t k = 0; k < local.size(); ++k)
        if (std::any_of(local[k].begin(), local[k].end(), [&](std::uint32_t v) { return in_ring[v] != 0; }))
          ring.push_back(k);
      if (ring.empty() || ring.size() > RING_TETS) break;
      // The new point: the centre of the ring's corners, each counted once, else the
      // centre of the ring's volume.
      std::vector<std::uint32_t> corners;
      for (std::uint32_t k : ring) corners.insert(corners.end(), local[k].begin(), local[k].end());
      std::sort(corners.begin(), corners.end());
      corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
      for (const Vec3& at : {corner_centre(front.points, corners), volume_centre(front.points, local, ring)}) {
        std::vector<std::uint32_t> grown = ring;
        while (front.examined <= front.budget) {
          const auto star = grow_to_star(front, local, owner, grown, at);
          if (!star) break;
          std::optional<Refusal> refusal;
          if (const std::optional<std::uint32_t> p = refill_ring(front, local, *star, face, at, refusal)) {
            ++front.refills;
            return p;
          }
          if (!take_blockers || !refusal) break;
          // The tetrahedron behind the crossing face, else the one behind the refused
          // face (the crossing face is a side of another new tetrahedron).
          std::optional<std::uint32_t> behind;
          for (const std::optional<Triple>& f : {refusal->blocker, std::optional<Triple>(refusal->face)}) {
            if (!f || behind) continue;
            const auto it = owner.find(tets::rotated_key(reversed_face(*f)));
            if (it != owner.end() && !std::binary_search(star->begin(), star->end(), it->second)) behind = it->second;
          }
          if (!behind) break;
          grown = *star;
          grown.insert(std::upper_bound(grown.begin(), grown.end(), *behind), *behind);
          if (grown.size() > RING_TETS) break;
        }
      }
      for (std::uint32_t v : corners) in_ring[v] = 1;
    }
  }
  return std::nullopt;
}

}  // namespace tessark::cdt
