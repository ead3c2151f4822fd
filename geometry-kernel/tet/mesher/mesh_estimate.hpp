#pragma once
// What a mesh of a model at a sizing will hold, from the largest sizes its regions and
// faces allow, and the refusal of a mesh that would not fit what the process may still
// take (MemAvailable, a cgroup limit, ulimit -v) or that the thin rule would make too
// large to finish in bounded time: made before the size field, the surfaces and the
// volume are built, so that a size far too fine for the model fails at once instead of
// filling memory or running for minutes. Thin regions and thin parts count at the
// sizes the thin rule gives them; a refusal they cause names them and the size at which
// the mesh would fit, when there is one at which their elements keep a usable shape.
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/memory_budget.hpp"
#include "common/result.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/sizing/layers.hpp"

namespace tessark::mesher {

// Per region of volume V whose sizes are at most h: at least 6 V / h^3 tetrahedra
// (measured: 6.3 on boxes and slabs, 6.3 to 6.4 on cylinders, 6.8 to 7.5 on spheres, from
// 6e3 to 3.7e6 tetrahedra); per face triangle of area A whose sizes are at most h (the
// larger of its two sides'): at least 2 A / h^2 surface triangles.
inline constexpr double TETS_PER_CUBE = 6.0;
inline constexpr double TRIANGLES_PER_SQUARE = 2.0;
// Thin regions and parts count as they are meshed: their least counts by the rules
// above lie 2 to 3 times below, so far that a film that cannot fit would pass and run
// for minutes. A layer one element across is prisms of two face triangles, each split
// into three tetrahedra; the layer beside a thin face of area A, where the size grows
// from h0 to h1 at the grading g, holds GRADED_TETS / (2 g) A (1 / h0^2 - 1 / h1^2)
// tetrahedra (measured: 10.8 and 11.4 beside films of 1e-4 and 3e-4 between blocks,
// where a uniform mesh holds 6.3 per cube of its size).
inline constexpr double THIN_TETS_PER_TRIANGLE = 1.5;
inline constexpr double GRADED_TETS = 10.0;
// What an element of the least count takes at the pipeline's peak, surface stage and
// solver mesh included: a mesh holds up to 1.1 times its least count (a sphere), each
// tetrahedron 410 to 420 bytes resident (peaks of 430 to 470 bytes per least
// tetrahedron on boxes, cylinders and spheres of 1e5 to 1.9e6 tetrahedra, 456 bytes of
// address space per tetrahedron on a box of 3.7e6), so that the estimate holds such
// peaks from above; a mesh of some 5e4 carries a few megabytes of work buffers more.
inline constexpr double BYTES_PER_TET = 500.0;
inline constexpr double BYTES_PER_TRIANGLE = 200.0;
// The most tetrahedra the thin rule makes of layers one element across on its own.
// Every one of them is flat (about 2 degrees) and the finish stage tries to repair each
// in up to eight passes: some 0.2 to 0.3 ms of processor time apiece, 30 to 50 times what
// a shaped tetrahedron takes (a 4.3 mm square of a 0.36 um metal: 9.5e5 of them, 300 s).
// Past it the thin regions are refused up front, so that a mesh the thin rule sizes ends
// within about half a minute; a caller who gives cells_across sizes them itself.
inline constexpr double THIN_LAYER_TETS = 1e5;
// The coarsest size, in thicknesses of a thin region, that a refusal suggests: up to it
// the elements across the layer keep angles above a degree (1.2 at 50 thicknesses, 2.4
// to 2.7 at 30), past it they go flatter (0.6 at 100, 0.2 at 250), too flat to solve
// on, and those thinner than the kernel's resolution are refused after meshing.
inline constexpr double FLATTEST_THICKNESSES = 50.0;
// The most tetrahedra the curvature rule makes on its own about tightly bent faces (the
// graded layers beside them): a wire of radius 1e-3 along 1 in a box takes 2.8e5
// tetrahedra, 4 s of processor time, one of 1.5e-4 1.8e6 (41 s; its preview 14 s), one
// of 3e-5 8.8e6 (past 60 s). Past it the mesh and the preview are refused up front, so
// that what the curvature rule sizes ends within about half a minute.
inline constexpr double BENT_TETS = 1e6;

struct LeastCounts {
  double tetrahedra = 0.0;
  double triangles = 0.0;
  // Of the tetrahedra, those in thin regions and thin parts one element across.
  double layers = 0.0;
  // Of the counts, those where faces bend more tightly than their sizes allow and the
  // mesh follows them at the curvature rule's size, with the least bend radius of those
  // faces and a region beside it.
  double bent = 0.0;
  double bent_triangles = 0.0;
  double tightest = std::numeric_limits<double>::infinity();
  std::uint32_t tightest_region = 0;
  // Of the layers, those of curved layers outside thin regions, whose faces their chords'
  // sag sizes (sizing::LAYER_SAG), with the spot of the smallest such size.
  double curved = 0.0;
  sizing::LayerSpot finest{};
};

// What the thin rule did to a sizing: its thin regions (sizing::thin_regions of the
// sizing before the rule capped them) and the thin parts it sizes.
struct ThinSizing {
  std::span<const sizing::ThinRegion> regions;
  std::span<const sizing::ThinPart> parts;
  // Per triangle of the complex (or none): the curved layer it bounds.
  std::span<const sizing::LayerSpot> layers{};
};

// The largest size the sizing allows in region `region` (0: outside every region):
// its own size when the sizing has one, the global size (maxh, else an eighth of the
// model's extent) and the refinement cap, whichever is least.
double largest_size(const MeshSizing& sizing, double hmax, std::uint32_t region);

// The least counts of `sizing` (as apply_cells_across completes it), thin regions and
// parts at their typical counts: the faces of a thin region and the triangles of thin
// parts at their thin sizes, a thin region or part one element across, and the regions
// beside a thin region with the layer in which its size grows back to theirs. The faces
// of curved layers count at their layers' sizes, the layers one element across.
LeastCounts least_counts(const Plc& plc, const MeshSizing& sizing, const ThinSizing& thin = {});

// Why the thin parts of a mesh keep the sizes of their regions.
enum class PartsLeft { Kept, ForMemory, ForLayers };

// The thin parts the mesh of a sizing keeps, and why the others were left.
struct FittedParts {
  std::vector<sizing::ThinPart> parts;
  PartsLeft left = PartsLeft::Kept;
};

// The thin parts that the mesh of `sizing` (completed) keeps: all of them when its counts
// with them fit in memory and their layers within THIN_LAYER_TETS, none when only those
// without them do. Otherwise the mesh is refused: with an Error of kind Memory and the
// text of memory::check ("mesh (at least {} tetrahedra and {} surface triangles; the
// model spans {} × {} × {} m): estimated peak ... exceeds the ... this process can
// reach (...); ...") when it does not fit in memory, else with an Error of kind Runtime
// ("cannot mesh: ...") for layers past THIN_LAYER_TETS. Either text, when thin regions
// cause it, names them (`labels`: entry r names region r) and the size at which the mesh
// fits, no coarser than FLATTEST_THICKNESSES, or says that there is none; when curved
// layers (`layers`, per triangle of the complex) cause it, it names the one of the
// smallest size and the cells_across under which the mesh takes their layers all the
// same, when the mesh fits in memory there; else it ends with "use a larger maxh, fewer
// cells_across or a smaller target_elements, or raise the limit". With cells_across
// above 0 only the memory bounds the layers.
quellon::Result<FittedParts> fit_mesh(const Plc& plc, const MeshSizing& sizing,
                                      std::span<const sizing::ThinRegion> regions, std::vector<sizing::ThinPart> parts,
                                      std::span<const std::string> labels, const quellon::memory::Headroom& headroom,
                                      std::span<const sizing::LayerSpot> layers = {});
quellon::Result<FittedParts> fit_mesh(const Plc& plc, const MeshSizing& sizing,
                                      std::span<const sizing::ThinRegion> regions, std::vector<sizing::ThinPart> parts,
                                      std::span<const std::string> labels = {},
                                      std::span<const sizing::LayerSpot> layers = {});

// fit_mesh's refusal for tightly bent faces alone, for a call that meshes only the
// surfaces at `sizing` (the preview); none when their layers stay within BENT_TETS.
std::optional<quellon::Error> bent_beyond_bound(const Plc& plc, const MeshSizing& sizing,
                                                std::span<const std::string> labels = {});

// fit_mesh's thin parts where the mesh fits in memory; its memory refusal thrown as
// memory::OutOfMemory. A refusal for the layers alone is left to the mesh call, which
// makes it before meshing: a sizing scaled for a target count meshes all the same.
std::vector<sizing::ThinPart> fit_in_memory(const Plc& plc, const MeshSizing& sizing,
                                            std::span<const sizing::ThinRegion> regions,
                                            std::vector<sizing::ThinPart> parts,
                                            std::span<const std::string> labels = {},
                                            std::span<const sizing::LayerSpot> layers = {});
std::vector<sizing::ThinPart> fit_in_memory(const Plc& plc, const MeshSizing& sizing,
                                            std::span<const sizing::ThinRegion> regions,
                                            std::vector<sizing::ThinPart> parts, std::span<const std::string> labels,
                                            const quellon::memory::Headroom& headroom,
                                            std::span<const sizing::LayerSpot> layers = {});

// fit_in_memory without thin regions or parts.
void refuse_beyond_memory(const Plc& plc, const MeshSizing& sizing);

}  // namespace tessark::mesher
