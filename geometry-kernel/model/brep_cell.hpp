#pragma once
// The kernel model's assembled scene: the complex of all its solids and sheets, the
// B-rep recovered from it and what is derived from both on first use (the facet index,
// the topology of selections, the local thickness of the regions). Built once per edit
// state by KernelModel::brep and shared by reference count, so a user keeps its share
// while the model is reset or dropped.
#include "geometry-kernel/brep/index.hpp"
#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/brep/thickness.hpp"
#include "geometry-kernel/brep/topology.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/model/kernel_model.hpp"
#include "geometry-kernel/once_cell.hpp"

namespace tessark {

struct AssembledModel {
  Plc plc;
  BrepModel brep;
  BrepIndexSlot facet_index;  // filled by the index's first user
  OnceCell<Topology> topology_cell;
  OnceCell<std::vector<brep::SideThickness>> thickness_cell;

  // The topology of the B-rep, measured by the first caller.
  const Topology& topology() const {
    return topology_cell.get_or_init([&] { return Topology::measure(plc, brep); });
  }
  // The thickness on both sides of every triangle of the complex, measured by the first
  // caller (brep::side_thickness over the facet index).
  const std::vector<brep::SideThickness>& side_thickness() const {
    return thickness_cell.get_or_init([&] { return brep::side_thickness(plc, *facet_index.get_or_build(plc)); });
  }
};
}  // namespace tessark
