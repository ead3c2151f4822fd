#pragma once
// The numbers of primitive solids and sheets, checked when they are added: a negative
// size or radius, a zero axis or a length beyond the kernel's range would otherwise
// pass until the model is built and come back from the kernel with its own texts.
// Each message names the argument as the Python call spells it.
#include "common/result.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::geometry {

// ValueError for the first bad value of the record, in the order of the Python call's
// arguments. Kinds no Python call makes with free numbers pass.
Status check_primitive(const tessark::PrimitiveSpec& spec);
// The same for the plate and disc sheets.
Status check_sheet(const tessark::Sheet& sheet);

}  // namespace quellon::geometry
