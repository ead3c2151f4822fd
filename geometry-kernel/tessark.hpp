#pragma once
// tessark, the geometry kernel and mesher: its entry header and table of contents.
// Callers outside geometry-kernel/ include only this file.
//
//   exact/  exact geometry on doubles: signs, exact scalars (expansions and GMP
//           dyadic numbers), intervals and determinants, the adaptive predicates,
//           exact points (point), the filtered predicates (predicates), the exact
//           point order (order) and the kernel log (log)
//   csg/    the stages of triangle-mesh booleans: triangles and their projections
//           (tri), planar facets (facet), the exact triangle-triangle intersection
//           (tri_tri), the box tree of candidate pairs (box_tree), the cut records
//           (cut), the pair pre-test, cut recording and parallel re-triangulation
//           (arrange, facet_error), the constrained re-triangulation (triangulate) on
//           its point store (point_store) and adjacency mesh (tri_mesh), a 2-D box grid
//           (box_grid) and the exact point pool (pool) with its key (point_key)
//   topo/   the reference tetrahedron's conventions (convention), the topology of a
//           tetrahedral mesh (tet, csr), the faces of a tetrahedral mesh by their
//           corners (face_table), the triangle lookup, large index tables and the
//           MSH 4.1 export
//   tet/    the mesher's volume mesh record, element shape measures and the mesh
//           quality report, the volume mesher's exact orientation and in-sphere
//           decisions (predicates); volume/: the tetrahedron store (tets), Morton order
//           and point tree (points), the incremental Delaunay tetrahedralisation of a
//           region (delaunay), the region check against a kept tetrahedralisation
//           (region), the log a per-region call hands back (region_log), the
//           constrained tetrahedralisation of a region (cdt) with its exact tests
//           (cdt_tests), its advancing front (cdt_front), its apex search and new
//           points (cdt_apex) and its take-back and star refill of a stuck pocket
//           (cdt_refill), and the Delaunay refinement of a region with its sliver
//           treatment (refine) and its queue by circumradius ratio (ratio_queue);
//           curve/: the edge curves by arc length: the interface, the frame, the
//           arc-length table, the sample polyline with its near-duplicate-free builder
//           and the length lookups (curve), the
//           arcs, ellipses, splines, intersection curves and fixed-bend wrapper (kinds)
//           and the resampling of an edge at the size field (resample), the
//           discretised shape the finish stage snaps to with its six operations
//           (edge_snap) and its construction from a block's B-rep (discretise),
//           the nearest parameter refined from samples (split_sample);
//           sizing/, the size field: chord-deviation rules and the per-face and
//           per-edge rule record (rule), the size octree and its point query (field),
//           the rules of a model's faces and edges (face_rules), the size of one
//           complex triangle (facet_size), feature lines and their bend (features),
//           the region of a point by ray parity (region_at) and the construction of
//           the field over a model (tree);
//           surface/: the meshing input of a face in chart coordinates (face_input) on
//           repeatable hash tables (stable_hash), the uniform hash grids of the chart
//           plane and of space (point_grid) with the nearest value by shells of cells
//           (grid_nearest), the spacing index of planar meshing
//           (spacing_index), the chart queries: crossing chords, nearest facet, triangle
//           overlap (chart_queries), the flat chart of an atlas piece with its point
//           lookup and map to the surface (chart), the chart of a meshing piece with its
//           size in chart units and boundary clearance (face_chart), the band index of
//           a face's loops with its region test (chart_region), the planar meshing of
//           a face or chart piece (planar), the helpers of
//           unrolled charts and the frames of a tube (unroll), the unrolled charts with
//           their maps both ways (unroll_chart) and the face boundary
//           carried into them (unroll_build), the stereographic map (stereo), the chart
//           choice of a single face (face_charting) and the refinement of a face in its
//           chart (face_refine), the surface stage's records: the
//           closed surface it returns, its errors, vertex keys and per-face meshes
//           (surface_mesh), and its face and co-edge predicates (topology);
//           also in surface/: the face grouping (topology), the local edits of a face
//           mesh (face_edit), the parallel face jobs of a pass (face_task) and
//           the matching and sample copying of periodic faces (periodic);
//           the surface driver (surface_mesher) with its edge samples and their
//           numbering (pass_samples), its checks and split rounds (surface_checks) and
//           the closedness of every region (regions_closed);
//           surface/atlas/: the atlas of a curved face: its input and result records
//           (records), a map iterating in insertion order (insertion_map), the facet
//           adjacency of a face (edge_facets), the fold-free
//           projection of a piece (projection), the growth, merging and numbering of the
//           pieces with the facet-edge sets (pieces), the cuts between pieces and the
//           pinning of their ends (cuts), their sampling into chains (sample_cuts), the
//           stage that runs these in order (pieces_and_cuts), each piece's share of the
//           boundary (outlines), its chart and meshing input (piece_charts) and the
//           refinement loop that returns the atlas (build);
//           surface/remesh/: remeshing a face on its facets: the triangle store and its
//           local operations (store) over a grid of boxed items (box_grid), boundary
//           conformance (conformance) and the remesh call (remesh); mesher/: the
//           mesher's errors and user texts (errors) and the trouble spots they list (near),
//           the block plan (blocks), the cut model (cut_model), the per-block pipeline
//           (pipeline), the block planning (block_plan), the least element counts
//           of a sizing and the refusal of a mesh beyond memory (mesh_estimate), the
//           mesher's entry for one sizing with its fallback to the whole model
//           (block_driver) and the surface preview (preview);
//           finish/: the finish stage's mesh record, working state, plan record and
//           bookkeeping (state) over the snap interface to the model (edge_snap), the
//           flip search (flip), point relocation and boundary smoothing (relocate),
//           quality against a bound from its cosine (quality_bound),
//           the planning and application of one tetrahedron's improvement with the
//           boundary cap removal (plan), the repair passes (passes), the snap of
//           boundary points onto curves and faces (snap), and the stage driver that
//           indexes, snaps, repairs, relaxes and compacts a block's mesh (finish)
//   geom/   three-vector helpers, the range of lengths the kernel takes (magnitude),
//           the carrier surfaces of model faces (carrier), the
//           faceted solid with its face loops, feature lines, edge curves, placement
//           and coordinate snap (faceted), the exact boolean of two faceted solids
//           (faceted_boolean), the frame of solids turned together that the boolean
//           and scene assembly work in (turned_frame), the edges of 2-D profiles
//           (profile_edge), plane polygons: loop orientation and triangulation
//           (polygon), the 2-D constrained Delaunay triangulation (cdt2), the
//           bounding-volume tree (bvh), the sorted edge table of an indexed triangle
//           mesh (mesh_edges), tube paths
//           with closest points (tube), B-spline bases and NURBS curves (nurbs),
//           NURBS surfaces with their nearest-point search (nurbs_surface) and
//           degree limit (nurbs_degree_limit), triangle
//           meshes as carrier surfaces (discrete) and the evaluable surfaces of
//           carriers: points, parameters, closest points, normals, kind names (surface); the
//           affine maps of faceted solids are in faceted_affine.cpp
//   geom/prim/  the shape builders: profile sampling (profile), cylinders, cones and
//           the frame of an axis (cone), icospheres (icosphere), prisms and planar
//           sheets (extrude), pipes (pipe), solids of revolution (revolve) and the
//           signed volume they check orientation by (signed_volume)
//   geom/import/  STL and OBJ files: their readers and errors (reader), the shared
//           corners of a triangle soup (weld) and the solid of a closed triangle
//           soup, its smooth faces split at creases (soup)
//   geom/scene/  scene assembly: the Scene it reads and the piecewise-linear complex it
//           returns (plc), the driver: snap, arrangement, emission, welding, self-check
//           (assemble), the regions on both sides of a piece (classify_piece), the
//           vertex hash of welding and feature placing (vertex_hash), T-junction repair
//           (t_junctions), the complex's feature edges, corners and edge curves
//           (features) and the thin solids assembly merges away (lost_solids)
//   brep/   the boundary representation recovered from a complex: its records and
//           tolerance (model), the steps recovery delegates: absorption order and
//           absorber choice, edge planes and carriers, loop order, curve boxes and
//           gatherers (build), the canonical numbering of its lists (number_output),
//           and the facet index: nearest facets, bounded distances, graded and
//           radius-limited facet values, the model's once-built slot (index);
//           the recovery driver (build_brep) and its stages: faces and recovery surfaces
//           (face_groups), absorption of thin faces (absorb_faces), boundary sides,
//           corners and chains (boundary_chains), edges and vertices (chain_edges)
//           with their curves (edge_curve) and the circles of shared axes (meridian),
//           face loops, co-edges and final surfaces (face_loops); the measured faces and
//           edges that selections are resolved on (topology)
//   step/   the STEP reader: the ISO 10303-21 lexical readers and values (lexer), the
//           exchange structure with its instance map and accessors (exchange_file),
//           the file's length and angle units (units), the decoded records and the
//           placement readers (entities), the curve readers (curve_entities), the
//           surface readers (surface_entities), the evaluation and inversion of curves
//           and surfaces and the builders of swept surfaces (geometry, swept_surfaces),
//           solids, shells, faces, edges and vertices (topology), product names and
//           assembly placements (product_structure), the decoded model's lengths
//           against its extent (scale), the reader's entry (reader);
//           tessellate/: the tolerances and edge samples of a round (context), edge
//           sampling (edge_samples), coincident edges (coincident_edges), the result
//           of a face (face_result), a face's surface with its periods and poles
//           (domain_surface), a loop of the plane (face_loop), bands and caps of
//           winding bounds (bands), whole spheres and tori (closed_grid), a face's
//           parameter-plane domain (face_domain), inside tests of a domain
//           (domain_inside), its interior grid (interior_grid), angle-improving flips
//           (edge_flips), the face's triangles, splits and texts (face_triangles),
//           the solid assembly (assemble) and the rounds of the driver (solids)
//   model/  the kernel model of one geometry (kernel_model), its selection queries
//           (selection), its assembled scene and B-rep built once per edit (brep_cell),
//           the sizes it asks of a mesh and the size points around slivers (sizing),
//           its group table (group_table), the validated moves of solids (transform.cpp, declared with
//           the faceted solid) and the primitive builder: dispatch, counts and face roles
//           (primitive), boxes and wedges (box_wedge), tori (torus), airfoil wings
//           (airfoil), lofts (loft), revolved solids (revolved_solid) and the solids of
//           triangle meshes and imported files (mesh_solid); sheets.cpp facets the sheets;
//           edge_cuts/: chamfers and fillets: the edges' keys, picker and checks
//           (edge_frame), the cutting bodies (cut_body) and the operation (cut_edges)
//   once_cell   a value built on first use, safe under concurrent first users
//   sheet, transform_op, primitive_spec   the shapes a geometry describes its objects
//           by: sheets, moves and primitive solids
//   sizing  the sizes a mesh is made to: region sizes from cells across, rescaling
//   volume_mesh_driver  meshing toward a tetrahedron count; mesh_call  the model's mesh call
#include "geometry-kernel/brep/absorb_faces.hpp"
#include "geometry-kernel/brep/boundary_chains.hpp"
#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/brep/build_brep.hpp"
#include "geometry-kernel/brep/chain_edges.hpp"
#include "geometry-kernel/brep/edge_curve.hpp"
#include "geometry-kernel/brep/face_groups.hpp"
#include "geometry-kernel/brep/face_loops.hpp"
#include "geometry-kernel/brep/index.hpp"
#include "geometry-kernel/brep/meridian.hpp"
#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/brep/number_output.hpp"
#include "geometry-kernel/brep/topology.hpp"
#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/box_grid.hpp"
#include "geometry-kernel/csg/box_tree.hpp"
#include "geometry-kernel/csg/cut.hpp"
#include "geometry-kernel/csg/facet.hpp"
#include "geometry-kernel/csg/facet_error.hpp"
#include "geometry-kernel/csg/point_key.hpp"
#include "geometry-kernel/csg/point_store.hpp"
#include "geometry-kernel/csg/pool.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/csg/tri_mesh.hpp"
#include "geometry-kernel/csg/tri_tri.hpp"
#include "geometry-kernel/csg/triangulate.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/determinant.hpp"
#include "geometry-kernel/exact/interval.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/exact/order.hpp"
#include "geometry-kernel/exact/point.hpp"
#include "geometry-kernel/exact/predicates.hpp"
#include "geometry-kernel/exact/scalar.hpp"
#include "geometry-kernel/exact/sign.hpp"
#include "geometry-kernel/geom/bvh.hpp"
#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/geom/turned_frame.hpp"
#include "geometry-kernel/geom/import/reader.hpp"
#include "geometry-kernel/geom/import/soup.hpp"
#include "geometry-kernel/geom/import/weld.hpp"
#include "geometry-kernel/geom/magnitude.hpp"
#include "geometry-kernel/geom/mesh_edges.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/extrude.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/geom/prim/pipe.hpp"
#include "geometry-kernel/geom/prim/profile.hpp"
#include "geometry-kernel/geom/prim/revolve.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/geom/profile_edge.hpp"
#include "geometry-kernel/geom/scene/assemble.hpp"
#include "geometry-kernel/geom/scene/classify_piece.hpp"
#include "geometry-kernel/geom/scene/features.hpp"
#include "geometry-kernel/geom/scene/lost_solids.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/scene/t_junctions.hpp"
#include "geometry-kernel/geom/scene/vertex_hash.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/index.hpp"
#include "geometry-kernel/model/airfoil.hpp"
#include "geometry-kernel/model/box_wedge.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/model/edge_cuts/cut_body.hpp"
#include "geometry-kernel/model/edge_cuts/cut_edges.hpp"
#include "geometry-kernel/model/edge_cuts/edge_frame.hpp"
#include "geometry-kernel/model/group_table.hpp"
#include "geometry-kernel/model/kernel_model.hpp"
#include "geometry-kernel/model/loft.hpp"
#include "geometry-kernel/model/mesh_solid.hpp"
#include "geometry-kernel/model/primitive.hpp"
#include "geometry-kernel/model/revolved_solid.hpp"
#include "geometry-kernel/model/selection.hpp"
#include "geometry-kernel/model/sizing.hpp"
#include "geometry-kernel/model/torus.hpp"
#include "geometry-kernel/once_cell.hpp"
#include "geometry-kernel/primitive_spec.hpp"
#include "geometry-kernel/sheet.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/mesh_call.hpp"
#include "geometry-kernel/volume_mesh_driver.hpp"
#include "geometry-kernel/step/lexer.hpp"
#include "geometry-kernel/step/curve_entities.hpp"
#include "geometry-kernel/step/entities.hpp"
#include "geometry-kernel/step/exchange_file.hpp"
#include "geometry-kernel/step/geometry.hpp"
#include "geometry-kernel/step/product_structure.hpp"
#include "geometry-kernel/step/reader.hpp"
#include "geometry-kernel/step/scale.hpp"
#include "geometry-kernel/step/surface_entities.hpp"
#include "geometry-kernel/step/tessellate/assemble.hpp"
#include "geometry-kernel/step/tessellate/bands.hpp"
#include "geometry-kernel/step/tessellate/closed_grid.hpp"
#include "geometry-kernel/step/tessellate/coincident_edges.hpp"
#include "geometry-kernel/step/tessellate/context.hpp"
#include "geometry-kernel/step/tessellate/domain_inside.hpp"
#include "geometry-kernel/step/tessellate/domain_surface.hpp"
#include "geometry-kernel/step/tessellate/edge_flips.hpp"
#include "geometry-kernel/step/tessellate/edge_samples.hpp"
#include "geometry-kernel/step/tessellate/face_domain.hpp"
#include "geometry-kernel/step/tessellate/face_loop.hpp"
#include "geometry-kernel/step/tessellate/face_result.hpp"
#include "geometry-kernel/step/tessellate/face_triangles.hpp"
#include "geometry-kernel/step/tessellate/interior_grid.hpp"
#include "geometry-kernel/step/tessellate/solids.hpp"
#include "geometry-kernel/step/topology.hpp"
#include "geometry-kernel/step/units.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"
#include "geometry-kernel/tet/curve/discretise.hpp"
#include "geometry-kernel/tet/curve/edge_snap.hpp"
#include "geometry-kernel/tet/curve/kinds.hpp"
#include "geometry-kernel/tet/curve/resample.hpp"
#include "geometry-kernel/tet/curve/split_sample.hpp"
#include "geometry-kernel/tet/finish/edge_snap.hpp"
#include "geometry-kernel/tet/finish/finish.hpp"
#include "geometry-kernel/tet/finish/flip.hpp"
#include "geometry-kernel/tet/finish/passes.hpp"
#include "geometry-kernel/tet/finish/plan.hpp"
#include "geometry-kernel/tet/finish/quality_bound.hpp"
#include "geometry-kernel/tet/finish/relocate.hpp"
#include "geometry-kernel/tet/finish/snap.hpp"
#include "geometry-kernel/tet/finish/state.hpp"
#include "geometry-kernel/tet/mesh_quality.hpp"
#include "geometry-kernel/tet/mesher/errors.hpp"
#include "geometry-kernel/tet/mesher/near.hpp"
#include "geometry-kernel/tet/mesher/blocks.hpp"
#include "geometry-kernel/tet/mesher/cut_model.hpp"
#include "geometry-kernel/tet/mesher/pipeline.hpp"
#include "geometry-kernel/tet/mesher/block_plan.hpp"
#include "geometry-kernel/tet/mesher/mesh_estimate.hpp"
#include "geometry-kernel/tet/mesher/block_driver.hpp"
#include "geometry-kernel/tet/mesher/preview.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/sizing/face_rules.hpp"
#include "geometry-kernel/tet/sizing/facet_size.hpp"
#include "geometry-kernel/tet/sizing/features.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/sizing/region_at.hpp"
#include "geometry-kernel/tet/sizing/rule.hpp"
#include "geometry-kernel/tet/sizing/tree.hpp"
#include "geometry-kernel/tet/surface/atlas/build.hpp"
#include "geometry-kernel/tet/surface/atlas/cuts.hpp"
#include "geometry-kernel/tet/surface/atlas/edge_facets.hpp"
#include "geometry-kernel/tet/surface/atlas/insertion_map.hpp"
#include "geometry-kernel/tet/surface/atlas/outlines.hpp"
#include "geometry-kernel/tet/surface/atlas/piece_charts.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces_and_cuts.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"
#include "geometry-kernel/tet/surface/atlas/records.hpp"
#include "geometry-kernel/tet/surface/atlas/sample_cuts.hpp"
#include "geometry-kernel/tet/surface/chart.hpp"
#include "geometry-kernel/tet/surface/chart_queries.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"
#include "geometry-kernel/tet/surface/face_chart.hpp"
#include "geometry-kernel/tet/surface/face_charting.hpp"
#include "geometry-kernel/tet/surface/face_edit.hpp"
#include "geometry-kernel/tet/surface/face_input.hpp"
#include "geometry-kernel/tet/surface/face_refine.hpp"
#include "geometry-kernel/tet/surface/face_task.hpp"
#include "geometry-kernel/tet/surface/grid_nearest.hpp"
#include "geometry-kernel/tet/surface/pass_samples.hpp"
#include "geometry-kernel/tet/surface/periodic.hpp"
#include "geometry-kernel/tet/surface/planar.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"
#include "geometry-kernel/tet/surface/regions_closed.hpp"
#include "geometry-kernel/tet/surface/remesh/box_grid.hpp"
#include "geometry-kernel/tet/surface/remesh/conformance.hpp"
#include "geometry-kernel/tet/surface/remesh/remesh.hpp"
#include "geometry-kernel/tet/surface/remesh/store.hpp"
#include "geometry-kernel/tet/surface/spacing_index.hpp"
#include "geometry-kernel/tet/surface/stable_hash.hpp"
#include "geometry-kernel/tet/surface/stereo.hpp"
#include "geometry-kernel/tet/surface/surface_checks.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"
#include "geometry-kernel/tet/surface/surface_mesher.hpp"
#include "geometry-kernel/tet/surface/topology.hpp"
#include "geometry-kernel/tet/surface/unroll.hpp"
#include "geometry-kernel/tet/surface/unroll_build.hpp"
#include "geometry-kernel/tet/surface/unroll_chart.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"
#include "geometry-kernel/tet/volume/cdt_apex.hpp"
#include "geometry-kernel/tet/volume/cdt_front.hpp"
#include "geometry-kernel/tet/volume/cdt_refill.hpp"
#include "geometry-kernel/tet/volume/cdt_tests.hpp"
#include "geometry-kernel/tet/volume/delaunay.hpp"
#include "geometry-kernel/tet/volume/points.hpp"
#include "geometry-kernel/tet/volume/ratio_queue.hpp"
#include "geometry-kernel/tet/volume/refine.hpp"
#include "geometry-kernel/tet/volume/region.hpp"
#include "geometry-kernel/tet/volume/region_log.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"
#include "geometry-kernel/topo/convention.hpp"
#include "geometry-kernel/topo/csr.hpp"
#include "geometry-kernel/topo/face_table.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"
#include "geometry-kernel/topo/msh_export.hpp"
#include "geometry-kernel/topo/tet.hpp"
#include "geometry-kernel/topo/triangle_lookup.hpp"
#include "geometry-kernel/transform_op.hpp"
