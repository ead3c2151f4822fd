#pragma once
// geom, the geometry model and its files: its entry header and table of contents.
// Callers outside geom/ include only this file.
//
//   key                                     selection keys from Python, face selections
//   target, physics_record, physics_store   where materials and physics are placed
//   placement                               placing them: keys resolved, records added
//   physics_values                          the values of port and layer records checked
//   primitive_values                        the numbers of primitives checked when added
//   setup                                   their mesh tags and tag names
//   model_export                            the model under those tags, group names
//   loaded_mesh, mesh_mode                  a mesh file as the whole geometry: its
//                                           groups, group lookups, meshing it
//   msh_reader, msh_volume, msh_file        reading Gmsh MSH files into a volume mesh
//   msh_writer                              writing a meshed geometry as MSH 4.1
//   geometry, geom_object, geometry_cache   the geometry model: objects, edits, the
//                                           cached kernel model, sheet booleans,
//                                           loft and sweep
//   kernel_build                            the kernel model built from the description
//   auto_refine                             own sizes for thin objects
//   face_key, extent                        face handles, face records, extents
//   model_queries                           what the built model answers: faces, extents,
//                                           edges, voids, hollow walls, selections
//   sheet_outline, polygon_boolean          sheets as outlines; 2-D polygon booleans
//   path                                    the swept spline path
//   modelling                               polygon sheets, directions, copies and
//                                           intersections with their materials
//   key_settings                            names and sizes on keys; keys without
//                                           physics
//   mesh_objects                            meshing the objects: groups on faces, regions,
//                                           periodic pairs
//   preview                                 the coarse surface preview of the objects
//   last_mesh                               the last mesh as made, and saving it
//   layout_scene                            polygons, prisms and materials of layouts
//   rfic/stack                              process stacks: layers, slabs, materials
//   rfic/stackup_xml, rfic/presets          stacks from stackup XML and built-in kits
//   rfic/stack_json                         stacks as coilsmith Pdk JSON dictionaries
//   rfic/mesh_sizing                        mesh sizes of layout builds and their policy
//   rfic/constants                          builder constants Python also sees
//   rfic/gds, rfic/gds_layout               GDSII streams read; layouts flattened
//   rfic/region                             layout regions united and grown
//   rfic/prisms                             layout polygons as layer prisms or sheets
//   rfic/ports                              port sheets, conductor walls, outer boundary
//   rfic/conductor_mesh                     conductor models and the meshing a band asks of them
//   rfic/build                              the whole model of a layout in its stack
//   rfic/sheet_terminals                    lumped sheets on a layout against its conductors
//   rfic/fem_json                           the scene of a coilsmith FEM JSON document
//   rfic/outline_checks                     drawn outlines with holes the mesher could not close
#include "geom/auto_refine.hpp"
#include "geom/extent.hpp"
#include "geom/face_key.hpp"
#include "geom/geom_object.hpp"
#include "geom/geometry.hpp"
#include "geom/geometry_cache.hpp"
#include "geom/kernel_build.hpp"
#include "geom/key.hpp"
#include "geom/key_settings.hpp"
#include "geom/last_mesh.hpp"
#include "geom/layout_scene.hpp"
#include "geom/loaded_mesh.hpp"
#include "geom/mesh_mode.hpp"
#include "geom/mesh_objects.hpp"
#include "geom/model_export.hpp"
#include "geom/model_queries.hpp"
#include "geom/modelling.hpp"
#include "geom/msh_file.hpp"
#include "geom/msh_reader.hpp"
#include "geom/msh_volume.hpp"
#include "geom/msh_writer.hpp"
#include "geom/path.hpp"
#include "geom/physics_record.hpp"
#include "geom/physics_values.hpp"
#include "geom/primitive_values.hpp"
#include "geom/placement.hpp"
#include "geom/physics_store.hpp"
#include "geom/polygon_boolean.hpp"
#include "geom/preview.hpp"
#include "geom/rfic/build.hpp"
#include "geom/rfic/conductor_mesh.hpp"
#include "geom/rfic/constants.hpp"
#include "geom/rfic/fem_json.hpp"
#include "geom/rfic/gds.hpp"
#include "geom/rfic/gds_layout.hpp"
#include "geom/rfic/ports.hpp"
#include "geom/rfic/mesh_sizing.hpp"
#include "geom/rfic/outline_checks.hpp"
#include "geom/rfic/presets.hpp"
#include "geom/rfic/prisms.hpp"
#include "geom/rfic/region.hpp"
#include "geom/rfic/sheet_terminals.hpp"
#include "geom/rfic/stack.hpp"
#include "geom/rfic/stack_json.hpp"
#include "geom/rfic/stackup_xml.hpp"
#include "geom/setup.hpp"
#include "geom/sheet_outline.hpp"
#include "geom/target.hpp"
