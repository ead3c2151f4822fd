#pragma once
// The built-in stacks of two public process design kits: SkyWater 130 nm (a layer table
// over the standard two-slab background) and IHP SG13G2 (an embedded stackup XML).
// Every call builds a fresh stack.
#include <string_view>

#include "common/result.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::rfic {

// The SG13G2 stackup document.
extern const std::string_view SG13G2_STACKUP;

// "SKY130": 13 layers from poly to met5, a 300 µm substrate (er 11.9, 10 S/m) and one
// oxide (er 4.2) spanning the layers.
Stack sky130_preset();
// "SG13G2": 20 layers, 5 slabs and 23 materials read from SG13G2_STACKUP.
Stack sg13g2_preset();

// A preset by kit name, lower-cased with dashes and underscores removed: sky130 or
// skywater130, sg13g2 or ihpsg13g2. ErrorKind::Value 'unknown PDK "x"; available:
// sky130, sg13g2' otherwise.
Result<Stack> preset_by_name(std::string_view kit);

}  // namespace quellon::rfic
