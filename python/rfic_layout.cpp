/*
 * Turns a GDS layout or a FEM JSON document into a geometry object for Python, paired in a tuple
 * with a cell name or a dict of what was built. Each of the three entry points binds its
 * arguments, converts them to C++ values, and runs its builder under `watched` on a LayoutScene
 * that writes into the geometry and store of a fresh PyGeometry. The materials the builder
 * collected in the scene then become Python objects, and the payload is moved into the returned
 * geometry object last, once they are in it. What the builder has to say about the layout goes out
 * as Python warnings, after a successful build only.
 */
#include "python/rfic_layout.hpp"

#include <fmt/format.h>

#include <span>

#include "geom/rfic/fem_json.hpp"
#include "geom/rfic/left_out.hpp"
#include "python/args.hpp"
#include "python/geometry.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/rfic.hpp"
#include "python/rfic_mesh_sizing.hpp"
#include "python/watched.hpp"
#include "python/warn.hpp"

namespace quellon::py {
namespace {

// A height in metres (anything that converts to float) or a layer name.
PyResult<rfic::ZArg> z_arg(PyObject* v) {
  // The result is tested by hand, not through QUELLON_TRY, so a failed conversion does not leave
  // the function: its error is dropped and the value is tried as a name next. Anything with a
  // float conversion, an int included, therefore counts as a height.
  auto height = pyargs::to_f64(v);
  if (height) return rfic::ZArg{rfic::ZArg::Height{*height}};
  if (PyUnicode_Check(v)) {
    QUELLON_TRY(name, pyargs::to_string(v));
    return rfic::ZArg{rfic::ZArg::Layer{std::move(name)}};
  }
  // A value that is neither number nor text gets one error naming both accepted forms, not the
  // float conversion's own error.
  return fail(PyError::not_an_instance(v, "float or str (a height or a layer name)"));
}

// A port's two heights: a tuple (no other sequence) of exactly two.
PyResult<std::array<rfic::ZArg, 2>> z_pair(PyObject* z) {
  // The type is checked before the size is asked for: PyTuple_Size on another type gives -1 and
  // sets a SystemError. A list of two heights is refused here.
  if (!PyTuple_Check(z)) return fail(PyError::not_an_instance(z, "tuple"));
  if (PyTuple_Size(z) != 2)
    return fail(PyError::value_error(fmt::format("a port's z must hold two heights, got {}", PyTuple_Size(z))));
  // PyTuple_GetItem lends its items, so the caller has to hold the tuple until both are converted;
  // via_port does, through its `z`. Item 0 becomes the lower height and item 1 the upper, with no
  // comparison of the two here.
  QUELLON_TRY(lower, z_arg(PyTuple_GetItem(z, 0)));
  QUELLON_TRY(upper, z_arg(PyTuple_GetItem(z, 1)));
  return std::array<rfic::ZArg, 2>{std::move(lower), std::move(upper)};
}

// One port object read through its attributes z, axis, span, at, marker and z0.
PyResult<rfic::ViaPort> via_port(PyObject* object) {
  // Attributes are looked up by name, so an object of whatever class will do if it has all six.
  // None of them has a default: a missing one ends the read with the lookup's error, and the first
  // failure leaves the later attributes unread. Each fetched object is owned by its local until
  // the function returns, which matters where an attribute is computed on access and nothing else
  // holds it.
  rfic::ViaPort port;
  QUELLON_TRY(z, pyconv::getattr(object, "z"));
  QUELLON_TRY(heights, noted(z_pair(z.get()), "z"));
  port.z = std::move(heights);
  QUELLON_TRY(axis_object, pyconv::getattr(object, "axis"));
  QUELLON_TRY(axis, noted(pyargs::to_string(axis_object.get()), "axis"));
  // The match is exact: "X", "xy" and an empty text are all refused. That is what lets `axis[0]`
  // below stand for the whole value.
  if (axis != "x" && axis != "y")
    return fail(PyError::value_error(fmt::format("ViaPort axis must be 'x' or 'y', got \"{}\"", axis)));
  port.axis = axis[0];
  // `span` and `at` may be None, which is a value in its own right and reaches the port as an
  // empty optional; leaving the attribute off the object is still an error.
  QUELLON_TRY(span, pyconv::getattr(object, "span"));
  QUELLON_TRY(span_value, noted(pyargs::extract_opt_f64_pair(span.get()), "span"));
  port.span = span_value;
  QUELLON_TRY(at, pyconv::getattr(object, "at"));
  QUELLON_TRY(at_value, pyargs::extract_opt_f64_arg(at.get(), "at"));
  port.at = at_value;
  QUELLON_TRY(marker, pyconv::getattr(object, "marker"));
  // With None the field keeps the value a new ViaPort has. Other values must be integers that fit
  // 32 signed bits.
  if (marker.get() != Py_None) {
    QUELLON_TRY(layer, noted(pyargs::to_int<std::int32_t>(marker.get()), "marker"));
    port.marker = layer;
  }
  QUELLON_TRY(z0, pyconv::getattr(object, "z0"));
  QUELLON_TRY(z0_value, pyargs::extract_f64(z0.get(), "z0"));
  port.z0 = z0_value;
  return port;
}

// The item converter handed to `to_list` for `ports`: it converts nothing and only takes a
// reference of its own. The port objects so stay alive while the other arguments are converted,
// even if Python code run on the way empties the caller's list.
PyResult<PyRef> new_reference(PyObject* v) { return PyRef::borrow(v); }

// What the layout left out and what the build chose, said as warnings (a filter that
// turns them into errors stops the call there).
PyResult<void> warn_left_out(std::span<const std::string> warnings) {
  // Texts go out in order, and the first that a filter turns into an exception ends the loop: of
  // three texts with the second raised, the third is never said. With no texts this does nothing.
  for (const std::string& w : warnings)
    QUELLON_TRY_STATUS(warn(PyExc_UserWarning, w));
  return {};
}

// None and a text both end as a preset, None as "balanced". A preset's name is passed on as given,
// with no check here that it exists.
PyResult<rfic::MeshArg> mesh_arg(PyObject* v) {
  if (v == Py_None) return rfic::MeshArg{rfic::MeshArg::Preset{"balanced"}};
  if (PyUnicode_Check(v)) {
    QUELLON_TRY(name, pyargs::to_string(v));
    return rfic::MeshArg{rfic::MeshArg::Preset{std::move(name)}};
  }
  // The type is tested before the payload is borrowed, as `borrow_shared` is asked for a MeshSpec.
  // PyObject_TypeCheck lets subclasses of MeshSpec through as well.
  if (!PyObject_TypeCheck(v, type_object<rfic::MeshSpec>()))
    return fail(PyError::not_an_instance(v, "MeshSpec"));
  QUELLON_TRY(spec, borrow_shared<rfic::MeshSpec>(v));
  return rfic::MeshArg{spec.payload};
}

// Ids reach Python as a list of plain integers in the vector's order. An empty vector gives an
// empty list, so the keys filled from it are present in a report even when nothing was built.
PyRef ids_list(const std::vector<ObjectId>& ids) { return pyconv::list_of<std::uint64_t>(ids); }

// The dict keeps the order of `entries`, as Python dicts keep insertion order. A name that occurs
// twice keeps its first place but only its last id list: ("M1", [4]) followed by ("M1", [7]) ends
// as {"M1": [7]}.
ObjectResult named_ids_dict(const std::vector<rfic::NamedIds>& entries) {
  PyRef dict = expect_object(PyDict_New());
  for (const auto& [name, ids] : entries) QUELLON_TRY_STATUS(pyconv::dict_set_object(dict.get(), name, ids_list(ids)));
  return dict;
}

// The keys are the ones kRficBuildDoc promises to callers, so a key added or renamed here changes
// that text too. `r` is only read, which leaves rfic_build free to move the drawn conductors out
// of it afterwards.
ObjectResult build_report(const rfic::BuildResult& r) {
  PyRef report = expect_object(PyDict_New());
  QUELLON_TRY(conductors, named_ids_dict(r.conductors));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(report.get(), "conductors", std::move(conductors)));
  QUELLON_TRY(slabs, named_ids_dict(r.slabs));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(report.get(), "slabs", std::move(slabs)));
  // `ids_list` takes a vector of ids, so the braces build a temporary one from the shell's range;
  // it lasts until the call is over.
  QUELLON_TRY_STATUS(pyconv::dict_set_object(report.get(), "air_shell", ids_list({r.air_shell.begin(), r.air_shell.end()})));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(report.get(), "ports", ids_list(r.ports)));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(report.get(), "footprint", pyconv::list_of<double>(r.footprint)));
  PyRef warnings = expect_object(PyList_New(0));
  // PyList_Append takes its own reference to the text, unlike PyList_SetItem, so the temporary
  // made by `to_py` can go at the end of each round.
  for (const std::string& w : r.warnings)
    if (PyList_Append(warnings.get(), pyconv::to_py(w).get()) != 0) return fail(PyError::fetch());
  QUELLON_TRY_STATUS(pyconv::dict_set_object(report.get(), "warnings", std::move(warnings)));
  return report;
}

// Differs from build_report in shape: `ports` is a dict from port name to one id, not a list, and
// `substrate`, `oxide` and `air` are single ids. It has no `warnings` key either;
// rfic_from_fem_json says those texts as warnings and does not return them.
ObjectResult fem_json_report(const rfic::FemJsonBuild& r) {
  PyRef report = expect_object(PyDict_New());
  QUELLON_TRY(conductors, named_ids_dict(r.conductors));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(report.get(), "conductors", std::move(conductors)));
  PyRef ports = expect_object(PyDict_New());
  for (const auto& [name, id] : r.ports) QUELLON_TRY_STATUS(pyconv::dict_set_u64(ports.get(), name, id));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(report.get(), "ports", std::move(ports)));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(report.get(), "ground_patches", ids_list(r.ground_patches)));
  QUELLON_TRY_STATUS(pyconv::dict_set_u64(report.get(), "substrate", r.substrate));
  QUELLON_TRY_STATUS(pyconv::dict_set_u64(report.get(), "oxide", r.oxide));
  QUELLON_TRY_STATUS(pyconv::dict_set_u64(report.get(), "air", r.air));
  return report;
}

}  // namespace

// CPython cuts a builtin's doc at the "--" line: the part before it becomes `__text_signature__`,
// which `inspect.signature` and `help` read, and the rest becomes `__doc__`. For that the text
// must start with the function's name and an opening bracket and keep the blank line after the
// dashes. The signature repeats the names bound in rfic_build by hand, so the two have to be
// changed together.
const char* const kRficBuildDoc =
    "rfic_build(gds, stack, *, top_cell, ports, margin, air, air_top, pec_floor, conductor_model, band, mesh, "
    "passivation, pass_t_side, pass_t_top, conformal_over, boundary)\n"
    "--\n"
    "\n"
    "Builds the RFIC model of the GDS layout `gds` in `stack`; returns the\n"
    "geometry and a dict of what was built (`conductors`, `slabs`,\n"
    "`air_shell`, `ports`, `footprint`, `warnings`).\n"
    "\n"
    "Every text of `warnings` is also said as a `UserWarning`: what the layout\n"
    "draws that the model leaves out (paths, polygons on a GDS layer and datatype\n"
    "no stack layer maps), a removed or flat passivation, a stack out of scale\n"
    "with the layout or with itself, a thin layer meshed in flat elements over a\n"
    "metal, the conductor models chosen without a band or a \"volume\" put on a\n"
    "metal, a band whose meshing costs many elements, conductors meshed in\n"
    "elements larger than their thickness (at order 1 they read L' low: a\n"
    "TopMetal2 line over a TopMetal1 plate of SG13G2 29 % at 12 um elements, 4.5 %\n"
    "at 2 um; at order 2 L' within 3 %, C' 2.2 % high on a 2 um strip of 0.49 um\n"
    "metal, the preset meshing a strip at half its width), a stack with no air slab on top, and port sheets that\n"
    "reach past the conductors they join.\n"
    "\n"
    "Every keyword is required: the module gives none a default (those that take None\n"
    "say what it means). Lengths in metres, frequencies in Hz; the footprint is\n"
    "(x0, y0, x1, y1).\n"
    "\n"
    "gds : str or path-like\n"
    "    The GDSII file.\n"
    "stack : Stack\n"
    "    The process stack, with its background dielectrics, heights in metres (slabs\n"
    "    a hundred times taller than the footprint is wide, or over a metre tall, a\n"
    "    drawn layer over a millimetre thick, a slab over 10 cm or, beside a\n"
    "    semiconductor substrate, one other than air over a millimetre, get a\n"
    "    warning).\n"
    "top_cell : str or None\n"
    "    The cell to build; None takes the layout's top cell.\n"
    "ports : sequence of ViaPort\n"
    "    The port sheets, in order: lumped ports of their `z0` (ohm), driven with 1 W;\n"
    "    a sheet must lie within the footprint (ValueError).\n"
    "margin : float\n"
    "    Metres added around the drawn conductors to make the footprint.\n"
    "air : float\n"
    "    Thickness of the air shell on every side, in metres (the PML's with \"pml\").\n"
    "air_top : float or None\n"
    "    Thickness in metres given to the topmost background slab when it is air; None\n"
    "    keeps the slab's own.\n"
    "pec_floor : bool\n"
    "    With the \"abc\" boundary: the floor is a perfect conductor, not absorbing.\n"
    "conductor_model : dict or None\n"
    "    Per layer name, its model. Without an entry a layer of 1e10 S/m or more\n"
    "    is \"pec\", a via \"volume\", any other layer \"auto\".\n"
    "    \"pec\": cut out of the mesh, its walls perfect conductors; no loss.\n"
    "    \"sibc\": cut out of the mesh, a surface impedance on its walls, each face\n"
    "    backed by half the metal's thickness: for a metal at least about 4 skin\n"
    "    depths thick, where each face carries its own current. On a thinner one\n"
    "    the field passes through the metal and its current spreads over the\n"
    "    thickness: where the field meets one face only (a ground plate under a\n"
    "    line) the walls read up to twice the loss and too much inductance.\n"
    "    \"volume_iso\": meshed, conducting alike in every direction: a metal\n"
    "    thinner than about 4 skin depths, its current where the field puts it.\n"
    "    \"volume\": meshed, conducting vertically at the layer's conductivity and\n"
    "    sideways at `VIA_LATERAL_FACTOR` (0.1) of it: a via layer drawn as one\n"
    "    block over an array of vias, whose current runs up, not across. On a\n"
    "    metal it reads ten times the resistance of a line, and is warned of.\n"
    "    \"auto\": chosen by `band`, below. A layer that does not conduct is meshed\n"
    "    as the dielectric it is, unless it is \"pec\".\n"
    "band : (f_min, f_max) or None\n"
    "    In Hz: \"auto\" meshes a layer as a volume conductor (\"volume_iso\") when it\n"
    "    is at most 4 skin depths thick at f_min, else gives it a surface\n"
    "    impedance (\"sibc\"). A layer at least 1.5 skin depths thick at f_max\n"
    "    carries its current at its faces and edges there: as a volume conductor it\n"
    "    is meshed in sublayers no thicker than that skin depth (three at least),\n"
    "    and as either model its side faces at twice its thickness, down to one\n"
    "    thickness at 4 skin depths at f_min, where the two models meet (a TopMetal2\n"
    "    line on either side of it: R', L' and C' within 4 % of each other at order\n"
    "    2, R 3.9 % and X 1.4 % apart at 16 GHz on a 6 um line); its area keeps the\n"
    "    conductors' size. A meshing of over some 300 000\n"
    "    elements is said with its estimate. None: chosen as for f_min = 1 GHz, the\n"
    "    volume conductors in one layer, with a warning per layer so chosen.\n"    "mesh : str, MeshSpec or None\n"
    "    The sizes: a preset (\"fast\", \"balanced\", \"accurate\"; None is \"balanced\",\n"
    "    see `MeshSpec.derive`) or a `MeshSpec`. A background layer thinner than the\n"
    "    conductors' size and nearer than that to a drawn conductor (a passivation over\n"
    "    the top metal) is meshed no coarser than the conductors, unless the MeshSpec's\n"
    "    `slabs` sizes it: coarser, its flat elements spoil the mesh over the metal.\n"
    "passivation : str\n"
    "    \"planar\" builds every background slab as the stack has it (`pass_t_side`,\n"
    "    `pass_t_top` and `conformal_over` unused). \"conformal\" rebuilds the passivation\n"
    "    slab (the highest background slab of a non-air dielectric) on the slabs below it,\n"
    "    which stay as the stack has them (the oxide keeps its top): a layer `pass_t_top`\n"
    "    thick (None: the slab's own thickness) from the slab's bottom and, where the\n"
    "    metal `conformal_over` (None: the topmost metal) stands above that, over its\n"
    "    drawn shapes grown sideways by `pass_t_side` up to `pass_t_top` above its top;\n"
    "    air above. A metal that the slabs below cover leaves the layer flat, with a\n"
    "    warning. \"none\" leaves that slab out and lets a top air slab reach down in its\n"
    "    place (a stack without air above it is refused: the slab's height would be a\n"
    "    hole in the model); on a board stack, whose only such slab is the substrate,\n"
    "    that removes the substrate. A thin planar passivation over a metal is meshed in\n"
    "    flat elements:\n"
    "    at order 1 they can move C' against \"none\" at the same sizes by more than a\n"
    "    passivation's own share (about 1 %): a 0.4 um passivation 1.5 um over a 3 um\n"
    "    strip, its er set to 1, moves a microstrip's C' 0.1 % at 3 um elements and\n"
    "    2.8 % at 5 um, where the build warns (a layer a quarter of its elements thick\n"
    "    or thinner, apart from a metal by less than a third of their size); compare\n"
    "    the options at order 2, where they agree within 0.3 %.\n"
    "pass_t_side, pass_t_top : float, float or None\n"
    "    Metres, for \"conformal\" (above).\n"
    "conformal_over : str or None\n"
    "    The layer \"conformal\" covers (above).\n"
    "boundary : str\n"
    "    \"abc\": the outer faces of the air shell absorb (first order); \"pml\": the air\n"
    "    shell is a perfectly matched layer.";

// The defaults shown in this signature are for display; the ones that take effect are set in the
// body of rfic_from_gds. A new default has to be entered in both places.
const char* const kRficFromGdsDoc =
    "rfic_from_gds(path, stack, *, top_cell=None, bbox=None, merge=True, thin_conductors=False)\n"
    "--\n"
    "\n"
    "Every stack layer of the GDS layout as prisms (sheets with\n"
    "`thin_conductors` for metals), named after the layer; returns the\n"
    "geometry and the cell name. `bbox` = (x0, y0, x1, y1) in metres keeps\n"
    "the polygons in that window (None: all); `merge` unites a layer's\n"
    "overlapping polygons and fuses its prisms; heights and thicknesses come\n"
    "from `stack`, in metres.";

// `doc` is the one positional argument here. `stack` stands behind the star, whereas the other two
// functions take it by position, and it must be given even when it is None.
const char* const kRficFromFemJsonDoc =
    "rfic_from_fem_json(doc, *, stack, via_mode, footprint_margin, air_height_um, conductor_maxh_um, "
    "port_maxh_um, port_tab_um, port_inset_um, port_z0)\n"
    "--\n"
    "\n"
    "The scene of a coilsmith FEM JSON `doc`; returns the geometry and a\n"
    "dict of what was built (`conductors`, `ports`, `ground_patches`,\n"
    "`substrate`, `oxide`, `air`).\n"
    "\n"
    "Every keyword is required. Lengths of the document and of the `_um`\n"
    "keywords are in micrometres (the geometry in metres): `air_height_um` the\n"
    "air above the stack, `conductor_maxh_um` and `port_maxh_um` the mesh sizes\n"
    "of the conductors and of the port tabs, `port_tab_um` a tab's width,\n"
    "`port_inset_um` how far a port moves toward the centre (None: half a tab).\n"
    "`footprint_margin` is a fraction of the drawing's extent added on each side,\n"
    "`port_z0` the ports' impedance in ohms, `via_mode` \"merged\" or \"cells\",\n"
    "`stack` a `Stack` or None.\n"
    "\n"
    "In the document's `substrate`, a `thickness_um` or `rho_ohm_cm` of 0 takes the\n"
    "default (300 um, 10 ohm cm), as when the key is absent; below zero it is refused.\n"
    "An `er` outside 1 to 1e6, a `tand` outside 0 to 1e6 or a conductivity above\n"
    "1e20 S/m, which no material has, is refused naming the slab and the value.\n"
    "\n"
    "Each port's tab is checked against the conductors it joins (its upper edge on\n"
    "its layer's, its lower edge on the conductor below): one that misses them, in\n"
    "whole or in part, is said as a `UserWarning` naming the port and how far off it\n"
    "lies, and a tab outside the footprint is refused naming the port.\n"
    "\n"
    "Every conductor is a perfect conductor (its walls, hollowed): the scene has\n"
    "no conductor loss, so a line's R' is 0 and an inductor's Q unbounded (only\n"
    "the substrate conducts). For the metals' loss, build the layout from its GDS\n"
    "with `rfic_build`, which models each layer with its conductivity.\n"
    "\n"
    "The oxide box reaches from the bottom of the document's lowest layer to the\n"
    "top of its highest, the top metal's top, and the air starts there: the\n"
    "oxide and passivation a process has over its top metal are air here, so a\n"
    "line on the top metal reads less C' than `rfic_build` gives it in the\n"
    "full stack (about 5 % on a TopMetal2 line of SG13G2).\n"
    "\n"
    "`stack` changes the materials only: with a `Stack`, the substrate's er and\n"
    "conductivity are those of its thickest semiconductor slab and the oxide's\n"
    "er and loss tangent those of its thickest dielectric slab (er above 1), in\n"
    "place of the document's `substrate` and `oxide` entries (a stack without\n"
    "either slab is refused); every height, the substrate's thickness and the\n"
    "conductors stay the document's. None takes the document's values (the\n"
    "substrate's conductivity from its `rho_ohm_cm`).";

// Makes one Python object per material spec, in the same order, so that position k of the result
// answers to the material named k. The first failed lookup or constructor call returns its error,
// and the objects made so far are released with the vector.
PyResult<std::vector<PyRef>> rfic_material_objects(const std::vector<NativeMaterial>& materials) {
  // The classes are looked up in the Python module at call time. After the first import this finds
  // the module in `sys.modules` and does not run it again.
  PyRef module = PyRef::steal(PyImport_ImportModule("quellon.materials"));
  if (!module) return fail(PyError::fetch());
  std::vector<PyRef> objects;
  objects.reserve(materials.size());
  for (std::size_t k = 0; k < materials.size(); ++k) {
    const NativeMaterialSpec& m = materials[k].spec;
    // A fresh dict per material: with a shared one, the `tand` and `conductivity` of a dielectric
    // would still be there for an air that follows it, whose constructor is given `maxh` alone.
    PyRef kwargs = expect_object(PyDict_New());
    QUELLON_TRY_STATUS(pyconv::dict_set_opt_f64(kwargs.get(), "maxh", m.maxh));
    PyRef object;
    // An air passes on only its `maxh`; whatever else its spec holds is not used. A dielectric
    // gets `er` as its positional argument and the rest by keyword.
    if (m.air) {
      QUELLON_TRY(air, pyconv::getattr(module.get(), "Air"));
      QUELLON_TRY(made, pyconv::call_kwargs(air.get(), kwargs.get()));
      object = std::move(made);
    } else {
      QUELLON_TRY_STATUS(pyconv::dict_set_f64(kwargs.get(), "tand", m.tand));
      QUELLON_TRY_STATUS(pyconv::dict_set_f64(kwargs.get(), "conductivity", m.conductivity));
      // The keyword is passed for every dielectric, as None when the spec has no diagonal, so the
      // constructor's own default for it does not come into play.
      QUELLON_TRY_STATUS(pyconv::dict_set_object(
          kwargs.get(), "cond_diag", m.cond_diag ? pyconv::vec3_into_list(*m.cond_diag) : PyRef::borrow(Py_None)));
      QUELLON_TRY(dielectric, pyconv::getattr(module.get(), "Dielectric"));
      QUELLON_TRY(made, pyconv::call_f64_kwargs(dielectric.get(), m.er, kwargs.get()));
      object = std::move(made);
    }
    // Checked before the push, while `objects.size()` still equals k: the third material, at k =
    // 2, must be named 2. A gap or a swap in the names would pair a material's number with another
    // one's object, so it ends the call with a RuntimeError.
    if (materials[k].name != objects.size())
      return fail(PyError::runtime_error("a native builder added materials out of order"));
    objects.push_back(std::move(object));
  }
  return objects;
}

// A layout build's failure: the system's error for a file it cannot read (an OSError
// subclass), MemoryError for a build refused for want of memory, ValueError for
// everything else.
static PyError layout_error(const Error& e) {
  // In the ValueError case only the message is kept. The other two kinds are passed on whole,
  // since `from` picks the exception class from the error itself.
  return e.kind == ErrorKind::Os || e.kind == ErrorKind::Memory ? PyError::from(e) : PyError::value_error(e.message);
}

// Returns the tuple (geometry, cell name). The name is that of the cell the loader settled on,
// which tells the caller what was taken when `top_cell` was left out.
ObjectResult rfic_from_gds(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"path", "stack"};
  static constexpr KeywordParam keyword_only[] = {
      {"top_cell", false}, {"bbox", false}, {"merge", false}, {"thin_conductors", false}};
  // The 2 is the length of `positional` and has to follow it. The arrays are static because `sig`
  // is built once, on the first call, and is used again by later ones.
  static const Signature sig{"rfic_from_gds", nullptr, positional, 2, keyword_only};
  // Slots 0 and 1 are the positional arguments, 2 to 5 the keywords in the order of
  // `keyword_only`. Those are marked as not required, and one the caller left out has a null slot,
  // so each is tested before use.
  PyObject* bound[6];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(path, pyargs::extract_path(bound[0], "path"));
  // A pointer into the caller's Stack object, not a copy. The caller holds the arguments for the
  // length of the call, and a Stack does not change, so it stays usable down to the warnings
  // below.
  QUELLON_TRY(stack, noted(downcast_stack(bound[1]), "stack"));
  std::optional<std::string> top_cell;
  if (bound[2]) {
    QUELLON_TRY(t, pyargs::extract_opt_string(bound[2], "top_cell"));
    top_cell = std::move(t);
  }
  std::optional<rfic::LayoutWindow> window;
  // Left out (null) and given as None mean the same: no window. Otherwise four numbers are needed,
  // taken in the order x0, y0, x1, y1, and their order of size is not looked at here.
  if (bound[3] && bound[3] != Py_None) {
    QUELLON_TRY(b, noted(pyargs::to_f64_sequence_of_length(bound[3], 4), "bbox"));
    window = rfic::LayoutWindow{b[0], b[1], b[2], b[3]};
  }
  bool merge = true, thin_conductors = false;
  if (bound[4]) {
    QUELLON_TRY(v, pyargs::extract_bool(bound[4], "merge"));
    merge = v;
  }
  if (bound[5]) {
    QUELLON_TRY(v, pyargs::extract_bool(bound[5], "thin_conductors"));
    thin_conductors = v;
  }

  // Reading and placing a large layout take long: both answer Ctrl-C.
  QUELLON_TRY(layout, watched([&] { return rfic::load_gds_layout(path, top_cell); }));
  // `watched` wraps one result in another. QUELLON_TRY has already returned if the wait itself
  // failed, for instance on Ctrl-C; what is tested here is the loader's own result, whose error
  // goes through layout_error.
  if (!layout) return fail(layout_error(layout.error()));
  // The scene works on the payload's geometry and store directly, while the materials gather in
  // the scene. The payload must therefore stay where it is until the builder is done, and the
  // materials have to be brought over by hand afterwards.
  PyGeometry payload;
  LayoutScene scene{{}, payload.geometry, payload.store};
  QUELLON_TRY(placed, watched([&] {
    return rfic::build_layer_prisms(scene, layout->polygons, stack->layers(), window, merge, thin_conductors,
                                     layout->array_sources);
  }));
  if (!placed) return fail(layout_error(placed.error()));
  // Collected only after the prisms are placed, so a layout that fails to build gives its error
  // and no warnings. Texts on paths come first, those on unmapped layers after them.
  std::vector<std::string> left_out = rfic::left_out_path_warnings(*layout, stack->layers());
  // The loop keeps the returned list alive until it ends, so its strings can be moved out instead
  // of copied.
  for (std::string& w : rfic::unmapped_layer_warnings(*layout, stack->layers(), {})) left_out.push_back(std::move(w));
  QUELLON_TRY_STATUS(warn_left_out(left_out));
  QUELLON_TRY(materials, rfic_material_objects(scene.materials));
  // Has to come before `create_object`, which takes the payload away; a material added later would
  // not reach the Python object.
  payload.materials = std::move(materials);
  QUELLON_TRY(geometry, create_object(std::move(payload)));
  PyRef cell = pyconv::to_py(layout->cell);
  // PyTuple_Pack takes its own references to both items, so the locals may release theirs on
  // return.
  return expect_object(PyTuple_Pack(2, geometry.get(), cell.get()));
}

// Returns the tuple (geometry, report). Arguments are converted one by one in signature order,
// except for the contents of the ports, and the first bad one ends the call before the file is
// opened.
ObjectResult rfic_build(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"gds", "stack"};
  static constexpr KeywordParam keyword_only[] = {
      {"top_cell", true},        {"ports", true},       {"margin", true},      {"air", true},
      {"air_top", true},         {"pec_floor", true},   {"conductor_model", true}, {"band", true},
      {"mesh", true},            {"passivation", true}, {"pass_t_side", true}, {"pass_t_top", true},
      {"conformal_over", true},  {"boundary", true}};
  static const Signature sig{"rfic_build", nullptr, positional, 2, keyword_only};
  // Two positional slots and fourteen keywords. The numbers used below follow the order of
  // `keyword_only`, so a keyword inserted in the middle shifts every later index: one placed after
  // `air` would move `air_top` from 6 to 7. All are required, hence no test for null.
  PyObject* b[16];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  rfic::BuildOptions o;
  QUELLON_TRY(path, pyargs::extract_path(b[0], "gds"));
  QUELLON_TRY(stack_ref, noted(downcast_stack(b[1]), "stack"));
  // A full copy, so from here on the build no longer depends on the Python object.
  const rfic::Stack stack = *stack_ref;
  QUELLON_TRY(top_cell, pyargs::extract_opt_string(b[2], "top_cell"));
  o.top_cell = std::move(top_cell);
  // Only the list is taken here. The attributes of each port are read after the last plain
  // argument, so a `boundary` of the wrong type is reported before a port with a bad `axis`.
  QUELLON_TRY(port_objects, noted(pyargs::to_list(b[3], &new_reference), "ports"));
  QUELLON_TRY(margin, pyargs::extract_f64(b[4], "margin"));
  o.margin = margin;
  QUELLON_TRY(air, pyargs::extract_f64(b[5], "air"));
  o.air = air;
  QUELLON_TRY(air_top, pyargs::extract_opt_f64_arg(b[6], "air_top"));
  o.air_top = air_top;
  QUELLON_TRY(pec_floor, pyargs::extract_bool(b[7], "pec_floor"));
  o.pec_floor = pec_floor;
  // None leaves the map as a new BuildOptions has it. In a dict, keys and values must both be
  // texts; whether they name a layer and a known model is not checked here.
  if (b[8] != Py_None) {
    QUELLON_TRY(models, noted(str_keyed_map(b[8], &pyargs::to_string), "conductor_model"));
    o.conductor_model = std::move(models);
  }
  QUELLON_TRY(band, pyargs::extract_band(b[9]));
  o.band = band;
  QUELLON_TRY(mesh, noted(mesh_arg(b[10]), "mesh"));
  o.mesh = std::move(mesh);
  QUELLON_TRY(passivation, pyargs::extract_string(b[11], "passivation"));
  o.passivation = std::move(passivation);
  QUELLON_TRY(pass_t_side, pyargs::extract_f64(b[12], "pass_t_side"));
  o.pass_t_side = pass_t_side;
  QUELLON_TRY(pass_t_top, pyargs::extract_opt_f64_arg(b[13], "pass_t_top"));
  o.pass_t_top = pass_t_top;
  QUELLON_TRY(conformal_over, pyargs::extract_opt_string(b[14], "conformal_over"));
  o.conformal_over = std::move(conformal_over);
  QUELLON_TRY(boundary, pyargs::extract_string(b[15], "boundary"));
  o.boundary = std::move(boundary);
  // Ports are appended in the caller's order. An error in one of them names the attribute but not
  // the port's position.
  for (const PyRef& object : port_objects) {
    QUELLON_TRY(port, via_port(object.get()));
    o.ports.push_back(std::move(port));
  }

  PyGeometry payload;
  LayoutScene scene{{}, payload.geometry, payload.store};
  QUELLON_TRY(built, watched([&] { return rfic::build_rfic_model(scene, path, stack, o); }));
  if (!built) return fail(layout_error(built.error()));
  // The texts are only read here and stay in `built`, so the same ones appear again under
  // `warnings` in the report. If a filter raises one, the finished geometry is dropped with the
  // payload.
  QUELLON_TRY_STATUS(warn_left_out(built->warnings));
  QUELLON_TRY(materials, rfic_material_objects(scene.materials));
  payload.materials = std::move(materials);
  QUELLON_TRY(report, build_report(*built));
  // Moved only after build_report has read the result, and before the payload itself is moved on.
  // Of the three functions here, this is the one that fills `layout_conductors`.
  payload.layout_conductors = std::move(built->drawn);
  QUELLON_TRY(geometry, create_object(std::move(payload)));
  return expect_object(PyTuple_Pack(2, geometry.get(), report.get()));
}

// Returns the tuple (geometry, report) like rfic_build, but from an in-memory document: no file is
// read here.
ObjectResult rfic_from_fem_json(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"doc"};
  static constexpr KeywordParam keyword_only[] = {
      {"stack", true},       {"via_mode", true},    {"footprint_margin", true}, {"air_height_um", true},
      {"conductor_maxh_um", true}, {"port_maxh_um", true}, {"port_tab_um", true}, {"port_inset_um", true},
      {"port_z0", true}};
  static const Signature sig{"rfic_from_fem_json", nullptr, positional, 1, keyword_only};
  PyObject* b[10];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  std::optional<rfic::Stack> stack;
  // None leaves the optional empty, and the builder is then handed a null pointer in place of a
  // stack. Otherwise the optional holds its own copy, which the pointer refers to during the
  // build.
  if (b[1] != Py_None) {
    QUELLON_TRY(given, noted(downcast_stack(b[1]), "stack"));
    stack = *given;
  }
  rfic::FemJsonOptions o;
  QUELLON_TRY(via_mode, pyargs::extract_string(b[2], "via_mode"));
  o.via_mode = std::move(via_mode);
  QUELLON_TRY(margin, pyargs::extract_f64(b[3], "footprint_margin"));
  o.footprint_margin = margin;
  QUELLON_TRY(air, pyargs::extract_f64(b[4], "air_height_um"));
  o.air_height_um = air;
  QUELLON_TRY(conductor_maxh, pyargs::extract_f64(b[5], "conductor_maxh_um"));
  o.conductor_maxh_um = conductor_maxh;
  QUELLON_TRY(port_maxh, pyargs::extract_f64(b[6], "port_maxh_um"));
  o.port_maxh_um = port_maxh;
  QUELLON_TRY(tab, pyargs::extract_f64(b[7], "port_tab_um"));
  o.port_tab_um = tab;
  QUELLON_TRY(inset, pyargs::extract_opt_f64_arg(b[8], "port_inset_um"));
  o.port_inset_um = inset;
  QUELLON_TRY(z0, pyargs::extract_f64(b[9], "port_z0"));
  o.port_z0 = z0;
  // Tested before the document is converted, so a wrong mode is reported without the cost of
  // writing and reading a large document, and ahead of any error in it.
  if (o.via_mode != "merged" && o.via_mode != "cells")
    return fail(PyError::value_error(fmt::format("via_mode must be 'merged' or 'cells', got \"{}\"", o.via_mode)));
  // The document is an object that `json.dumps` can write, normally a dict. JSON text is not
  // parsed: a str becomes one JSON string, not the document written in it. From here on the build
  // works on this C++ value, apart from the Python object.
  QUELLON_TRY(doc, json_value_of(b[0]));

  PyGeometry payload;
  LayoutScene scene{{}, payload.geometry, payload.store};
  // The outline work between the kernel builds takes long too: the whole scene answers Ctrl-C.
  QUELLON_TRY(built, watched([&] { return rfic::build_fem_json_scene(scene, doc, stack ? &*stack : nullptr, o); }));
  if (!built) return fail(layout_error(built.error()));
  QUELLON_TRY(materials, rfic_material_objects(scene.materials));
  payload.materials = std::move(materials);
  QUELLON_TRY(report, fem_json_report(*built));
  QUELLON_TRY(geometry, create_object(std::move(payload)));
  // Said after both objects exist, unlike in the other two functions. If a filter turns a text
  // into an exception, the geometry and the report are released and the caller gets only the
  // exception.
  QUELLON_TRY_STATUS(warn_left_out(built->warnings));
  return expect_object(PyTuple_Pack(2, geometry.get(), report.get()));
}

}  // namespace quellon::py
