#pragma once
// The surface stage's face grouping on a block's model: faces far smaller than the
// mesh size (planar or discrete) merge with neighbours into composite faces that are
// meshed as one, and two tests it and the face jobs share: which faces may merge, and
// which co-edges of a face group a job keeps. All only read their inputs.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"

namespace tessark::topology {

// The driver's record of a face: a length h to compare with the mesh size at `point`.
struct FaceProbe {
  double h = 0.0;
  Vec3 point{};
};

struct FaceAcceptContext {
  std::span<const FaceProbe> probes;  // per face of the model
  const BrepModel* model = nullptr;
  std::function<bool(std::uint32_t face)> excluded;
  std::function<double(const Vec3& p)> size;  // the mesh size at p
};

// True for a face with facets, carried by a plane or a discrete surface, not excluded,
// whose h lies strictly below the size at its point (false for NaN on either side).
bool accepts_face(std::uint32_t face, const FaceAcceptContext& context);

struct MemberContext {
  std::span<const std::uint64_t> faces;     // the faces of the job
  std::span<const std::uint32_t> coedges;   // co-edges left out
  std::span<const std::uint8_t> edge_flags;  // per B-rep edge, 1 = flagged
  const BrepModel* model = nullptr;
};

// True for co-edge `coedge` (of face `face`) when the face is listed, the co-edge is
// not, and its edge is unflagged.
bool is_member(std::uint32_t coedge, std::uint64_t face, const MemberContext& context);

}  // namespace tessark::topology

namespace tessark::surface {

// The groups of a block's faces: per face the root of its group (a face left alone is
// its own root), and per B-rep edge 1 when it lies inside one group, else 0.
struct FaceGroups {
  std::vector<std::uint64_t> group;
  std::vector<std::uint8_t> interior;
};

// Merges small faces: a planar or discrete face with facets, no size of its own (face
// sizes or face curvature) and a box diagonal strictly below the size at the box centre
// is a candidate. Candidates, smallest diagonal first (IEEE total order, ties by id),
// each join the neighbour with which they share the longest edge length (ties: the
// smaller id) among those of another group with the same regions and sheet, facets, a
// planar or discrete surface and no own size, where a discrete face already takes part
// on one side, and where no face of one group meets a face of the other at a crease (more
// than 30 degrees between the facets across a side) with a planar face on either side.
// Of two roots the one with the larger diagonal stays root. An edge is
// interior when it has two uses or more, all in one group, one of them not a root.
// With periodic pairs in the sizing every face stays alone.
FaceGroups group_faces(const Plc& plc, const BrepModel& model, const SizeField& field, const MeshSizing& sizing);

}  // namespace tessark::surface
