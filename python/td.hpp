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

// TdSession: the DG operator of a problem with its steppers and runs; bound to the
// thread that created it.
template <>
struct NativeClass<td::PyTdSession> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = "quellon::td::PyTdSession";
  static ClassSpec spec();
};

}  // namespace quellon::py
