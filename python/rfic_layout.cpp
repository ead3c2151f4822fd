#include "python/rfic_layout.hpp"

#include "python/args.hpp"
#include "python/geometry.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/rfic.hpp"

namespace quellon::py {

const char* const kRficFromGdsDoc =
    "rfic_from_gds(path, stack, *, top_cell=None, bbox=None, merge=True, thin_conductors=False)\n"
    "--\n"
    "\n"
    "Every stack layer of the GDS layout as prisms (sheets with\n"
    "`thin_conductors` for metals), named after the layer; returns the\n"
    "geometry and the cell name.";

PyResult<std::vector<PyRef>> rfic_material_objects(const std::vector<NativeMaterial>& materials) {
  PyRef module = PyRef::steal(PyImport_ImportModule("quellon.materials"));
  if (!module) return fail(PyError::fetch());
  std::vector<PyRef> objects;
  objects.reserve(materials.size());
  for (std::size_t k = 0; k < materials.size(); ++k) {
    const NativeMaterialSpec& m = materials[k].spec;
    PyRef kwargs = expect_object(PyDict_New());
    QUELLON_TRY_STATUS(pyconv::dict_set_opt_f64(kwargs.get(), "maxh", m.maxh));
    PyRef object;
    if (m.air) {
      QUELLON_TRY(air, pyconv::getattr(module.get(), "Air"));
      QUELLON_TRY(made, pyconv::call_kwargs(air.get(), kwargs.get()));
      object = std::move(made);
    } else {
      QUELLON_TRY_STATUS(pyconv::dict_set_f64(kwargs.get(), "tand", m.tand));
      QUELLON_TRY_STATUS(pyconv::dict_set_f64(kwargs.get(), "conductivity", m.conductivity));
      QUELLON_TRY_STATUS(pyconv::dict_set_object(
          kwargs.get(), "cond_diag", m.cond_diag ? pyconv::vec3_into_list(*m.cond_diag) : PyRef::borrow(Py_None)));
      QUELLON_TRY(dielectric, pyconv::getattr(module.get(), "Dielectric"));
      QUELLON_TRY(made, pyconv::call_f64_kwargs(dielectric.get(), m.er, kwargs.get()));
      object = std::move(made);
    }
    if (materials[k].name != objects.size())
      return fail(PyError::runtime_error("a native builder added materials out of order"));
    objects.push_back(std::move(object));
  }
  return objects;
}

ObjectResult rfic_from_gds(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"path", "stack"};
  static constexpr KeywordParam keyword_only[] = {
      {"top_cell", false}, {"bbox", false}, {"merge", false}, {"thin_conductors", false}};
  static const Signature sig{"rfic_from_gds", nullptr, positional, 2, keyword_only};
  PyObject* bound[6];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(path, pyargs::extract_path(bound[0], "path"));
  QUELLON_TRY(stack, noted(downcast_stack(bound[1]), "stack"));
  std::optional<std::string> top_cell;
  if (bound[2]) {
    QUELLON_TRY(t, pyargs::extract_opt_string(bound[2], "top_cell"));
    top_cell = std::move(t);
  }
  std::optional<rfic::LayoutWindow> window;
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

  auto layout = rfic::load_gds_layout(path, top_cell);
  if (!layout) return fail(PyError::value_error(layout.error().message));
  PyGeometry payload;
  LayoutScene scene{{}, payload.geometry, payload.store};
  auto placed = rfic::build_layer_prisms(scene, layout->polygons, stack->layers(), window, merge, thin_conductors);
  if (!placed) return fail(PyError::value_error(placed.error().message));
  QUELLON_TRY(materials, rfic_material_objects(scene.materials));
  payload.materials = std::move(materials);
  QUELLON_TRY(geometry, create_object(std::move(payload)));
  PyRef cell = pyconv::to_py(layout->cell);
  return expect_object(PyTuple_Pack(2, geometry.get(), cell.get()));
}

}  // namespace quellon::py
