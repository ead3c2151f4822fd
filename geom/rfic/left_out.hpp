#pragma once
// What a layout's paths would have drawn on the stack's layers: paths are not
// imported, and a spiral drawn as a path must not vanish without a word.
#include <string>
#include <vector>

#include "geom/rfic/gds_layout.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::rfic {

// One warning per GDS layer and datatype that carries paths and that a layer of
// `layers` takes (the first on it, as polygons go): "GDS: 2 paths on layer M1 (8/0)
// left out; paths are not imported, draw them as boundaries". Paths on layers outside
// the stack would be left out as their polygons are, without a word.
std::vector<std::string> left_out_path_warnings(const GdsLayout& layout, const std::vector<PdkLayer>& layers);

}  // namespace quellon::rfic
