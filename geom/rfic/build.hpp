#pragma once
// The complete electromagnetic model of a chip layout in its process stack: the drawn
// layers as prisms, the background slabs across the footprint, the passivation kept
// planar, removed or grown conformally over one metal, an air shell, a conductor model
// with material and mesh size per drawn layer, via ports, wall conditions and the
// outer boundary. Conductors and ports win where solids overlap.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "geom/layout_scene.hpp"
#include "geom/rfic/conductor_mesh.hpp"
#include "geom/rfic/mesh_sizing.hpp"
#include "geom/rfic/ports.hpp"
#include "geom/rfic/sheet_terminals.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::rfic {

// The mesh sizing of a build: a preset of the mesh policy by name, or given sizes.
struct MeshArg {
  struct Preset {
    std::string name;
  };
  std::variant<Preset, MeshSpec> value{Preset{"balanced"}};
};

// Lengths in metres, frequencies in hertz.
struct BuildOptions {
  std::optional<std::string> top_cell;
  std::vector<ViaPort> ports;
  double margin = 0.0;  // around the drawn conductors
  double air = 0.0;     // the air shell's thickness on every side
  std::optional<double> air_top;  // the topmost slab's thickness when it is air
  bool pec_floor = false;         // with "abc": the floor is a perfect conductor
  // Layer name to "pec", "sibc", "volume", "volume_iso" or "auto".
  std::map<std::string, std::string> conductor_model;
  std::optional<Band> band;  // (f_min, f_max)
  MeshArg mesh;
  std::string passivation = "planar";  // "planar", "conformal" or "none"
  double pass_t_side = 0.0;
  std::optional<double> pass_t_top;
  std::optional<std::string> conformal_over;
  std::string boundary = "abc";  // "abc" or "pml"
};

using NamedIds = std::pair<std::string, std::vector<ObjectId>>;

struct BuildResult {
  // Drawn layers bottom to top, each with its prisms in layout order, then the sheets of
  // its sublayers (a band's meshing).
  std::vector<NamedIds> conductors;
  std::vector<NamedIds> slabs;       // in the order built
  std::array<ObjectId, 6> air_shell{};  // top, bottom, −x, +x, −y, +y
  std::vector<ObjectId> ports;          // port sheets in creation order
  // What the layout left out (polygons on GDS layers the stack does not map, paths), a
  // removed passivation slab or a conformal one that lies flat, a stack far out of scale
  // with the layout, the conductor models' choice, then ports that reach past the
  // conductors they join. The caller says each as a warning too.
  std::vector<std::string> warnings;
  std::array<double, 4> footprint{};  // x0, y0, x1, y1
  double global_maxh = 0.0;
  // The drawn conductors (not the layers meshed as dielectrics), against which lumped
  // sheets placed on the model later are checked.
  LayoutConductors drawn;
};

// The background slab i is a passivation: a dielectric that is not air.
bool is_passivation_slab(const Stack& stack, std::size_t slab);
// The metal layer with the highest top (the first of equal tops); none without metal.
std::optional<PdkLayer> topmost_metal(const std::vector<PdkLayer>& layers);
// A stack material as a builder's material: conductors and lossless er-1 materials
// without conductivity (the latter as air), semiconductors with their conductivity.
NativeMaterialSpec native_material_of(const StackMaterial& material);

// The conductor model of every drawn layer, in order, with the warnings of the choice.
struct ConductorModels {
  std::vector<std::string> models;
  std::vector<std::string> warnings;
};
ConductorModels choose_conductor_models(const std::vector<PdkLayer>& drawn, const BuildOptions& options);

// Builds the model of the layout at `gds_path` into the scene and sets the geometry's
// overall size. Walls, port faces and the absorbing boundary are read off the kernel
// model of the finished solids, built here. Failures are texts; the scene is then
// left half-built and is to be discarded.
Result<BuildResult> build_rfic_model(LayoutScene& scene, const std::string& gds_path, const Stack& stack,
                                     const BuildOptions& options);

}  // namespace quellon::rfic
