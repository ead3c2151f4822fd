/*
 * Exposes a GDS layout loader and polygon union and growth to Python as plain lists and tuples.
 * Each entry function binds its arguments, converts them to native geometry, runs the native
 * operation and converts the result back; a failed step returns its error early through the
 * QUELLON_TRY macros. The two loader functions share one argument and loading path, and the two
 * region functions share the nested list converters. add_layout_testing attaches the functions to
 * the module it is given.
 */
#include "python/testing_layout.hpp"

#include "geom/geom.hpp"
#include "python/args.hpp"
#include "python/module_add.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"

namespace quellon::py {
namespace {

PyRef ring_to_py(const Ring2& ring) {
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(ring.size())));
  for (std::size_t k = 0; k < ring.size(); ++k) {
    PyRef x = pyconv::to_py(ring[k][0]), y = pyconv::to_py(ring[k][1]);
    // PyList_SetItem steals the tuple's reference, hence release(). PyTuple_Pack takes references
    // of its own, so x and y still drop theirs at the end of each pass.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), expect_object(PyTuple_Pack(2, x.get(), y.get())).release());
  }
  return list;
}

// Asking for exactly two numbers is what makes xy[0] and xy[1] valid below.
PyResult<Point2> point_from_py(PyObject* v) {
  QUELLON_TRY(xy, pyargs::to_f64_sequence_of_length(v, 2));
  return Point2{xy[0], xy[1]};
}

// The converters nest: a shape is a list of rings, a ring a list of points, and each level hands
// the next one to to_list.
PyResult<Ring2> ring_from_py(PyObject* v) { return pyargs::to_list(v, &point_from_py); }
PyResult<Shape2> shape_from_py(PyObject* v) { return pyargs::to_list(v, &ring_from_py); }

// Mirrors the nesting that shape_from_py reads, with one more list around it: a single square with
// one hole comes back as [[outer, hole]]. An empty region gives an empty list.
PyRef region_to_py(const std::vector<Shape2>& region) {
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(region.size())));
  for (std::size_t k = 0; k < region.size(); ++k) {
    PyRef rings = expect_object(PyList_New(static_cast<Py_ssize_t>(region[k].size())));
    for (std::size_t r = 0; r < region[k].size(); ++r)
      PyList_SetItem(rings.get(), static_cast<Py_ssize_t>(r), ring_to_py(region[k][r]).release());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), rings.release());
  }
  return list;
}

// The layout of a call (path, top_cell=None); the loader's refusal as ValueError.
PyResult<rfic::GdsLayout> load_from_call(const char* function, FastArgs call) {
  static constexpr const char* positional[] = {"path", "top_cell"};
  // Not static, unlike the signatures below: function differs between the two callers, and a
  // static would keep the name of whichever called first. Only path is required.
  const Signature sig{function, nullptr, positional, 1, {}};
  PyObject* b[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(path, pyargs::extract_path(b[0], "path"));
  std::optional<std::string> top;
  // An omitted top_cell leaves b[1] null, so it is tested before extraction and top stays empty.
  if (b[1]) {
    QUELLON_TRY(t, pyargs::extract_opt_string(b[1], "top_cell"));
    top = std::move(t);
  }
  auto layout = rfic::load_gds_layout(path, top);
  if (!layout) return fail(PyError::value_error(layout.error().message));
  return std::move(layout).value();
}

// load_gds_layout(path, top_cell=None) -> (cell, [(layer, datatype, [(x, y), ...])]).
ObjectResult load_layout(PyObject*, FastArgs call) {
  QUELLON_TRY(layout, load_from_call("load_gds_layout", call));
  PyRef polygons = expect_object(PyList_New(static_cast<Py_ssize_t>(layout.polygons.size())));
  for (std::size_t k = 0; k < layout.polygons.size(); ++k) {
    const rfic::LayerPolygon& p = layout.polygons[k];
    PyRef layer = pyconv::to_py(p.layer), datatype = pyconv::to_py(p.datatype), points = ring_to_py(p.points);
    PyList_SetItem(polygons.get(), static_cast<Py_ssize_t>(k),
                   expect_object(PyTuple_Pack(3, layer.get(), datatype.get(), points.get())).release());
  }
  PyRef cell = pyconv::to_py(layout.cell);
  // No release() here: the tuple adds its own references to cell and polygons.
  return expect_object(PyTuple_Pack(2, cell.get(), polygons.get()));
}

// gds_layout_size(path, top_cell=None) -> (cell, polygons, points): the loader alone,
// without building Python lists (for timing).
ObjectResult layout_size(PyObject*, FastArgs call) {
  QUELLON_TRY(layout, load_from_call("gds_layout_size", call));
  std::uint64_t points = 0;
  // Sums over all polygons: two of 4 and 6 points report 2 polygons and 10 points.
  for (const rfic::LayerPolygon& p : layout.polygons) points += p.points.size();
  PyRef cell = pyconv::to_py(layout.cell), n = pyconv::to_py(std::uint64_t{layout.polygons.size()}),
        m = pyconv::to_py(points);
  return expect_object(PyTuple_Pack(3, cell.get(), n.get(), m.get()));
}

// region_union(polygons) and region_grow(polygons, distance): polygons as lists of
// rings of (x, y), outer ring first.
ObjectResult region_union(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"polygons"};
  static const Signature sig{"region_union", nullptr, positional, 1, {}};
  PyObject* b[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(polygons, pyargs::to_list(b[0], &shape_from_py));
  QUELLON_TRY(region, from_result(rfic::region::union_(polygons)));
  return region_to_py(region);
}

ObjectResult region_grow(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"polygons", "distance"};
  static const Signature sig{"region_grow", nullptr, positional, 2, {}};
  PyObject* b[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, b));
  QUELLON_TRY(polygons, pyargs::to_list(b[0], &shape_from_py));
  // Read after the polygons, so when both arguments are bad the polygon error is the one raised.
  QUELLON_TRY(distance, pyargs::extract_f64(b[1], "distance"));
  QUELLON_TRY(region, from_result(rfic::region::grow(polygons, distance)));
  return region_to_py(region);
}

}  // namespace

PyResult<void> add_layout_testing(PyObject* testing) {
  // Static because CPython function objects keep a pointer to their PyMethodDef, which must
  // outlive this call.
  static PyMethodDef functions[] = {
      method<load_layout>("load_gds_layout"),
      method<layout_size>("gds_layout_size"),
      method<region_union>("region_union"),
      method<region_grow>("region_grow"),
  };
  // Stops at the first failure; functions added before it stay on the module.
  for (PyMethodDef& def : functions) QUELLON_TRY_STATUS(module_add_function(testing, &def));
  return {};
}

}  // namespace quellon::py
