#pragma once
// What every native-backed Python object has in common: its layout (interpreter
// header, payload, borrow flag, owner thread), the class definition it is made
// from, its creation around a payload, its release, and the checks a body makes
// on it before it runs (thread binding, shared or exclusive borrow).
//
// A payload type P becomes a Python class by specialising NativeClass<P> in the
// binding header of its area (python/td.hpp, python/fd.hpp, ...):
//   template <> struct NativeClass<P> {
//     static constexpr bool has_borrow_flag = true;     // false for immutable classes
//     static constexpr const char* owner_type_path = nullptr;  // or "quellon::PyX": thread-bound
//     static ClassSpec spec();  // class_spec<P>("module.Name", doc) with its slots and tables
//   };
// and one line in the module's export table (python/lib.cpp). type_object<P>() builds
// the type object once, on first use.
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "python/frame.hpp"
#include "python/py_error.hpp"

namespace quellon::py {

template <class Payload>
struct NativeClass;

// A process-unique identifier of the calling thread (never reused).
std::uint64_t current_thread_id();

// 0 = free, n > 0 = n shared borrows, -1 = one exclusive borrow.
using BorrowFlag = std::atomic<std::intptr_t>;

// A shared borrow held for the length of a call; given back on every path out.
class SharedBorrow {
 public:
  static PyResult<SharedBorrow> take(BorrowFlag& flag);
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (flag_) flag_->fetch_sub(1, std::memory_order_release);
  }

 private:
  explicit SharedBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

// An exclusive borrow held for the length of a call.
class ExclusiveBorrow {
 public:
  static PyResult<ExclusiveBorrow> take(BorrowFlag& flag);
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) flag_->store(0, std::memory_order_release);
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

namespace detail {
struct NoBorrowFlag {};
struct NoOwner {};
// Refuses with a RuntimeError ("{} is unsendable, but sent to another thread") when
// `owner` is not the calling thread: the payload is not made for two threads.
PyResult<void> check_owner_thread(std::uint64_t owner, const char* type_path);
// Reports a thread-bound object released on a foreign thread through the unraisable hook.
void report_foreign_release(PyObject* type, const char* type_path);
void free_object(PyObject* self);
}  // namespace detail

template <class Payload>
inline constexpr bool is_thread_bound = NativeClass<Payload>::owner_type_path != nullptr;

// The body of an instance, in order: header, payload, borrow flag, owner thread.
template <class Payload>
struct NativeObject {
  PyObject ob_base;
  Payload payload;
  [[no_unique_address]] std::conditional_t<NativeClass<Payload>::has_borrow_flag, BorrowFlag,
                                           detail::NoBorrowFlag> borrow_flag;
  [[no_unique_address]] std::conditional_t<is_thread_bound<Payload>, std::uint64_t,
                                           detail::NoOwner> owner_thread;
};

template <class Payload>
NativeObject<Payload>* native(PyObject* self) {
  return reinterpret_cast<NativeObject<Payload>*>(self);
}

// The class definition a type object is built from.
struct ClassSpec {
  const char* name;  // module prefix, a dot and the class name
  const char* doc;   // null for none; may start with a signature line and "--"
  int basicsize;
  destructor release;
  newfunc constructor = nullptr;  // null: the class cannot be instantiated from Python
  reprfunc repr = nullptr;
  ternaryfunc call = nullptr;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* properties = nullptr;
};

// Builds the type object (immutable, not subclassable); a failure is reported through
// the unraisable hook and is an internal error "failed to create type object for `{}`".
PyTypeObject* make_type(const ClassSpec& spec);

// The type object of the class of payload P, made on first use and kept for the
// process. Making it can run Python code that lets another thread make it too; the
// first one stored wins.
template <class Payload>
PyTypeObject* type_object() {
  static PyTypeObject* type = nullptr;
  if (!type) keep_first(type, make_type(NativeClass<Payload>::spec()));
  return type;
}

// Creates an instance of `type` around the payload: on allocation failure the
// payload is released and the Python error returned.
template <class Payload>
PyResult<PyRef> create_object(PyTypeObject* type, Payload payload) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc ? alloc(type, 0) : nullptr;
  if (!obj) return fail(PyError::fetch());
  auto* o = native<Payload>(obj);
  std::construct_at(&o->payload, std::move(payload));
  if constexpr (NativeClass<Payload>::has_borrow_flag) std::construct_at(&o->borrow_flag, 0);
  if constexpr (is_thread_bound<Payload>) o->owner_thread = current_thread_id();
  return PyRef::steal(obj);
}

template <class Payload>
PyResult<PyRef> create_object(Payload payload) {
  return create_object(type_object<Payload>(), std::move(payload));
}

// The release slot: a thread-bound payload is released only on its own thread.
template <class Payload>
void release_object(PyObject* self) {
  auto* o = native<Payload>(self);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  bool release_payload = true;
  if constexpr (is_thread_bound<Payload>) {
    if (o->owner_thread != current_thread_id()) {
      detail::report_foreign_release(type, NativeClass<Payload>::owner_type_path);
      release_payload = false;  // kept for the rest of the process
    }
  }
  if (release_payload) std::destroy_at(&o->payload);
  detail::free_object(self);
}

// The payload of `self` for a body that only reads it: thread check, then a shared borrow.
template <class Payload>
struct Shared {
  const Payload& payload;
  SharedBorrow borrow;
};
template <class Payload>
PyResult<Shared<Payload>> borrow_shared(PyObject* self) {
  auto* o = native<Payload>(self);
  if constexpr (is_thread_bound<Payload>)
    QUELLON_TRY_STATUS(detail::check_owner_thread(o->owner_thread, NativeClass<Payload>::owner_type_path));
  auto b = SharedBorrow::take(o->borrow_flag);
  if (!b) return fail(std::move(b).error());
  return Shared<Payload>{o->payload, std::move(b).value()};
}

// The payload of `self` for a body that changes it: thread check, then an exclusive borrow.
template <class Payload>
struct Exclusive {
  Payload& payload;
  ExclusiveBorrow borrow;
};
template <class Payload>
PyResult<Exclusive<Payload>> borrow_exclusive(PyObject* self) {
  auto* o = native<Payload>(self);
  if constexpr (is_thread_bound<Payload>)
    QUELLON_TRY_STATUS(detail::check_owner_thread(o->owner_thread, NativeClass<Payload>::owner_type_path));
  auto b = ExclusiveBorrow::take(o->borrow_flag);
  if (!b) return fail(std::move(b).error());
  return Exclusive<Payload>{o->payload, std::move(b).value()};
}

// The payload of an immutable class (no borrow flag, no thread binding).
template <class Payload>
const Payload& immutable_payload(PyObject* self) {
  static_assert(!NativeClass<Payload>::has_borrow_flag && !is_thread_bound<Payload>);
  return native<Payload>(self)->payload;
}

// The class definition of a payload type with its layout and release slot filled in.
template <class Payload>
ClassSpec class_spec(const char* name, const char* doc) {
  return ClassSpec{name, doc, static_cast<int>(sizeof(NativeObject<Payload>)),
                   &release_entry<&release_object<Payload>>};
}

}  // namespace quellon::py
