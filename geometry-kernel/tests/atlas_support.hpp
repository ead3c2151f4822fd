#pragma once
// Faces for the atlas tests: hand-made faces of a few facets, the boundary samples of a
// recovered B-rep face taken at its edge polylines, constant size fields, and an
// overlap test of projected triangles that shares nothing with the atlas's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/surface/atlas/records.hpp"

namespace tessark::testing {

// The size field of the constant size h.
inline SizeField constant_size(double h) {
  return SizeField({SizeNode{h, NONE}}, {-1e6, -1e6, -1e6}, {1e6, 1e6, 1e6}, 0.0);
}

// The plane z = 0 facing +z.
inline Surface plane_surface() {
  return Surface{Surface::Plane{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
}

// One face of the given triangles (regions (1, 0), so corner order gives the side)
// with no edges, on `surface`.
struct HandFace {
  Plc plc;
  BrepModel model;

  HandFace(std::vector<Vec3> points, const std::vector<PlcTriangle>& triangles, Surface surface = plane_surface()) {
    plc.vertices = std::move(points);
    BrepFace face;
    face.regions = {1, 0};
    for (std::uint32_t t = 0; t < triangles.size(); ++t) {
      plc.triangles.push_back(triangles[t]);
      plc.triangle_regions.push_back({1, 0});
      plc.triangle_faces.push_back(0);
      plc.triangle_sheets.push_back(0);
      face.facets.push_back(t);
    }
    model.faces.push_back(face);
    model.surfaces.push_back(std::move(surface));
  }
};

// The boundary of a recovered face sampled at its edges' polyline points: one sample
// per distinct position of any edge, each edge's samples in polyline order, the face's
// loops walked along their co-edges, and its other co-edges as inner paths.
struct FaceSamples {
  std::vector<Vec3> samples;
  std::vector<std::vector<std::uint32_t>> edge_sample_lists;
  std::vector<std::vector<std::uint32_t>> loops;
  std::vector<std::vector<std::uint32_t>> inner_paths;
  std::vector<std::uint32_t> inner_path_edges;

  FaceSamples(const BrepModel& model, std::size_t face) {
    std::map<Vec3, std::uint32_t> id;
    for (const BrepEdge& e : model.edges) {
      std::vector<std::uint32_t> list;
      for (const Vec3& p : e.points) {
        const auto [it, fresh] = id.try_emplace(p, static_cast<std::uint32_t>(samples.size()));
        if (fresh) samples.push_back(p);
        list.push_back(it->second);
      }
      edge_sample_lists.push_back(std::move(list));
    }
    std::vector<bool> in_loop(model.coedges.size(), false);
    for (const auto& loop : model.faces[face].loops) {
      std::vector<std::uint32_t> walked;
      for (std::uint32_t c : loop) {
        in_loop[c] = true;
        std::vector<std::uint32_t> run = edge_sample_lists[model.coedges[c].edge];
        if (!model.coedges[c].forward) std::reverse(run.begin(), run.end());
        walked.insert(walked.end(), run.begin(), run.end() - 1);
      }
      loops.push_back(std::move(walked));
    }
    for (std::uint32_t c = 0; c < model.coedges.size(); ++c)
      if (model.coedges[c].face == face && !in_loop[c]) {
        inner_paths.push_back(edge_sample_lists[model.coedges[c].edge]);
        inner_path_edges.push_back(model.coedges[c].edge);
      }
  }
};

// The input of face `face` with these samples and the size field.
inline atlas::AtlasInput atlas_input(const Plc& plc, const BrepModel& model, std::size_t face, const FaceSamples& s,
                                     const SizeField& field) {
  return atlas::AtlasInput{plc, model, face, s.samples, s.loops, s.inner_paths, s.inner_path_edges,
                           s.edge_sample_lists, {}, {}, atlas::FaceSize{&field}};
}

// Whether the interiors of two 2-D triangles overlap by more than a relative 1e-9:
// both are shrunk about their centroids, then tested for any common point by exact
// orientations (an edge crossing or touching an edge, or a corner inside).
inline bool interiors_overlap(const std::array<std::array<double, 2>, 3>& s,
                              const std::array<std::array<double, 2>, 3>& t) {
  using P = std::array<double, 2>;
  auto shrunk = [](const std::array<P, 3>& x) {
    const P c{(x[0][0] + x[1][0] + x[2][0]) / 3, (x[0][1] + x[1][1] + x[2][1]) / 3};
    std::array<P, 3> y;
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 2; ++a) y[k][a] = c[a] + (x[k][a] - c[a]) * (1 - 1e-9);
    return y;
  };
  const auto a = shrunk(s), b = shrunk(t);
  auto orient = [](const P& p, const P& q, const P& r) {
    const double o = adaptive::orient2d(p.data(), q.data(), r.data());
    return (o > 0) - (o < 0);
  };
  auto on_segment = [&](const P& p, const P& q, const P& r) {
    return std::min(p[0], q[0]) <= r[0] && r[0] <= std::max(p[0], q[0]) && std::min(p[1], q[1]) <= r[1] &&
           r[1] <= std::max(p[1], q[1]);
  };
  auto segments_meet = [&](const P& p, const P& q, const P& r, const P& u) {
    const int o1 = orient(p, q, r), o2 = orient(p, q, u), o3 = orient(r, u, p), o4 = orient(r, u, q);
    if (o1 * o2 < 0 && o3 * o4 < 0) return true;
    return (o1 == 0 && on_segment(p, q, r)) || (o2 == 0 && on_segment(p, q, u)) || (o3 == 0 && on_segment(r, u, p)) ||
           (o4 == 0 && on_segment(r, u, q));
  };
  auto inside = [&](const std::array<P, 3>& x, const P& p) {
    const int o0 = orient(x[0], x[1], p), o1 = orient(x[1], x[2], p), o2 = orient(x[2], x[0], p);
    return (o0 >= 0 && o1 >= 0 && o2 >= 0) || (o0 <= 0 && o1 <= 0 && o2 <= 0);
  };
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (segments_meet(a[i], a[(i + 1) % 3], b[j], b[(j + 1) % 3])) return true;
  return inside(a, b[0]) || inside(b, a[0]);
}

}  // namespace tessark::testing
