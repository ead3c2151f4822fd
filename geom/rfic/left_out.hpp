#pragma once
// What a layout draws that a build leaves out: paths, which are not imported, and
// polygons on GDS layers and datatypes that no stack layer maps. A spiral drawn as a
// path, or half a strip on a pin datatype, must not vanish without a word.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geom/rfic/gds_layout.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::rfic {

// One warning per GDS layer and datatype that carries paths and that a layer of
// `layers` takes (the first on it, as polygons go): "GDS: 2 paths on layer M1 (8/0)
// left out; paths are not imported, draw them as boundaries".
std::vector<std::string> left_out_path_warnings(const GdsLayout& layout, const std::vector<PdkLayer>& layers);

// One warning per GDS layer and datatype, in ascending order, whose polygons (and
// paths) no layer of `layers` takes and that is no port marker (`markers`, GDS layers
// of any datatype): "GDS: 1 polygon on 134/2 left out; no stack layer is drawn on it
// (on GDS layer 134: TopMetal2 134/0)".
std::vector<std::string> unmapped_layer_warnings(const GdsLayout& layout, const std::vector<PdkLayer>& layers,
                                                 std::span<const std::int32_t> markers);

}  // namespace quellon::rfic
