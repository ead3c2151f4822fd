// Geometry.preview: a coarse triangulation of every face for display, as
// (face id, corners, normals) tuples.
#include <string>
#include <utility>
#include <vector>

#include "geom/preview.hpp"
#include "python/args.hpp"
#include "python/geometry.hpp"
#include "python/geometry_methods.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"

namespace quellon::py {

// Arguments are bound before self is borrowed, so a bad call returns before the geometry is
// reached, and the Python list is built only once the whole triangulation has succeeded.
ObjectResult geometry_methods::preview(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"target_triangles"};
  static const Signature sig{"preview", "Geometry", positional, 0, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  std::uint64_t target = 4000;
  // An omitted argument leaves the slot empty and keeps 4000; passing 500 replaces it.
  if (bound[0]) {
    QUELLON_TRY(t, pyargs::extract_usize(bound[0], "target_triangles"));
    target = t;
  }
  QUELLON_TRY(faces, from_result(geometry::preview(me.payload.geometry, target)));
  return pyconv::records_into_list(std::move(faces), [](geometry::PreviewFace f) -> PyResult<PyRef> {
    // Braces reject narrowing: a signed or wider face id type would fail to compile here.
    PyRef id = pyconv::to_py(std::uint64_t{f.face});
    // The lambda owns its face by value, so both arrays can be moved out.
    PyRef corners = pyconv::f64_vec_into_list(std::move(f.corners));
    PyRef normals = pyconv::f64_vec_into_list(std::move(f.normals));
    return tuple_of({&id, &corners, &normals});
  });
}

}  // namespace quellon::py
