#pragma once
// Features below the kernel's resolution (1e-6 of the model's extent, the diagonal of
// the box of its points): a region thinner than that, or a face that bends with a
// radius below it (a hole or a wire far smaller than the model), cannot be meshed as
// drawn. They are refused before anything is sized or meshed, by the mesh and the
// preview alike.
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::mesher {

// The first region (ascending) whose thickness (twice its volume over its area) lies
// below the resolution, else the face of the smallest constant radius (a cylinder,
// sphere, torus tube or swept tube) below it, as a refusal that names it (`labels`:
// entry r names region r), its size, the resolution and the model's extent; none when
// every feature is above it.
std::optional<quellon::Error> below_resolution(const Plc& plc, std::span<const std::string> labels = {});

}  // namespace tessark::mesher
