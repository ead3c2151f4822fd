#pragma once
// The layout import functions of the module: rfic_build, rfic_from_gds and
// rfic_from_fem_json, and the Python material objects that every layout builder's
// materials become.
#include <vector>

#include "geom/geom.hpp"
#include "python/frame.hpp"
#include "python/py_ref.hpp"

namespace quellon::py {

extern const char* const kRficBuildDoc;
extern const char* const kRficFromGdsDoc;
extern const char* const kRficFromFemJsonDoc;

// rfic_build(gds, stack, *, top_cell, ports, margin, air, air_top, pec_floor,
// conductor_model, band, mesh, passivation, pass_t_side, pass_t_top, conformal_over,
// boundary) -> (Geometry, report dict).
ObjectResult rfic_build(PyObject* module, FastArgs call);

// rfic_from_gds(path, stack, *, top_cell=None, bbox=None, merge=True,
// thin_conductors=False) -> (Geometry, cell name).
ObjectResult rfic_from_gds(PyObject* module, FastArgs call);

// rfic_from_fem_json(doc, *, stack, via_mode, footprint_margin, air_height_um,
// conductor_maxh_um, port_maxh_um, port_tab_um, port_inset_um, port_z0)
// -> (Geometry, report dict).
ObjectResult rfic_from_fem_json(PyObject* module, FastArgs call);

// A builder's materials as objects of "quellon.materials" (Air, or Dielectric with its
// losses), in list order; the module is imported even for an empty list.
PyResult<std::vector<PyRef>> rfic_material_objects(const std::vector<NativeMaterial>& materials);

}  // namespace quellon::py
