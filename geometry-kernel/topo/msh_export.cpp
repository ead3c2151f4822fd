/*
 * Turns tetrahedra, boundary triangles, feature segments and tagged points into MSH 4.1 text, sent
 * through a string buffer to the writer. Points first get an owning entity; elements and nodes are
 * then filed into blocks keyed by (dimension, tag), and bounding boxes and physical numbers are
 * derived from those blocks. The sections are printed only after all blocks are settled, because
 * their headers carry totals. The maps are ordered, so entities come out by dimension and then
 * tag. A point without an owner is left out, and so are the elements that use it.
 */
#include "geometry-kernel/topo/msh_export.hpp"

#include <fmt/format.h>

#include <iterator>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <set>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/index.hpp"

namespace tessark::msh_export {
namespace {

using quellon::internal_error;

// Elements of one entity, all of one type, with their nodes laid end to end. count() divides by
// nodes_per_element, so that must be set before it is called; add_element does so with the first
// element.
struct ElementBlock {
  std::uint32_t type = 0;
  std::uint32_t nodes_per_element = 0;
  std::vector<std::uint64_t> nodes;  // nodes_per_element per element
  std::size_t count() const { return nodes.size() / nodes_per_element; }
};

// Starts inverted, so the first point added sets both corners. A box without points would hold the
// extreme values, so one is created only when a point is about to be added.
struct Box {
  std::array<double, 3> lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::max()};
  std::array<double, 3> hi{std::numeric_limits<double>::lowest(),
                           std::numeric_limits<double>::lowest(),
                           std::numeric_limits<double>::lowest()};
  void add(const std::array<double, 3>& p) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
};

void check_point(std::uint64_t i, std::size_t n, const char* what) {
  if (i >= n) internal_error(fmt::format("MSH export: {} names point {} of {}", what, i, n));
}

// Appends the real in the file's positional shortest form.
void put(std::string& s, double x) { quellon::text::append_plain(s, x); }

// Appends an unsigned integer in decimal (the per-node and per-element hot path).
void put_uint(std::string& s, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

// Example: surface tag 5 with face tag 7, held as index 4 by a face group numbered 12, gives {7,
// 12}.
std::vector<std::uint32_t> entity_physicals(const EntityKey& key,
                                            const std::map<std::uint32_t, std::uint32_t>& surface_tags,
                                            const RegionMap& regions,
                                            std::span<const FaceGroupRecord> face_groups) {
  std::vector<std::uint32_t> out;
  auto [dim, tag] = key;
  if (dim == 2) {
    auto it = surface_tags.find(tag);
    if (it != surface_tags.end()) out.push_back(it->second);
  } else if (dim == 3) {
    auto it = regions.find(tag);
    // A volume outside the region map falls back to its own tag, so each volume has at least one
    // number and its tetrahedra survive the later removal of ungrouped elements.
    out.push_back(it != regions.end() ? it->second.number : tag);
  }
  for (const FaceGroupRecord& g : face_groups) {
    // Entity tags are 1-based while the group lists 0-based surface indices, hence the minus one.
    if (g.dim == dim && std::find(g.surfaces.begin(), g.surfaces.end(), tag - 1) != g.surfaces.end())
      out.push_back(g.number);
  }
  return out;
}

quellon::Status write_msh41(std::span<const std::array<double, 3>> points,
                            std::span<const PointTag> point_tags, std::span<const KeptTet> tets,
                            std::span<const BoundaryTri> triangles,
                            std::span<const FeatureSeg> features,
                            std::span<const FaceGroupRecord> face_groups, const RegionMap& regions,
                            quellon::FileWriter& out) {
  // All indices are checked up front because the passes below index `owner` and `points` with them
  // directly.
  const std::size_t n = points.size();
  for (const auto& t : tets)
    for (auto c : t.corners) check_point(c, n, "a tetrahedron");
  for (const auto& t : triangles)
    for (auto c : t.corners) check_point(c, n, "a triangle");
  for (const auto& f : features)
    for (auto c : f.points) check_point(c, n, "a segment");
  if (point_tags.size() > n) internal_error("MSH export: more point tags than points");

  // Owners: the volume a point lies in, else the surface of its triangles.
  std::vector<std::optional<EntityKey>> owner(n);
  // A point shared by several regions goes to the region of the last tetrahedron that lists it.
  for (const auto& t : tets)
    for (auto c : t.corners) owner[c] = EntityKey{3, t.region};
  // Surfaces own points only in a mesh without tetrahedra. Otherwise a point touched by triangles
  // alone stays unowned, and those triangles are skipped below.
  if (tets.empty()) {
    for (const auto& t : triangles)
      if (t.surface != NONE)
        for (auto c : t.corners) owner[c] = EntityKey{2, t.surface + 1};
  }
  auto used = [&](std::uint64_t i) { return owner[i].has_value(); };

  std::map<EntityKey, ElementBlock> elements;
  // The first element under a key fixes the block's type and node count; later ones must match.
  // This holds because each dimension is given a single element type.
  auto add_element = [&](EntityKey key, std::uint32_t type, std::initializer_list<std::uint64_t> nodes) {
    auto& b = elements[key];
    if (b.nodes_per_element == 0) {
      b.type = type;
      b.nodes_per_element = static_cast<std::uint32_t>(nodes.size());
    }
    b.nodes.insert(b.nodes.end(), nodes);
  };
  for (std::size_t i = 0; i < point_tags.size(); ++i)
    if (used(i) && point_tags[i].kind == PointTagKind::Vertex && point_tags[i].id != NONE)
      add_element({0, point_tags[i].id + 1}, 15, {i});
  for (const auto& f : features)
    if (f.curve != NONE && used(f.points[0]) && used(f.points[1]))
      add_element({1, f.curve + 1}, 1, {f.points[0], f.points[1]});
  std::map<std::uint32_t, std::uint32_t> surface_tags;
  for (const auto& t : triangles) {
    if (t.surface == NONE) continue;
    // The last triangle with a nonzero face tag decides the tag of the whole surface, even if that
    // triangle itself is not exported.
    if (t.face_tag != 0) surface_tags[t.surface + 1] = t.face_tag;
    if (used(t.corners[0]) && used(t.corners[1]) && used(t.corners[2]))
      add_element({2, t.surface + 1}, 2, {t.corners[0], t.corners[1], t.corners[2]});
  }
  // The last two corners are swapped, which reverses the orientation: corners {10, 11, 12, 13} are
  // stored as 10, 11, 13, 12.
  for (const auto& t : tets)
    add_element({3, t.region}, 4, {t.corners[0], t.corners[1], t.corners[3], t.corners[2]});

  std::map<EntityKey, std::vector<std::uint64_t>> node_blocks;
  for (std::size_t i = 0; i < n; ++i) {
    if (!used(i)) continue;
    EntityKey key = *owner[i];
    // A tagged point moves from its owner to the vertex, curve or surface it lies on, so each used
    // point lands in exactly one block. The kind's numeric value serves as the entity dimension,
    // so the enum values must stay in step with it.
    if (i < point_tags.size() && point_tags[i].kind != PointTagKind::Interior &&
        point_tags[i].id != NONE)
      key = {static_cast<std::uint8_t>(point_tags[i].kind), point_tags[i].id + 1};
    node_blocks[key].push_back(i);
  }

  std::map<EntityKey, Box> boxes;
  for (const auto& [key, ids] : node_blocks)
    for (auto i : ids) boxes[key].add(points[i]);
  // Nodes on a surface's border may be filed under its curves, so node blocks alone could give too
  // small a box. This pass also covers entities that have elements but no nodes of their own.
  for (const auto& [key, b] : elements)
    for (auto i : b.nodes) boxes[key].add(points[i]);
  // `boxes` holds exactly the union of node-block and element-block keys, in order.

  std::map<EntityKey, std::vector<std::uint32_t>> physicals;
  std::set<EntityKey> groups;
  // The set merges entities sharing a number within one dimension. Each boxed entity gets a
  // `physicals` entry, possibly empty, which the lookups below rely on.
  for (const auto& [key, box] : boxes) {
    auto p = entity_physicals(key, surface_tags, regions, face_groups);
    for (auto num : p) groups.insert({key.first, num});
    physicals[key] = std::move(p);
  }
  // As gmsh saves a model with physical groups: only the elements of entities in a
  // group, so that a reader giving every element block its group (meshio) finds one.
  // The entities and nodes stay.
  if (!groups.empty()) std::erase_if(elements, [&](const auto& block) { return physicals[block.first].empty(); });

  // Face groups are searched first, then regions for volumes. A number with no record gets a
  // made-up name: volume group 7 becomes region_7, surface group 9 becomes tag_9.
  auto group_name = [&](const EntityKey& g) -> std::string {
    for (const auto& r : face_groups)
      if (r.dim == g.first && r.number == g.second) return r.name;
    if (g.first == 3) {
      for (const auto& [tag, rg] : regions)
        if (rg.number == g.second) return rg.name;
      return fmt::format("region_{}", g.second);
    }
    return fmt::format("tag_{}", g.second);
  };

  std::string s;
  s.reserve(quellon::FileWriter::kBufferSize);
  auto emit = [&]() -> quellon::Status {
    auto st = out.write(s);
    s.clear();
    return st;
  };
// A macro rather than a lambda, so that a failed write can return from write_msh41 itself. It is
// used after whole records, so the buffer may run somewhat past the threshold.
#define MSH_EMIT_IF_FULL() \
  if (s.size() >= 4096) QUELLON_TRY_STATUS(emit())

  s += "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n";
  fmt::format_to(std::back_inserter(s), "$PhysicalNames\n{}\n", groups.size());
  for (const auto& g : groups) {
    fmt::format_to(std::back_inserter(s), "{} {} \"{}\"\n", g.first, g.second, group_name(g));
    MSH_EMIT_IF_FULL();
  }
  s += "$EndPhysicalNames\n";

  std::size_t per_dim[4] = {0, 0, 0, 0};
  for (const auto& [key, box] : boxes) ++per_dim[std::min<std::size_t>(key.first, 3)];
  fmt::format_to(std::back_inserter(s), "$Entities\n{} {} {} {}\n", per_dim[0], per_dim[1], per_dim[2], per_dim[3]);
  // Map order lists all points first, then curves, surfaces and volumes, matching the order of the
  // four counts above.
  for (const auto& [key, box] : boxes) {
    fmt::format_to(std::back_inserter(s), "{} ", key.second);
    for (int k = 0; k < 3; ++k) {
      put(s, box.lo[k]);
      s += ' ';
    }
    // A dimension 0 entity is written as one position, the others as both box corners.
    if (key.first != 0) {
      for (int k = 0; k < 3; ++k) {
        put(s, box.hi[k]);
        s += ' ';
      }
    }
    const auto& p = physicals[key];
    fmt::format_to(std::back_inserter(s), "{}", p.size());
    for (auto num : p) fmt::format_to(std::back_inserter(s), " {}", num);
    // The closing 0 says that no bounding entities are listed; points have no such field.
    s += key.first != 0 ? " 0\n" : "\n";
    MSH_EMIT_IF_FULL();
  }
  s += "$EndEntities\n";

  std::size_t node_count = 0;
  // Node tags are point index plus one and keep the gaps of skipped points. With only points 1, 2
  // and 4 used, the tags are 2, 3 and 5: count 3, smallest 2, largest 5.
  std::uint64_t min_tag = std::numeric_limits<std::uint64_t>::max(), max_tag = 0;
  for (const auto& [key, ids] : node_blocks) {
    node_count += ids.size();
    for (auto i : ids) {
      min_tag = std::min<std::uint64_t>(min_tag, i + 1);
      max_tag = std::max<std::uint64_t>(max_tag, i + 1);
    }
  }
  // An empty mesh has no smallest tag; write 0 rather than the sentinel.
  if (node_count == 0) min_tag = 0;
  fmt::format_to(std::back_inserter(s), "$Nodes\n{} {} {} {}\n", node_blocks.size(), node_count, min_tag, max_tag);
  for (const auto& [key, ids] : node_blocks) {
    fmt::format_to(std::back_inserter(s), "{} {} 0 {}\n", key.first, key.second, ids.size());
    for (auto i : ids) {
      put_uint(s, i + 1);
      s += '\n';
      MSH_EMIT_IF_FULL();
    }
    // Coordinates must follow the same order as the tags just written, since a reader pairs them
    // by position.
    for (auto i : ids) {
      put(s, points[i][0]);
      s += ' ';
      put(s, points[i][1]);
      s += ' ';
      put(s, points[i][2]);
      s += '\n';
      MSH_EMIT_IF_FULL();
    }
  }
  s += "$EndNodes\n";

  std::size_t element_count = 0;
  // Counted after ungrouped blocks were removed, so the totals match what is printed.
  for (const auto& [key, b] : elements) element_count += b.count();
  fmt::format_to(std::back_inserter(s), "$Elements\n{} {} 1 {}\n", elements.size(), element_count, element_count);
  // Runs on across blocks, which makes the last tag equal the element count given in the header.
  std::uint64_t tag = 1;
  for (const auto& [key, b] : elements) {
    fmt::format_to(std::back_inserter(s), "{} {} {} {}\n", key.first, key.second, b.type, b.count());
    for (std::size_t e = 0; e < b.count(); ++e) {
      put_uint(s, tag++);
      for (std::uint32_t k = 0; k < b.nodes_per_element; ++k) {
        s += ' ';
        // The plus one matches the node tags above. For triangles, element 2 reads entries 6 to 8
        // of the flat list.
        put_uint(s, b.nodes[e * b.nodes_per_element + k] + 1);
      }
      s += '\n';
      MSH_EMIT_IF_FULL();
    }
  }
  s += "$EndElements\n";
#undef MSH_EMIT_IF_FULL
  // Sends what is left below the flush threshold; for a small mesh that is the entire file.
  return emit();
}

}  // namespace tessark::msh_export
