/*
 * Removes triangles whose corner lies by the opposite side, by handing that corner to the
 * neighbour across the side. The caller's predicate decides what counts as a sliver, and near_side
 * is one ready measure built on foot_inside. Each round lists the slivers, indexes directed sides,
 * splits neighbours that no earlier split of the round touched, then compacts the triangles and
 * faces together.
 */
#include "geometry-kernel/geom/slivers.hpp"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <bit>

namespace tessark {

namespace {

using SideKey = std::array<std::uint64_t, 6>;

// The order of the ends matters, and coordinates match bit for bit, so 0.0 and −0.0 give different
// keys.
SideKey side_key(const Vec3& a, const Vec3& b) {
  return {std::bit_cast<std::uint64_t>(a[0]), std::bit_cast<std::uint64_t>(a[1]), std::bit_cast<std::uint64_t>(a[2]),
          std::bit_cast<std::uint64_t>(b[0]), std::bit_cast<std::uint64_t>(b[1]), std::bit_cast<std::uint64_t>(b[2])};
}


}  // namespace

std::optional<Vec3> foot_inside(const Vec3& c, const Vec3& a, const Vec3& b) {
  if (c == a || c == b) return std::nullopt;
  const Vec3 ab = vec3::sub(b, a);
  const double len2 = vec3::dot(ab, ab);
  // Negated to turn away NaN as well as a side of zero length, before the division.
  if (!(len2 > 0.0)) return std::nullopt;
  // Position of the foot along ab: for a = (0,0,0), b = (4,0,0), c = (1,2,0) it is 4 / 16 = 0.25,
  // giving (1,0,0).
  const double t = vec3::dot(vec3::sub(c, a), ab) / len2;
  if (!(t > 0.0 && t < 1.0)) return std::nullopt;
  return vec3::add(a, vec3::scale(ab, t));
}

bool near_side(const Vec3& c, const Vec3& a, const Vec3& b, double relative) {
  const std::optional<Vec3> foot = foot_inside(c, a, b);
  return foot && vec3::norm(vec3::sub(c, *foot)) <= relative * vec3::norm(vec3::sub(b, a));
}

void split_at_slivers(std::vector<Tri>& tris, std::vector<std::uint32_t>& faces, NearSide near) {
  auto sliver_corner = [&](const Tri& t) {
    for (int k = 0; k < 3; ++k)
      if (near(t.v[k], t.v[(k + 1) % 3], t.v[(k + 2) % 3])) return k;
    return -1;
  };
  // A round splits the slivers whose triangle across is none: a fan of slivers about a
  // pole goes one per round, from the outside in. Each round removes a sliver and its
  // splits make none where corners are apart; the rounds are bounded all the same.
  std::size_t rounds = 1;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::vector<std::size_t> slivers;
    for (std::size_t i = 0; i < tris.size(); ++i)
      if (sliver_corner(tris[i]) >= 0) slivers.push_back(i);
    if (slivers.empty()) return;
    // The first round sets the bound from its own sliver count; the initial 1 only lets that round
    // start.
    if (round == 0) rounds = slivers.size() + 1;
    absl::flat_hash_map<SideKey, std::size_t> side_of;  // directed side → its triangle
    // When two triangles share a directed side, the first one keeps it.
    for (std::size_t i = 0; i < tris.size(); ++i)
      for (int k = 0; k < 3; ++k) side_of.try_emplace(side_key(tris[i].v[k], tris[i].v[(k + 1) % 3]), i);
    const std::size_t n = tris.size();
    std::vector<char> gone(n, 0), touched(n, 0);
    bool changed = false;
    for (const std::size_t i : slivers) {
      // The side index describes the triangles as the round began, so one already changed waits
      // for the next round.
      if (touched[i]) continue;
      const int k = sliver_corner(tris[i]);
      const Vec3 c = tris[i].v[k], a = tris[i].v[(k + 1) % 3], b = tris[i].v[(k + 2) % 3];
      // In a consistently wound surface the neighbour runs the shared side the other way, b → a.
      const auto across = side_of.find(side_key(b, a));
      if (across == side_of.end() || touched[across->second]) continue;
      const std::size_t j = across->second;
      if (sliver_corner(tris[j]) >= 0) continue;  // splitting it would only make more
      int m = 0;
      while (!(tris[j].v[m] == b && tris[j].v[(m + 1) % 3] == a)) ++m;
      const Vec3 x = tris[j].v[(m + 2) % 3];
      // The sliver's sides b → c and c → a pass to the two halves, a → b vanishes with its
      // partner, and c → x and x → c pair up between the halves.
      tris[j] = Tri{{b, c, x}};
      tris.push_back(Tri{{c, a, x}});
      faces.push_back(faces[j]);
      gone[i] = touched[i] = touched[j] = 1;
      changed = true;
    }
    // Without a split the next round would find the same slivers and stop at the same place.
    if (!changed) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tris.size(); ++i) {
      // Triangles from n on were appended this round and have no entry in `gone`.
      if (i < n && gone[i]) continue;
      tris[kept] = tris[i];
      faces[kept] = faces[i];
      ++kept;
    }
    tris.resize(kept);
    faces.resize(kept);
  }
}

}  // namespace tessark
