#pragma once
// Hand-made B-reps for the face grouping and face job tests, built without the kernel's
// recovery: a sheet of triangles labelled by face becomes faces (one surface each),
// edges along the lines where labels change or the sheet ends (broken where the label
// set changes, where more than two such lines meet, and where the sheet's border turns),
// co-edges and loops; and the samples the surface driver would hand the face jobs: the
// B-rep vertices, then each edge's polyline points and points at most `spacing` apart,
// with their keys, edge lists and segment map.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/tet/surface/face_refine.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

namespace tessark::testing {

// A face's surface, region pair and sheet; a discrete surface without a mesh gets the
// face's own triangles.
struct SheetFaceSpec {
  Surface surface{Surface::Discrete{}};
  RegionPair regions{1, 0};
  std::uint32_t sheet = 0;
};

struct LabelledSheet {
  Plc plc;
  BrepModel model;
};

inline LabelledSheet labelled_sheet(std::vector<Vec3> points, const std::vector<PlcTriangle>& triangles,
                                    const std::vector<std::uint32_t>& labels, const std::vector<SheetFaceSpec>& faces) {
  LabelledSheet out;
  Plc& plc = out.plc;
  BrepModel& m = out.model;
  plc.vertices = std::move(points);
  m.faces.resize(faces.size());
  for (std::uint32_t f = 0; f < faces.size(); ++f) {
    m.surfaces.push_back(faces[f].surface);
    m.faces[f].surface = f;
    m.faces[f].regions = faces[f].regions;
    m.faces[f].sheet = faces[f].sheet;
  }
  // Undirected triangle edges with the triangles on them.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> sides;
  for (std::uint32_t t = 0; t < triangles.size(); ++t) {
    const std::uint32_t f = labels[t];
    plc.triangles.push_back(triangles[t]);
    plc.triangle_regions.push_back(faces[f].regions);
    plc.triangle_faces.push_back(f);
    plc.triangle_sheets.push_back(faces[f].sheet);
    m.faces[f].facets.push_back(t);
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = triangles[t][k], b = triangles[t][(k + 1) % 3];
      sides[{std::min(a, b), std::max(a, b)}].push_back(t);
    }
  }
  for (std::uint32_t f = 0; f < faces.size(); ++f)
    if (auto* discrete = std::get_if<Surface::Discrete>(&m.surfaces[f].value); discrete && !discrete->surface) {
      std::vector<std::array<std::uint32_t, 3>> own;
      for (std::uint32_t t : m.faces[f].facets) own.push_back(triangles[t]);
      discrete->surface = std::make_shared<const DiscreteSurface>(plc.vertices, std::move(own));
    }
  // Segments where the label changes or the sheet ends, with their label sets.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<std::uint32_t>> segments;
  for (const auto& [key, ts] : sides) {
    std::set<std::uint32_t> set;
    for (std::uint32_t t : ts) set.insert(labels[t]);
    if (ts.size() == 1 || set.size() > 1) segments[key] = set;
  }
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> at_point;
  for (const auto& [key, set] : segments) {
    at_point[key.first].push_back(key);
    at_point[key.second].push_back(key);
  }
  const auto is_vertex = [&](std::uint32_t p) {
    const auto& s = at_point.at(p);
    if (s.size() != 2) return true;
    if (segments.at(s[0]) != segments.at(s[1])) return true;
    if (sides.at(s[0]).size() != 1) return false;
    // A border segment pair: a corner where the border turns by more than 30 degrees.
    const std::uint32_t a = s[0].first == p ? s[0].second : s[0].first;
    const std::uint32_t b = s[1].first == p ? s[1].second : s[1].first;
    const Vec3 u = vec3::sub(plc.vertices[p], plc.vertices[a]), w = vec3::sub(plc.vertices[b], plc.vertices[p]);
    return vec3::dot(u, w) < std::cos(M_PI / 6) * vec3::norm(u) * vec3::norm(w);
  };
  std::map<std::uint32_t, std::uint32_t> vertex_of;
  const auto add_vertex = [&](std::uint32_t p) {
    const auto [it, fresh] = vertex_of.try_emplace(p, static_cast<std::uint32_t>(m.vertices.size()));
    if (fresh) {
      BrepVertex v;
      v.point = plc.vertices[p];
      for (std::uint32_t t = 0; t < triangles.size(); ++t)
        if (std::find(triangles[t].begin(), triangles[t].end(), p) != triangles[t].end()) v.faces.push_back(labels[t]);
      std::sort(v.faces.begin(), v.faces.end());
      v.faces.erase(std::unique(v.faces.begin(), v.faces.end()), v.faces.end());
      m.vertices.push_back(v);
    }
    return it->second;
  };
  std::set<std::pair<std::uint32_t, std::uint32_t>> walked;
  const auto walk = [&](std::uint32_t start, std::pair<std::uint32_t, std::uint32_t> seg) {
    BrepEdge e;
    std::vector<std::uint32_t> chain{start};
    std::uint32_t p = start;
    for (;;) {
      walked.insert(seg);
      p = seg.first == p ? seg.second : seg.first;
      chain.push_back(p);
      if (vertex_of.count(p) || is_vertex(p)) break;
      const auto& s = at_point.at(p);
      seg = s[0] == seg ? s[1] : s[0];
    }
    for (std::uint32_t q : chain) e.points.push_back(plc.vertices[q]);
    e.start = add_vertex(start);
    e.end = add_vertex(p);
    const std::uint32_t id = static_cast<std::uint32_t>(m.edges.size());
    const std::pair<std::uint32_t, std::uint32_t> first{std::min(chain[0], chain[1]), std::max(chain[0], chain[1])};
    for (std::uint32_t f : segments.at(first)) {
      // Forward when the face's triangle on the first segment runs from chain[0] to chain[1].
      bool forward = false;
      for (std::uint32_t t : sides.at(first))
        if (labels[t] == f)
          for (int k = 0; k < 3; ++k)
            forward = forward || (triangles[t][k] == chain[0] && triangles[t][(k + 1) % 3] == chain[1]);
      e.coedges.push_back(static_cast<std::uint32_t>(m.coedges.size()));
      m.coedges.push_back({id, f, static_cast<std::uint8_t>(forward ? 1 : 0)});
    }
    m.edges.push_back(std::move(e));
  };
  for (const auto& [p, s] : at_point)
    if (is_vertex(p)) {
      add_vertex(p);
      for (const auto& seg : s)
        if (!walked.count(seg)) walk(p, seg);
    }
  for (const auto& [key, set] : segments)  // closed lines without a vertex
    if (!walked.count(key)) {
      add_vertex(key.first);
      walk(key.first, key);
    }
  // Loops: each face's co-edges chained end to start.
  for (std::uint32_t f = 0; f < m.faces.size(); ++f) {
    std::vector<std::uint32_t> left;
    for (std::uint32_t c = 0; c < m.coedges.size(); ++c)
      if (m.coedges[c].face == f) left.push_back(c);
    const auto ends = [&](std::uint32_t c) {
      const BrepEdge& e = m.edges[m.coedges[c].edge];
      return m.coedges[c].forward ? std::pair{e.start, e.end} : std::pair{e.end, e.start};
    };
    while (!left.empty()) {
      std::vector<std::uint32_t> loop{left.front()};
      left.erase(left.begin());
      const std::uint32_t s = ends(loop[0]).first;
      std::uint32_t e = ends(loop[0]).second;
      while (e != s) {
        const auto next = std::find_if(left.begin(), left.end(), [&](std::uint32_t c) { return ends(c).first == e; });
        QUELLON_ASSERT(next != left.end(), "a face loop that does not close");
        loop.push_back(*next);
        e = ends(*next).second;
        left.erase(next);
      }
      m.faces[f].loops.push_back(std::move(loop));
    }
  }
  return out;
}

// A sheet of unit squares in the plane z = 0 drawn as text: row r of `rows` (top row
// first) holds the squares [c, c + 1] × [−r − 1, −r]; a letter is the face of its square
// (face id = the letter's position in `letters`), any other character no square. Each
// square is two triangles facing +z. `lift`, when given, raises each point to z = lift(x, y).
inline LabelledSheet square_sheet(const std::vector<std::string>& rows, const std::string& letters,
                                  const std::vector<SheetFaceSpec>& faces,
                                  const std::function<double(double, double)>& lift = {}) {
  std::map<std::pair<int, int>, std::uint32_t> point_of;
  std::vector<Vec3> points;
  const auto point = [&](int x, int y) {
    const auto [it, fresh] = point_of.try_emplace({x, y}, static_cast<std::uint32_t>(points.size()));
    if (fresh) points.push_back({double(x), double(y), lift ? lift(x, y) : 0.0});
    return it->second;
  };
  std::vector<PlcTriangle> triangles;
  std::vector<std::uint32_t> labels;
  for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    for (int c = 0; c < static_cast<int>(rows[r].size()); ++c) {
      const std::size_t f = letters.find(rows[r][c]);
      if (f == std::string::npos) continue;
      const std::uint32_t a = point(c, -r - 1), b = point(c + 1, -r - 1), d = point(c + 1, -r), e = point(c, -r);
      triangles.push_back({a, b, d});
      triangles.push_back({a, d, e});
      labels.insert(labels.end(), 2, static_cast<std::uint32_t>(f));
    }
  return labelled_sheet(std::move(points), triangles, labels, faces);
}

// The driver's samples of a B-rep: vertices first, then per edge its polyline points
// and, between them, points at most `spacing` apart (keys by arc length), with the
// per-edge lists, the segment map and per face its uses and vertices.
struct SheetSamples {
  std::vector<Vec3> points;
  std::vector<VertexKey> keys;
  std::vector<std::vector<std::uint32_t>> edge_samples;
  SegmentMap segments;
  std::vector<std::vector<std::uint32_t>> face_uses;
  std::vector<std::vector<std::uint32_t>> face_vertices;

  SheetSamples(const BrepModel& m, double spacing) {
    for (std::uint32_t v = 0; v < m.vertices.size(); ++v) {
      points.push_back(m.vertices[v].point);
      keys.push_back({VertexKey::Vertex{v}});
    }
    for (std::uint32_t e = 0; e < m.edges.size(); ++e) {
      const BrepEdge& edge = m.edges[e];
      std::vector<std::uint32_t> list{edge.start};
      std::vector<double> at{0.0};
      double t = 0.0;
      for (std::size_t i = 1; i < edge.points.size(); ++i) {
        const Vec3 &p = edge.points[i - 1], &q = edge.points[i];
        const double length = vec3::norm(vec3::sub(q, p));
        const int pieces = std::max(1, static_cast<int>(std::ceil(length / spacing)));
        for (int k = 1; k <= pieces; ++k) {
          if (i + 1 == edge.points.size() && k == pieces) break;
          const double u = double(k) / pieces;
          list.push_back(static_cast<std::uint32_t>(points.size()));
          at.push_back(t + u * length);
          points.push_back(vec3::add(p, vec3::scale(vec3::sub(q, p), u)));
          keys.push_back({VertexKey::EdgeSample{e, t + u * length}});
        }
        t += length;
      }
      list.push_back(edge.end);
      at.push_back(t);
      for (std::size_t j = 0; j + 1 < list.size(); ++j)
        segments[{std::min(list[j], list[j + 1]), std::max(list[j], list[j + 1])}] = {e, 0.5 * (at[j] + at[j + 1])};
      edge_samples.push_back(std::move(list));
    }
    face_uses.resize(m.faces.size());
    face_vertices.resize(m.faces.size());
    for (std::uint32_t c = 0; c < m.coedges.size(); ++c) face_uses[m.coedges[c].face].push_back(c);
    for (std::uint32_t v = 0; v < m.vertices.size(); ++v)
      for (std::uint32_t f : m.vertices[v].faces) face_vertices[f].push_back(v);
  }
};

}  // namespace tessark::testing
