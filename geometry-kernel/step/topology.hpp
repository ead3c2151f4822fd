#pragma once
// The topology of a STEP file decoded into the decoder's StepBrep: solids with their
// shells, faces with their bounds, edges with their 3-D and parameter-space curves,
// and vertices. Every instance is decoded once; shared edges, vertices, faces, curves
// and surfaces are one record each.
#include <cstddef>
#include <cstdint>

#include "geometry-kernel/step/entities.hpp"
#include "geometry-kernel/step/exchange_file.hpp"

namespace tessark::step {

// Fills decoder.brep with every MANIFOLD_SOLID_BREP and BREP_WITH_VOIDS of the file in
// ascending id, each with its product name and its assembly placement: a solid placed
// several times in the assembly is listed once per placement, up to
// kMaxSolidPlacements copies in all. The first failure ends the decode; what was
// decoded until then stays in the decoder.
StepResult<void> decode_entities(StepDecoder& decoder);

// The vertex index of a VERTEX_POINT, decoded on first request.
StepResult<std::size_t> vertex_point(StepDecoder& decoder, std::uint32_t id);

// A parameter-space curve: a line, circle, ellipse or B-spline, TRIMMED_CURVE followed
// to its basis (the whole of it).
StepResult<StepCurve2> read_curve2(const Part21File& file, std::uint32_t id);

}  // namespace tessark::step
