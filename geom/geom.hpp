#pragma once
// geom, the geometry model and its files: its entry header and table of contents.
// Callers outside geom/ include only this file.
//
//   target, physics_record, physics_store   where materials and physics are placed
//   setup                                   their mesh tags and tag names
//   msh_reader, msh_volume, msh_file        reading Gmsh MSH files into a volume mesh
//   msh_writer                              writing a meshed geometry as MSH 4.1
#include "geom/msh_file.hpp"
#include "geom/msh_reader.hpp"
#include "geom/msh_volume.hpp"
#include "geom/msh_writer.hpp"
#include "geom/physics_record.hpp"
#include "geom/physics_store.hpp"
#include "geom/setup.hpp"
#include "geom/target.hpp"
