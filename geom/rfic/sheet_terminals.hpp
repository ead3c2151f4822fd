#pragma once
// The terminals of a lumped sheet placed on a layout: the two edges its current crosses
// are to lie on the faces of the drawn conductors it joins. An edge off them by less
// than the model's resolution is the drawing's rounding and goes onto the face; farther
// off, no current crosses the gap and the element is an open circuit, which is said.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geom/geom_object.hpp"
#include "geom/sheet_outline.hpp"

namespace quellon::rfic {

// One drawn conductor layer: its polygons' outer rings, between two heights.
struct DrawnConductor {
  std::string layer;
  double z_bottom = 0.0;
  double z_top = 0.0;
  std::vector<Ring2> rings;
};

// The drawn conductors of a layout as built, and the gap up to which a sheet's edge is
// taken to lie on one (the kernel's resolution of the model, or half the layout's grid).
struct LayoutConductors {
  std::vector<DrawnConductor> conductors;
  double snap = 0.0;
};

// A sheet's terminal edges checked: the plate with them moved onto the conductors they
// miss by at most `snap` (none when nothing moved), and a text per edge farther off.
struct TerminalCheck {
  std::optional<tessark::Sheet::Plate> snapped;
  std::vector<std::string> warnings;
};

// The terminal edges of `plate` are those across `direction` (the current's): at its
// corner and at the far end of the side along the current. `what` names the sheet in
// the texts ("add_lumped_element: sheet 12"). A direction along neither side of the plate,
// or a layout without conductors, checks nothing.
TerminalCheck check_terminals(const LayoutConductors& layout, const tessark::Sheet::Plate& plate,
                              const Vec3& direction, std::string_view what);

}  // namespace quellon::rfic
