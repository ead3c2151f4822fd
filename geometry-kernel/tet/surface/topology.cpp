/*
 * Decides which small planar or discrete faces of a block are merged with a neighbour into one
 * composite face, and which edges end up inside a composite. Per-face boxes, shared edge lengths
 * and own-size flags are gathered first; the box diagonals then select the candidates and set
 * their order, smallest first. Each candidate's turn joins its group to that of its best neighbour
 * through a union-find, whose roots also index the discrete flags and the member lists, so those
 * must be updated with every union. Interior edges are marked last, because they need the final
 * groups.
 */
#include "geometry-kernel/tet/surface/topology.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>
#include <utility>

#include "common/internal_error.hpp"

namespace tessark::topology {

// A face qualifies when its box diagonal is strictly below the wanted size at its box centre, so a
// diagonal of 0.4 passes at size 0.5 and fails at 0.4. The `excluded` callback may be empty, and
// then excludes nothing.
bool accepts_face(std::uint32_t face, const FaceAcceptContext& context) {
  const BrepModel& model = *context.model;
  QUELLON_ASSERT(face < model.faces.size() && face < context.probes.size(), "face index");
  if (model.faces[face].facets.empty()) return false;
  const SurfaceKind kind = model.face_surface(face).kind();
  if (kind != SurfaceKind::Plane && kind != SurfaceKind::Discrete) return false;
  if (context.excluded && context.excluded(face)) return false;
  const FaceProbe& probe = context.probes[face];
  return probe.h < context.size(probe.point);
}

// `face` comes from the caller and is not checked against the co-edge's own face. The list tests
// run before the index assertions, and the co-edge's edge must still have a zero flag.
bool is_member(std::uint32_t coedge, std::uint64_t face, const MemberContext& context) {
  if (std::find(context.faces.begin(), context.faces.end(), face) == context.faces.end()) return false;
  if (std::find(context.coedges.begin(), context.coedges.end(), coedge) != context.coedges.end()) return false;
  const BrepModel& model = *context.model;
  QUELLON_ASSERT(coedge < model.coedges.size(), "coedge index");
  const std::uint32_t edge = model.coedges[coedge].edge;
  QUELLON_ASSERT(edge < context.edge_flags.size(), "edge flag index");
  return context.edge_flags[edge] == 0;
}

}  // namespace tessark::topology

namespace tessark::surface {

namespace {

// An unordered face pair, the smaller id first.
using GroupFacePair = std::pair<std::uint32_t, std::uint32_t>;

// The same kinds as in accepts_face, without its size test: a neighbour to merge with may be
// large.
bool groupable_kind(const BrepModel& model, std::uint32_t face) {
  const SurfaceKind kind = model.face_surface(face).kind();
  return kind == SurfaceKind::Plane || kind == SurfaceKind::Discrete;
}

// Union-find over the faces with path halving; the caller decides which root hangs
// under which.
struct FaceUnion {
  std::vector<std::uint64_t> parent;

  // Shortens the path as it walks, so even a lookup writes to `parent`. A root is its own parent.
  std::uint64_t find(std::uint64_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
};

// The box diagonal and centre of every face's facets (NaN coordinates ignored).
std::vector<topology::FaceProbe> face_boxes(const Plc& plc, const BrepModel& model) {
  constexpr double BIG = std::numeric_limits<double>::max();
  std::vector<topology::FaceProbe> out(model.faces.size());
  for (std::size_t f = 0; f < model.faces.size(); ++f) {
    Vec3 lo{BIG, BIG, BIG}, hi{-BIG, -BIG, -BIG};
    for (std::uint32_t t : model.faces[f].facets) {
      QUELLON_ASSERT(t < plc.triangles.size(), "facet beyond the complex");
      for (std::uint32_t c : plc.triangles[t]) {
        QUELLON_ASSERT(c < plc.vertices.size(), "facet corner beyond the complex");
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::fmin(lo[k], plc.vertices[c][k]);
          hi[k] = std::fmax(hi[k], plc.vertices[c][k]);
        }
      }
    }
    const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    // A box of 3 by 4 by 0 gives 5. A face without facets keeps the inverted start box, whose
    // extent overflows, so its diagonal is infinite and it never counts as small.
    out[f].h = std::sqrt(dx * dx + dy * dy + dz * dz);
    for (int k = 0; k < 3; ++k) out[f].point[k] = (lo[k] + hi[k]) * 0.5;
  }
  return out;
}

// Per face, its neighbours with the total length of the edges they share, summed in
// edge order.
std::vector<std::vector<std::pair<std::uint32_t, double>>> shared_lengths(const BrepModel& model) {
  absl::flat_hash_map<GroupFacePair, double> lengths;
  std::vector<GroupFacePair> order;  // the pairs in order of first appearance
  std::vector<std::uint32_t> faces;
  for (const BrepEdge& edge : model.edges) {
    // Negative zero is the exact identity of floating-point addition, so starting from it leaves
    // the first term unchanged, sign of zero included.
    double length = -0.0;
    for (std::size_t i = 1; i < edge.points.size(); ++i) length += vec3::norm(vec3::sub(edge.points[i], edge.points[i - 1]));
    faces.clear();
    for (std::uint32_t use : edge.coedges) {
      QUELLON_ASSERT(use < model.coedges.size(), "edge use beyond the co-edges");
      faces.push_back(model.coedges[use].face);
    }
    // An edge may have more than two uses: faces 2, 5 and 7 on one edge add its length to (2,5),
    // (2,7) and (5,7). A face that uses the edge twice is not paired with itself.
    for (std::size_t i = 0; i < faces.size(); ++i)
      for (std::size_t j = i + 1; j < faces.size(); ++j) {
        if (faces[i] == faces[j]) continue;
        const GroupFacePair key{std::min(faces[i], faces[j]), std::max(faces[i], faces[j])};
        const auto [it, fresh] = lengths.try_emplace(key, -0.0);
        if (fresh) order.push_back(key);
        it->second += length;
      }
  }
  std::vector<std::vector<std::pair<std::uint32_t, double>>> out(model.faces.size());
  // Walking `order` rather than the hash map keeps the neighbour lists the same from run to run,
  // as the map's iteration order is unspecified.
  for (const GroupFacePair& key : order) {
    QUELLON_ASSERT(key.second < model.faces.size(), "edge use of a face beyond the faces");
    const double length = lengths.at(key);
    out[key.first].push_back({key.second, length});
    out[key.second].push_back({key.first, length});
  }
  return out;
}

// Faces whose facets meet across a side at more than this angle's cosine (30 degrees, where
// the remesher stops calling an edge smooth) meet at a crease.
constexpr double kCreaseCosine = 0.8660254037844387;

Vec3 facet_unit_normal(const Plc& plc, std::uint32_t t) {
  const PlcTriangle& c = plc.triangles[t];
  const Vec3 &a = plc.vertices[c[0]], &b = plc.vertices[c[1]], &d = plc.vertices[c[2]];
  return vec3::unit_or_same(vec3::cross(vec3::sub(b, a), vec3::sub(d, a)));
}

// Per face, the faces it meets at a crease where one of the two is planar: such a crease
// is an edge of the model (where flat faces of a union meet, say), never smoothed over
// inside a composite face.
std::vector<std::vector<std::uint32_t>> planar_creases(const Plc& plc, const BrepModel& model) {
  const std::size_t face_count = model.faces.size();
  // The maximum value marks triangles that belong to no face; the loop below skips them before
  // they can enter `first_on`.
  std::vector<std::uint32_t> face_of(plc.triangles.size(), std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint8_t> planar(face_count);
  for (std::uint32_t f = 0; f < face_count; ++f) {
    planar[f] = model.face_surface(f).kind() == SurfaceKind::Plane ? 1 : 0;
    for (std::uint32_t t : model.faces[f].facets) face_of[t] = f;
  }
  // The first triangle on each side; every later one on it is compared with it.
  absl::flat_hash_map<std::uint64_t, std::uint32_t> first_on;
  first_on.reserve(plc.triangles.size() * 2);
  std::vector<GroupFacePair> creased;
  for (std::uint32_t t = 0; t < plc.triangles.size(); ++t) {
    const std::uint32_t f = face_of[t];
    if (f >= face_count) continue;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = plc.triangles[t][k], b = plc.triangles[t][(k + 1) % 3];
      // Both vertex ids are packed with the smaller in the high half, so side 3-7 and side 7-3
      // share one key.
      const std::uint64_t key = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
      const auto [it, fresh] = first_on.try_emplace(key, t);
      if (fresh) continue;
      const std::uint32_t g = face_of[it->second];
      if (g == f || !(planar[f] || planar[g])) continue;
      // Facets whose normals differ by 45 degrees give about 0.71 and are creased; at 20 degrees
      // they give about 0.94 and are not.
      if (vec3::dot(facet_unit_normal(plc, t), facet_unit_normal(plc, it->second)) < kCreaseCosine)
        creased.push_back({std::min(f, g), std::max(f, g)});
    }
  }
  // Two faces can crease along many sides; sorting and removing repeats lists each neighbour once.
  std::sort(creased.begin(), creased.end());
  creased.erase(std::unique(creased.begin(), creased.end()), creased.end());
  std::vector<std::vector<std::uint32_t>> out(face_count);
  for (const auto& [f, g] : creased) {
    out[f].push_back(g);
    out[g].push_back(f);
  }
  return out;
}

// Per face, 1 when the sizing gives it a size or a curvature value of its own.
std::vector<std::uint8_t> own_sizes(const MeshSizing& sizing, std::size_t face_count) {
  std::vector<std::uint8_t> out(face_count, 0);
  for (const SizeList* list : {&sizing.face_sizes, &sizing.face_curvature})
    for (const auto& [face, value] : *list)
      if (face < face_count) out[face] = 1;
  return out;
}

}  // namespace

FaceGroups group_faces(const Plc& plc, const BrepModel& model, const SizeField& field, const MeshSizing& sizing) {
  const std::size_t face_count = model.faces.size();
  FaceGroups out;
  out.group.resize(face_count);
  for (std::size_t f = 0; f < face_count; ++f) out.group[f] = f;
  out.interior.assign(model.edges.size(), 0);
  // With periodic pairs nothing merges: every face stays its own group and no edge is interior.
  if (!sizing.periodic_pairs.empty()) return out;

  const std::vector<topology::FaceProbe> boxes = face_boxes(plc, model);
  const std::vector<std::vector<std::pair<std::uint32_t, double>>> neighbours = shared_lengths(model);
  const std::vector<std::uint8_t> own_size = own_sizes(sizing, face_count);

  const topology::FaceAcceptContext accept{boxes, &model, [&](std::uint32_t f) { return own_size[f] != 0; },
                                           [&](const Vec3& p) { return field.size_at(p); }};
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t f = 0; f < face_count; ++f)
    if (topology::accepts_face(f, accept)) candidates.push_back(f);
  // Equal diagonals keep ascending face order, which makes the result repeatable. strong_order is
  // a total order on doubles, as the sort requires.
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::strong_order(boxes[a].h, boxes[b].h) < 0;
  });

  // Starts from the identity groups. From here on `discrete` and `members` are meaningful at roots
  // only: a root's flag tells whether any face of its group is discrete.
  FaceUnion sets{out.group};
  std::vector<std::uint8_t> discrete(face_count);
  for (std::size_t f = 0; f < face_count; ++f)
    discrete[f] = model.face_surface(f).kind() == SurfaceKind::Discrete ? 1 : 0;
  // Without a discrete face nothing merges, and the creases need not be found.
  const std::vector<std::vector<std::uint32_t>> creases =
      std::find(discrete.begin(), discrete.end(), 1) != discrete.end() ? planar_creases(plc, model)
                                                                        : std::vector<std::vector<std::uint32_t>>(face_count);
  // The faces of each group, under its root.
  std::vector<std::vector<std::uint32_t>> members(face_count);
  for (std::uint32_t f = 0; f < face_count; ++f) members[f] = {f};
  // Whether a member of one group meets a member of the other at a planar crease.
  const auto creased = [&](std::uint64_t ra, std::uint64_t rb) {
    // Walks the smaller group; this works from either side because `creases` lists each pair under
    // both faces. Both arguments must be current roots.
    if (members[ra].size() > members[rb].size()) std::swap(ra, rb);
    for (std::uint32_t a : members[ra])
      for (std::uint32_t b : creases[a])
        if (sets.find(b) == rb) return true;
    return false;
  };
  for (std::uint32_t f : candidates) {
    const BrepFace& face = model.faces[f];
    std::optional<std::pair<std::uint32_t, double>> best;
    for (const auto& [g, length] : neighbours[f]) {
      const std::uint64_t rf = sets.find(f), rg = sets.find(g);
      const BrepFace& other = model.faces[g];
      // Regions and sheet must match at every merge, so they are uniform across a group, and a
      // face with its own size always stays alone. Two groups of planes never merge, since one
      // side must hold a discrete face. The crease test looks at whole groups, as a crease may lie
      // between members other than f and g.
      if (rf == rg || !(other.regions == face.regions) || other.sheet != face.sheet || other.facets.empty() ||
          !groupable_kind(model, g) || own_size[g] || !(discrete[rf] || discrete[rg]) || creased(rf, rg))
        continue;
      if (!best) {
        best = {g, length};
        continue;
      }
      const auto order = std::strong_order(length, best->second);
      // The longest shared length wins, and a tie goes to the lower face id: with 2.0 shared with
      // both face 9 and face 4, face 4 is taken.
      if (order > 0 || (order == 0 && g < best->first)) best = {g, length};
    }
    if (!best) continue;
    const std::uint64_t rf = sets.find(f), rg = sets.find(best->first);
    // The root with the larger box stays root, so a group is named after a face of largest
    // diagonal: 0.3 joining 1.2 hangs under the latter. On a tie the candidate's root stays.
    const std::uint64_t child = boxes[rf].h < boxes[rg].h ? rf : rg;
    const std::uint64_t root = child == rf ? rg : rf;
    sets.parent[child] = root;
    discrete[root] = discrete[root] | discrete[child];
    // Swapping first means the shorter list is the one appended, which limits copying over many
    // merges; the joined list must end up under `root`.
    if (members[root].size() < members[child].size()) std::swap(members[root], members[child]);
    members[root].insert(members[root].end(), members[child].begin(), members[child].end());
    std::vector<std::uint32_t>().swap(members[child]);
  }
  for (std::size_t f = 0; f < face_count; ++f) out.group[f] = sets.find(f);

  for (std::size_t e = 0; e < model.edges.size(); ++e) {
    const std::vector<std::uint32_t>& uses = model.edges[e].coedges;
    // An edge with a single use bounds the surface on one side and stays non-interior.
    if (uses.size() < 2) continue;
    bool merged = false, one_group = true;
    std::optional<std::uint64_t> first;
    for (std::uint32_t use : uses) {
      QUELLON_ASSERT(use < model.coedges.size() && model.coedges[use].face < face_count, "edge use beyond the B-rep");
      const std::uint32_t f = model.coedges[use].face;
      if (!first) first = out.group[f];
      merged = merged || out.group[f] != f;
      one_group = one_group && out.group[f] == *first;
    }
    // All uses must fall in one group, and at least one on a face that is not its root. With faces
    // 4 and 7 in group 7 their common edge gets 1; an edge used twice by an unmerged face 7 gets
    // 0, so its seam is kept.
    out.interior[e] = merged && one_group ? 1 : 0;
  }
  return out;
}

}  // namespace tessark::surface
