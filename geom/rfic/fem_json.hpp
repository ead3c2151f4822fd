#pragma once
// The scene of a coilsmith FEM JSON document: substrate, oxide and air boxes over the
// drawing's footprint, one prism per conductor region, a vertical tab sheet per port
// down to the conductor below or to a ground patch, and the conductor, port and
// absorbing-boundary conditions. Document lengths are micrometres, the geometry's metres.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "geom/face_key.hpp"
#include "geom/layout_scene.hpp"
#include "geom/rfic/build.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::rfic {

struct FemJsonOptions {
  std::string via_mode = "merged";  // "merged" or "cells", checked by the caller
  double footprint_margin = 0.0;    // a fraction of the drawing's extent, on each side
  double air_height_um = 0.0;
  double conductor_maxh_um = 0.0;
  double port_maxh_um = 0.0;
  double port_tab_um = 0.0;
  std::optional<double> port_inset_um;  // toward the footprint centre; half a tab when absent
  double port_z0 = 50.0;                // ohms
};

// One port as resolved before its tab is made (metres).
struct PortSite {
  std::string name;
  double x = 0.0;  // the point after the inset
  double y = 0.0;
  double z_port = 0.0;  // bottom of the port's layer
  double z_low = 0.0;   // where the tab ends below
  bool ground = false;  // no conductor below: the tab ends on a ground patch
};

struct FemJsonBuild {
  std::vector<NamedIds> conductors;  // grouped by layer, groups in first-appearance order
  std::vector<std::pair<std::string, ObjectId>> ports;  // name and tab sheet, in port order
  std::vector<ObjectId> ground_patches;
  ObjectId substrate = 0;
  ObjectId oxide = 0;
  ObjectId air = 0;
  double maxh = 0.0;  // the geometry's global size (m)
  // Ports whose tabs miss their conductors, partly or wholly (said as UserWarnings).
  std::vector<std::string> warnings;
};

// Builds the document's scene; `stack`, when given, supplies the slab materials in place
// of the document's. Failures are texts; what was placed before one stays in the scene.
Result<FemJsonBuild> build_fem_json_scene(LayoutScene& scene, const nlohmann::json& doc, const Stack* stack,
                                          const FemJsonOptions& options);

// The indices in [start, end), ascending, of the ground sites.
std::vector<std::size_t> ungrounded_port_indices(std::span<const PortSite> sites, std::size_t start,
                                                 std::size_t end);

// Micrometres to metres: each coordinate times 1e-6 (the rounded product, not x / 1e6).
std::vector<Point2> um_points_to_m(std::span<const Point2> points);

// The key at each position, in position order. A position past the list is an
// internal error.
std::vector<FaceKey> keys_at(std::vector<std::size_t> positions, std::span<const FaceKey> keys);

// The site names at `indices`, in index order, borrowed from `sites`. An index past
// the list is an internal error.
std::vector<std::string_view> port_names_at(std::span<const std::size_t> indices, std::span<const PortSite> sites);

}  // namespace quellon::rfic
