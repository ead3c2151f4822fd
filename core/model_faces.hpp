#pragma once
// The model's records read against the mesh, as the checks of both solvers name them:
// a tag's group, the material of every tetrahedron and its values, the records' names,
// and the texts of points and measured values.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/index.hpp"
#include "core/mesh.hpp"
#include "core/model.hpp"

namespace quellon::model_faces {

// The tag's group, empty when the map has none.
std::span<const Index> group_of(const TagMap& groups, Tag tag);

// A measured length or value to nine significant digits, so that 0.02 reads 0.02.
std::string measured(double x);
// "(x, y, z) m" of a point in metres, each measured.
std::string point_text(const std::array<double, 3>& p);
// The centroid of a triangle in metres (the mesh's length scale applied).
std::array<double, 3> centroid(const TetMesh& mesh, Index tri);

// The material of every tetrahedron (none: vacuum), later records overwriting earlier
// ones.
std::vector<const MaterialSpec*> tet_materials(const TetMesh& mesh, const Model& model);
// er and ur of a material (the mean of a diagonal; 1 for vacuum).
double er_of(const MaterialSpec* m);
double ur_of(const MaterialSpec* m);
bool dispersive(const MaterialSpec* m);
// Within 1e-6 of each other, relative to the larger.
bool same_value(double a, double b);
// "er {} and ur {} (volume tag {})", or "... (no material: vacuum)".
std::string material_text(const MaterialSpec* m);

// Whether a face record is a driven port, numbered in the S-matrix.
bool is_driven_port(const FaceSpec& spec);
// "{kind} on tag {tag}", with " (port {n})" for a driven port: one per face record,
// then "PEC on tag {tag}" per conductor tag.
std::vector<std::string> record_names(const Model& model);

}  // namespace quellon::model_faces
