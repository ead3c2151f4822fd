// Methods of the Python class Geometry that read and set what keys name besides
// materials and physics: names and target sizes of objects and faces, and the keys
// that no physics object sits on.
#include <optional>
#include <string>

#include "python/args.hpp"
#include "python/geometry.hpp"
#include "python/geometry_conv.hpp"
#include "python/geometry_methods.hpp"
#include "python/pyargs.hpp"

namespace quellon::py {
namespace {

using geometry_methods::Bound;
using geometry_methods::none;
using geometry_methods::opt_f64;
using pyconv::to_py;

constexpr const char* kKey[] = {"key"};

ObjectResult name(PyObject* self, FastArgs call) {
  static const Signature sig{"name", "Geometry", kKey, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(key, pyargs::extract_key(bound[0], "key"));
  std::optional<std::string> text = geometry::key_name(me.payload.geometry, key);
  return text ? to_py(*text) : none();
}

ObjectResult set_name(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"key", "name"};
  static const Signature sig{"set_name", "Geometry", positional, 1, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(key, pyargs::extract_key(bound[0], "key"));
  std::optional<std::string> text;
  if (bound[1]) {
    QUELLON_TRY(t, pyargs::extract_opt_string(bound[1], "name"));
    text = std::move(t);
  }
  QUELLON_TRY_STATUS(from_result(geometry::set_key_name(me.payload.geometry, key, std::move(text))));
  return none();
}

ObjectResult maxh(PyObject* self, FastArgs call) {
  static const Signature sig{"maxh", "Geometry", kKey, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(key, pyargs::extract_key(bound[0], "key"));
  return opt_f64(geometry::key_maxh(me.payload.geometry, key));
}

ObjectResult set_maxh(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"keys", "h"};
  static const Signature sig{"set_maxh", "Geometry", positional, 1, {}};
  Bound<2> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "keys"));
  std::optional<double> h;
  if (bound[1]) {
    QUELLON_TRY(v, pyargs::extract_opt_f64_arg(bound[1], "h"));
    h = v;
  }
  geometry::set_key_maxh(me.payload.geometry, keys, h);
  return none();
}

ObjectResult select_unassigned(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"keys"};
  static const Signature sig{"select_unassigned", "Geometry", positional, 1, {}};
  Bound<1> bound;
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyGeometry>(self));
  QUELLON_TRY(keys, pyargs::extract_keys(bound[0], "keys"));
  const PyGeometry& g = me.payload;
  QUELLON_TRY(positions, from_result(geometry::unassigned_keys(g.store, g.loaded(), keys)));
  return pyconv::usize_vec_into_list({positions.begin(), positions.end()});
}

}  // namespace

std::span<const PyMethodDef> geometry_methods::keys() {
  static const PyMethodDef methods[] = {
      method<name>("name",
                   "name($self, key)\n--\n\n"
                   "The name of an object or a face (a sheet's own selection is the sheet object)."),
      method<set_name>("set_name", "set_name($self, key, name=None)\n--\n\n"),
      method<maxh>("maxh",
                   "maxh($self, key)\n--\n\n"
                   "The size set on an object (its own, not its material's) or a face; a sheet seen "
                   "as a face is the sheet object."),
      method<set_maxh>("set_maxh",
                       "set_maxh($self, keys, h=None)\n--\n\n"
                       "Target size `h` on objects and faces (a sheet seen as a face sizes the sheet; "
                       "`None` clears an object's own size); edges and the groups of a loaded mesh "
                       "(which is not remeshed) are skipped."),
      method<select_unassigned>("select_unassigned",
                                "select_unassigned($self, keys)\n--\n\n"
                                "The positions of the handles no physics object sits on."),
  };
  return methods;
}

}  // namespace quellon::py
