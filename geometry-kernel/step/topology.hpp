#pragma once
// The topology of a STEP file decoded into the decoder's StepBrep: solids with their
// shells, faces with their bounds, edges with their 3-D and parameter-space curves,
// and vertices. Every instance is decoded once; shared edges, vertices, faces, curves
// and surfaces are one record each.
#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/step/entities.hpp"
#include "geometry-kernel/step/exchange_file.hpp"
#include "geometry-kernel/step/product_structure.hpp"

namespace tessark::step {

// The ids of the file's solids (MANIFOLD_SOLID_BREP and BREP_WITH_VOIDS), ascending.
std::vector<std::uint32_t> solid_ids(const Part21File& file);

// Each closed shell read so far → the solid it bounds: a shell bounds one solid.
using ShellOwners = absl::flat_hash_map<std::uint32_t, std::uint32_t>;

// Fills decoder.brep with the solids `ids` in that order, each with its product name,
// its unit's scale and its assembly placement: a solid placed several times in the
// assembly is listed once per placement, up to kMaxSolidPlacements copies in all.
// Angles are read in decoder.angle_unit. The first failure ends the decode; what was
// decoded until then stays in the decoder.
StepResult<void> decode_solids(StepDecoder& decoder, ProductStructure& structure, std::span<const std::uint32_t> ids,
                               ShellOwners& shell_owner);

// decode_solids of every solid of the file, with the file's units and product
// structure: one model, whatever units its parts are drawn in.
StepResult<void> decode_entities(StepDecoder& decoder);

// The vertex index of a VERTEX_POINT, decoded on first request.
StepResult<std::size_t> vertex_point(StepDecoder& decoder, std::uint32_t id);

// A parameter-space curve: a line, circle, ellipse or B-spline, TRIMMED_CURVE followed
// to its basis (the whole of it).
StepResult<StepCurve2> read_curve2(const Part21File& file, std::uint32_t id);

}  // namespace tessark::step
