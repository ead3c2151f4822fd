#pragma once
// Bindings of the time-domain classes.
#include "python/native_object.hpp"
#include "td/td.hpp"

namespace quellon::py {

template <>
struct NativeClass<td::GaussianPulse> {
  static constexpr bool has_borrow_flag = false;  // immutable after construction
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

}  // namespace quellon::py
