#pragma once
// The Python class MeshSpec of "quellon.rfic": a layout build's mesh sizes, their
// scaled readers and the mesh policy of the presets.
#include "geom/geom.hpp"
#include "python/native_object.hpp"

namespace quellon::py {

template <>
struct NativeClass<rfic::MeshSpec> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

}  // namespace quellon::py
