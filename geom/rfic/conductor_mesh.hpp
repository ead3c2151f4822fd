#pragma once
// How a layout build meshes its drawn conductors: the conductor model by thickness in
// skin depths, and where a band asks to resolve the skin depth, sublayers across the
// thickness and finer side faces, never finer over the whole area: the current of a
// metal a few skin depths thick crowds to its faces and edges, and a plate meshed at its
// skin depth in every direction took a hundred times the elements of the model.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geom/geometry.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::rfic {

// (f_min, f_max) in hertz.
using Band = std::pair<double, double>;

// "auto" meshes a conductor as a volume when it is at most this many skin depths thick
// at f_min, else gives it a surface impedance. Thinner, the field passes through the
// metal and its current spreads over the thickness, where the field puts it; a surface
// impedance on each wall, half the metal behind each, carries it only where the field
// meets both faces alike (a ground plate under a line read 27 % more loss and 56 % more
// inductance).
inline constexpr double kVolumeSkinDepthsMax = 4.0;
// A conductor at least this many skin depths thick at f_max carries its current at the
// faces, within the skin depth: the band asks to resolve it there. A thinner one carries
// it across its thickness at every frequency of the band, and one element across does.
inline constexpr double kVolumeSkinDepthsMin = 1.5;
// Without a band "auto" chooses as for a band from this frequency (Hz).
inline constexpr double kNoBandFrequency = 1e9;

// The skin depth 1/√(π f μ0 σ).
double skin_depth(double frequency, double sigma);

// How one drawn conductor is meshed.
struct ConductorMesh {
  double size = 0.0;          // over its area: its objects' own size
  std::size_t sublayers = 1;  // across its thickness, each no thicker than the skin depth at f_max
  std::optional<double> edge; // on its side faces
  // Each prism no coarser than this many of its widths (twice its area over its
  // perimeter): a strip narrower than `size` holds its edge charge in one element.
  std::optional<double> widths;
};

// The meshing of `layer` under `model` at the conductors' size `h`: with a band and a
// thickness of at least kVolumeSkinDepthsMin skin depths at f_max, a volume conductor
// ("volume_iso") gets sublayers no thicker than a third of it and than that skin depth
// (its area no coarser than 30 sublayer thicknesses, the mesher's bound for flat
// elements), and its side faces, as those of a surface impedance ("sibc"), a size of
// twice its thickness, a little finer within a factor two of the model switch: there
// the two models meet and must agree. Other layers and models: `h` alone.
ConductorMesh conductor_mesh(const PdkLayer& layer, std::string_view model, double h,
                             const std::optional<Band>& band);

// Puts `mesh` on the prisms `ids` of a layer from `z_bottom` up by `thickness`: their
// own size, a size on their side faces and, for sublayers, sheets of the prisms' outlines
// inside them at the sublayer heights, sized alike and named `name`. Returns the sheets.
std::vector<ObjectId> place_conductor_mesh(Geometry& geometry, std::span<const ObjectId> ids, const std::string& name,
                                           double z_bottom, double thickness, const ConductorMesh& mesh);

// About how many elements `mesh` puts in and around a layer drawn over `area` (m²) with
// outlines `perimeter` (m) long and `thickness` thick, beyond what one layer of elements
// at its size would: a flat layer of prisms split in three per sublayer and, along the
// outlines, the elements graded from the side faces' size.
double extra_elements(const ConductorMesh& mesh, double area, double perimeter, double thickness);

}  // namespace quellon::rfic
