// The extension module quellon._native: its one exported entry, the table of what it
// offers and the execution step that fills a new module object.
#include <cstdlib>
#include <cstring>

#include "common/cancel.hpp"
#include "common/memory_budget.hpp"
#include "python/fd.hpp"
#include "python/fd_results.hpp"
#include "python/frame.hpp"
#include "python/geometry.hpp"
#include "python/module_add.hpp"
#include "python/rfic.hpp"
#include "python/rfic_layout.hpp"
#include "python/td.hpp"
#include "python/testing.hpp"
#include "python/watched.hpp"

namespace quellon::py {
namespace {

// One entry of the module: a class (its type object, made on first use) or a module
// function (its method record).
struct Export {
  const char* name;          // the class name; a function takes its name from `function`
  PyTypeObject* (*type)();   // class
  PyMethodDef function;      // function (ml_name null for a class)
};

template <class Payload>
Export export_class(const char* name) {
  return {name, &type_object<Payload>, kEndMethods};
}

Export export_function(PyMethodDef def) { return {nullptr, nullptr, def}; }

// What the module offers, in the order of its `__all__`: classes first, then the
// module functions. A new class or function is one more line here, e.g.
//   export_class<PySimulation>("Simulation"),
//   export_function(method<renormalize_sparams>("renormalize_sparams", doc)),
Export exports[] = {
    export_class<Model>("Model"),
    export_class<PyGeometry>("Geometry"),
    export_class<FemMesh>("FemMesh"),
    export_class<MeshStats>("MeshStats"),
    export_class<PySimulation>("Simulation"),
    export_class<fd::SweepResult>("SweepResult"),
    export_class<PyEigenmode>("Eigenmode"),
    export_class<PyRadiationPattern>("RadiationPattern"),
    export_class<fd::ErrorIndicator>("ErrorIndicator"),
    export_class<td::PyTdSession>("TdSession"),
    export_class<td::GaussianPulse>("GaussianPulse"),
    export_function(method<renormalize_sparams>("renormalize_sparams", kRenormalizeSparamsDoc)),
    export_function(method<rfic_build>("rfic_build", kRficBuildDoc)),
    export_function(method<rfic_from_gds>("rfic_from_gds", kRficFromGdsDoc)),
    export_function(method<rfic_from_fem_json>("rfic_from_fem_json", kRficFromFemJsonDoc)),
};

// The classes and their caches are shared by the whole process, which is one
// interpreter's: a second interpreter would see objects of the first.
PyResult<void> check_interpreter() {
  static const std::int64_t first = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != first)
    return fail(PyError(PyExc_ImportError,
                        "quellon._native cannot be loaded in a sub-interpreter: its classes "
                        "belong to the interpreter that imported it first"));
  return {};
}

PyResult<void> module_exec(PyObject* module) {
  if (!module) return fail(PyError::fetch());
  if (!PyModule_Check(module)) return fail(PyError::not_an_instance(module, "PyModule"));
  QUELLON_TRY_STATUS(check_interpreter());
  // Before any thread of ours allocates: under ulimit -v, bound the allocator's arenas.
  memory::fit_allocator_to_address_limit();
  // Long native work (kernel builds, meshing) is watched for Ctrl-C.
  cancel::set_long_runner(&watch_long_work);
  for (Export& e : exports) {
    if (e.type)
      QUELLON_TRY_STATUS(module_add(module, e.name, reinterpret_cast<PyObject*>(e.type())));
    else
      QUELLON_TRY_STATUS(module_add_function(module, &e.function));
  }
  QUELLON_TRY_STATUS(register_rfic_classes(module));
  // Binding checks that need native classes and functions of their own; kept off
  // `__all__`, and only there when asked for.
  const char* testing = std::getenv("QUELLON_TESTING");
  if (testing && std::strcmp(testing, "1") == 0) QUELLON_TRY_STATUS(add_testing_module(module));
  return {};
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&status_entry<module_exec>)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "quellon, frequency- and time-domain EM FEM solver.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quellon::py

extern "C" PyMODINIT_FUNC PyInit__native(void) {
  return PyModuleDef_Init(&quellon::py::module_def);
}
