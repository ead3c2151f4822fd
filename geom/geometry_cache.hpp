#pragma once
// The once-built kernel model of a geometry: empty after every edit, then either the
// built value or the error that stopped the build, until the next edit.
// A failed build is not retried before then, except one refused for want of memory:
// that holds only for the memory the process could reach at the time.
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "geom/face_key.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon {

// What one build of the kernel model yields (kernel_build.hpp).
struct GeometryBuild {
  // Held by pointer: moving a kernel model empties its B-rep cell, and the assembled
  // scene is costly to rebuild.
  std::unique_ptr<const tessark::KernelModel> model;
  std::vector<ObjectSlot> slots;  // one per object id
  // The model's topology, sharing the assembled scene it was measured on; null only in
  // a value made by hand.
  std::shared_ptr<const tessark::Topology> topology;
  std::vector<FaceRecord> faces;  // one per topology face that belongs to an object
};

class GeometryCache {
 public:
  bool empty() const { return std::holds_alternative<std::monostate>(state_); }
  bool built() const { return std::holds_alternative<Value>(state_); }
  bool failed() const { return std::holds_alternative<Error>(state_); }

  // Releases the value or the error text; the cell is empty again.
  void drop() { state_ = std::monostate{}; }

  // The built value, running `build` (a callable returning Result<GeometryBuild>)
  // first when the cell is empty; a stored or new failure comes back as it was made
  // (a file error stays the system's error, a bad file a ValueError). A
  // once-cell: filling it is no change of the description, so a const cache fills too.
  template <class Build>
  Result<const GeometryBuild*> get(Build&& build) const {
    if (empty()) {
      Result<GeometryBuild> r = std::forward<Build>(build)();
      if (r.ok()) {
        state_ = std::make_unique<const GeometryBuild>(std::move(r).value());
      } else if (r.error().kind == ErrorKind::Memory) {
        return fail(std::move(r).error());
      } else {
        state_ = std::move(r).error();
      }
    }
    if (const Error* error = std::get_if<Error>(&state_)) return fail(*error);
    return std::get<Value>(state_).get();
  }

  // The built value, or null when the cell is empty or failed.
  const GeometryBuild* value() const {
    const Value* v = std::get_if<Value>(&state_);
    return v ? v->get() : nullptr;
  }
  // The stored error text, or null.
  const std::string* error_text() const {
    const Error* error = std::get_if<Error>(&state_);
    return error ? &error->message : nullptr;
  }

 private:
  using Value = std::unique_ptr<const GeometryBuild>;
  mutable std::variant<std::monostate, Value, Error> state_;
};

}  // namespace quellon
