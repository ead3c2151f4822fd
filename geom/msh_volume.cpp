#include "geom/msh_volume.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::msh {
namespace {

using tessark::BoundaryTri;
using tessark::NONE;
using tessark::PointSite;
using tessark::PointSiteKind;
using Vec3 = std::array<double, 3>;
using Tri = std::array<std::uint64_t, 3>;

using tessark::vec3::cross;
using tessark::vec3::dot;
using tessark::vec3::sub;

Tri sorted(Tri t) {
  std::sort(t.begin(), t.end());
  return t;
}

// An entity tag to its 0-based index; tag 0 names no entity.
std::uint32_t entity_index(std::uint32_t tag) { return tag == 0 ? NONE : tag - 1; }

// Every tetrahedron face, filed under its sorted corners. Faces of one key are
// contiguous and in arrival order (tetrahedron, then local corner). Faces are bucketed
// by their smallest corner (a counting sort, linear) and each small bucket is sorted
// by the rest of the key and the arrival slot.
struct FaceTable {
  struct Face {
    Tri key;
    std::uint64_t slot;  // tet * 4 + local corner opposite the face
    std::uint64_t tet() const { return slot >> 2; }
    bool operator<(const Face& o) const { return key != o.key ? key < o.key : slot < o.slot; }
  };
  std::vector<Face> faces;
  std::vector<std::uint64_t> bucket_start;  // by smallest corner; size points + 1
  const tessark::VolumeMesh* mesh = nullptr;

  static constexpr int kOthers[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};

  Tri key_of(std::uint64_t slot) const {
    const auto& c = mesh->tets[slot >> 2];
    int k = static_cast<int>(slot & 3);
    return sorted({c[kOthers[k][0]], c[kOthers[k][1]], c[kOthers[k][2]]});
  }

  void build(const tessark::VolumeMesh& m) {
    mesh = &m;
    const std::size_t nf = m.tets.size() * 4;
    quellon::pool::ensure_started();
    std::vector<Face> by_slot(nf);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nf, 16384),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t slot = r.begin(); slot != r.end(); ++slot)
                          by_slot[slot] = Face{key_of(slot), slot};
                      });
    bucket_start.assign(m.points.size() + 1, 0);
    for (const Face& f : by_slot) ++bucket_start[f.key[0] + 1];
    for (std::size_t v = 0; v < m.points.size(); ++v) bucket_start[v + 1] += bucket_start[v];
    std::vector<std::uint64_t> fill(bucket_start.begin(), bucket_start.end() - 1);
    faces.resize(nf);
    for (const Face& f : by_slot) faces[fill[f.key[0]]++] = f;
    by_slot = {};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m.points.size(), 2048),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t v = r.begin(); v != r.end(); ++v)
                          std::sort(faces.begin() + bucket_start[v], faces.begin() + bucket_start[v + 1]);
                      });
  }

  // The corners of a face ordered so that its normal points out of its tetrahedron.
  Tri oriented(const Face& f) const {
    const auto& c = mesh->tets[f.tet()];
    int k = static_cast<int>(f.slot & 3);
    Tri o{c[kOthers[k][0]], c[kOthers[k][1]], c[kOthers[k][2]]};
    const Vec3& pa = mesh->points[o[0]];
    Vec3 n = cross(sub(mesh->points[o[1]], pa), sub(mesh->points[o[2]], pa));
    if (dot(n, sub(mesh->points[c[k]], pa)) > 0) std::swap(o[1], o[2]);
    return o;
  }

  // The run of faces filed under `key`.
  std::pair<const Face*, const Face*> find(const Tri& key) const {
    const Face* b = faces.data() + bucket_start[key[0]];
    const Face* e = faces.data() + bucket_start[key[0] + 1];
    const Face* lo = std::lower_bound(b, e, key, [](const Face& f, const Tri& k) { return f.key < k; });
    const Face* hi = lo;
    while (hi != e && hi->key == key) ++hi;
    return {lo, hi};
  }
};

bool same_cycle(const Tri& t, const Tri& f) {
  return t == f || t == Tri{f[1], f[2], f[0]} || t == Tri{f[2], f[0], f[1]};
}

// (front, back) of a triangle: a tetrahedron whose outward face matches the
// triangle's orientation lies behind it.
std::pair<std::uint32_t, std::uint32_t> triangle_regions(const FaceTable& table,
                                                         const std::vector<std::uint32_t>& regions,
                                                         const Tri& tri) {
  std::uint32_t front = 0, back = 0;
  auto [b, e] = table.find(sorted(tri));
  for (auto* f = b; f != e; ++f) {
    if (same_cycle(tri, table.oriented(*f))) back = regions[f->tet()];
    else front = regions[f->tet()];
  }
  return {front, back};
}

}  // namespace

Result<tessark::VolumeMesh, std::string> build_volume_mesh(MshFile file) {
  tessark::VolumeMesh out;

  // Points in ascending tag order; a repeated tag would make elements ambiguous.
  std::vector<std::size_t> order(file.nodes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return file.nodes[a].tag < file.nodes[b].tag; });
  absl::flat_hash_map<std::uint64_t, std::uint64_t> index_of;
  index_of.reserve(file.nodes.size());
  out.points.reserve(file.nodes.size());
  out.point_sites.reserve(file.nodes.size());
  for (std::size_t i : order) {
    const MshNode& n = file.nodes[i];
    if (!index_of.emplace(n.tag, out.points.size()).second)
      return fail(fmt::format("node tag {} appears more than once in $Nodes", n.tag));
    out.points.push_back(n.position);
    PointSite site;
    if (n.entity_dim <= 2 && n.entity_tag != 0) {
      site.kind = static_cast<PointSiteKind>(n.entity_dim);
      site.index = n.entity_tag - 1;
    }
    out.point_sites.push_back(site);
  }
  file.nodes.clear();
  file.nodes.shrink_to_fit();

  struct FileTri {
    Tri corners;
    std::uint32_t entity;
  };
  std::vector<FileTri> file_tris;
  for (const MshElement& e : file.elements) {
    std::array<std::uint64_t, 4> idx{};
    for (std::size_t k = 0; k < e.node_tags.size() && k < 4; ++k) {
      auto it = index_of.find(e.node_tags[k]);
      if (it == index_of.end())
        return fail(fmt::format("element node {} is not in $Nodes", e.node_tags[k]));
      idx[k] = it->second;
    }
    switch (e.element_type) {
      case kElementTet: {
        if (e.entity_tag == 0) return fail(std::string("a tet outside every volume entity"));
        // A corner named twice has no faces to number; the solver mesh cannot take it.
        for (int a = 0; a < 4; ++a)
          for (int b = a + 1; b < 4; ++b)
            if (idx[a] == idx[b])
              return fail(fmt::format("a tet names node {} twice", e.node_tags[a]));
        const Vec3& p0 = out.points[idx[0]];
        double vol6 = dot(sub(out.points[idx[1]], p0),
                          cross(sub(out.points[idx[2]], p0), sub(out.points[idx[3]], p0)));
        if (vol6 > 0) std::swap(idx[2], idx[3]);
        out.tets.push_back(idx);
        out.tet_regions.push_back(e.entity_tag);
        break;
      }
      case kElementTriangle: file_tris.push_back({{idx[0], idx[1], idx[2]}, e.entity_tag}); break;
      case kElementLine: {
        tessark::FeatureSeg seg;
        seg.points = {idx[0], idx[1]};
        seg.curve = entity_index(e.entity_tag);
        out.features.push_back(seg);
        break;
      }
      default: break;
    }
  }
  file.elements.clear();
  file.elements.shrink_to_fit();
  if (out.tets.empty()) return fail(std::string("the file has no tets"));

  FaceTable table;
  table.build(out);

  // The file's triangles, duplicates included.
  std::vector<Tri> listed;
  listed.reserve(file_tris.size());
  for (const FileTri& ft : file_tris) {
    BoundaryTri b;
    b.corners = ft.corners;
    auto ent = file.entities.find({2, ft.entity});
    b.face_tag = ent != file.entities.end() && !ent->second.empty() ? ent->second.front() : 0;
    b.surface = entity_index(ft.entity);
    std::tie(b.front, b.back) = triangle_regions(table, out.tet_regions, ft.corners);
    out.boundary.push_back(b);
    listed.push_back(sorted(ft.corners));
  }
  std::sort(listed.begin(), listed.end());

  // Faces the file does not list: the outer hull and interfaces between regions.
  std::vector<Tri> derived;
  for (std::size_t i = 0; i < table.faces.size();) {
    std::size_t j = i + 1;
    while (j < table.faces.size() && table.faces[j].key == table.faces[i].key) ++j;
    const auto& first = table.faces[i];
    bool qualifies =
        j - i == 1 || out.tet_regions[first.tet()] != out.tet_regions[table.faces[i + 1].tet()];
    if (qualifies && !std::binary_search(listed.begin(), listed.end(), first.key))
      derived.push_back(table.oriented(first));
    i = j;
  }
  std::sort(derived.begin(), derived.end());
  for (const Tri& t : derived) {
    BoundaryTri b;
    b.corners = t;
    b.face_tag = 0;
    b.surface = NONE;
    std::tie(b.front, b.back) = triangle_regions(table, out.tet_regions, t);
    out.boundary.push_back(b);
  }

  out.carriers.push_back(tessark::Carrier{tessark::CarrierKind::Facets});
  out.face_list.push_back(NONE);

  // Volume regions in ascending tag order, named by their entity's first physical name.
  std::vector<std::uint32_t> region_tags = out.tet_regions;
  std::sort(region_tags.begin(), region_tags.end());
  region_tags.erase(std::unique(region_tags.begin(), region_tags.end()), region_tags.end());
  for (std::uint32_t tag : region_tags) {
    tessark::VolumeRegion r;
    r.tag = tag;
    auto ent = file.entities.find({3, tag});
    if (ent != file.entities.end() && !ent->second.empty()) {
      auto name = file.physical_names.find({3, ent->second.front()});
      if (name != file.physical_names.end()) r.name = name->second;
    }
    out.volume_regions.push_back(std::move(r));
  }

  // Groups of curves and surfaces, keyed by (dimension, physical tag).
  std::map<DimTag, std::vector<std::uint32_t>> groups;
  for (const auto& [key, phys] : file.entities) {
    auto [dim, tag] = key;
    if (dim == 1) {
      for (std::uint32_t p : phys) {
        auto& g = groups[{1, p}];
        if (tag != 0) g.push_back(tag - 1);
      }
    } else if (dim == 2 && !phys.empty()) {
      auto name = file.physical_names.find({2, phys.front()});
      if (name != file.physical_names.end()) out.face_names[phys.front()] = name->second;
      for (std::size_t k = 1; k < phys.size(); ++k) {
        auto& g = groups[{2, phys[k]}];
        if (tag != 0) g.push_back(tag - 1);
      }
    }
  }
  for (auto& [key, members] : groups) {
    tessark::MeshGroup g;
    auto name = file.physical_names.find(key);
    g.name = name != file.physical_names.end() ? name->second
                                               : fmt::format("group_{}_{}", key.first, key.second);
    g.members = std::move(members);
    (key.first == 2 ? out.face_groups : out.edge_groups).push_back(std::move(g));
  }

  out.quality = tessark::quality::report(out);
  return out;
}

}  // namespace quellon::msh
