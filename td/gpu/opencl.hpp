#pragma once
// The OpenCL runtime, opened by path at run time: the few types, constants and entry
// points the GPU operator uses, declared here (no platform header is compiled in),
// the symbolic names of the error codes, and owning handles that release their
// object when they go away.
//
// The library is OPENCL_DYLIB_PATH, else libOpenCL.so.1 (an ICD loader), read at
// every open; an opened library stays loaded for the life of the process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace quellon::td::cl {

using Int = std::int32_t;
using Uint = std::uint32_t;
using Ulong = std::uint64_t;
using Bitfield = Ulong;

// Opaque runtime objects: only their pointers cross the interface.
struct PlatformObject;
struct DeviceObject;
struct ContextObject;
struct QueueObject;
struct ProgramObject;
struct KernelObject;
struct MemObject;
struct EventObject;
using Platform = PlatformObject*;
using Device = DeviceObject*;
using Context = ContextObject*;
using Queue = QueueObject*;
using Program = ProgramObject*;
using Kernel = KernelObject*;
using Mem = MemObject*;
using Event = EventObject*;

// Status codes the operator tells apart, and the two of our own for a library that
// cannot be used (outside the runtime's range).
inline constexpr Int SUCCESS = 0;
inline constexpr Int DEVICE_NOT_FOUND = -1;
inline constexpr Int BUILD_PROGRAM_FAILURE = -11;
inline constexpr Int PLATFORM_NOT_FOUND_KHR = -1001;
inline constexpr Int DLOPEN_RUNTIME_LOAD_FAILED = -100001;
inline constexpr Int DLOPEN_FUNCTION_NOT_AVAILABLE = -100002;

inline constexpr Uint BLOCKING = 1;  // CL_TRUE: a read or write returns when it is done
inline constexpr Bitfield DEVICE_TYPE_CPU = 1u << 1;
inline constexpr Bitfield DEVICE_TYPE_GPU = 1u << 2;
inline constexpr Bitfield DEVICE_TYPE_ALL = 0xFFFFFFFFu;
inline constexpr Bitfield QUEUE_PROFILING_ENABLE = 1u << 1;
inline constexpr Bitfield MEM_READ_WRITE = 1u << 0;
inline constexpr Bitfield MEM_READ_ONLY = 1u << 2;

// Device, program and kernel queries.
inline constexpr Uint DEVICE_MAX_WORK_ITEM_DIMENSIONS = 0x1003;
inline constexpr Uint DEVICE_MAX_WORK_GROUP_SIZE = 0x1004;
inline constexpr Uint DEVICE_MAX_WORK_ITEM_SIZES = 0x1005;
inline constexpr Uint DEVICE_MAX_CONSTANT_BUFFER_SIZE = 0x1020;
inline constexpr Uint DEVICE_MAX_CONSTANT_ARGS = 0x1021;
inline constexpr Uint DEVICE_LOCAL_MEM_SIZE = 0x1023;
inline constexpr Uint DEVICE_NAME = 0x102B;
inline constexpr Uint DEVICE_EXTENSIONS = 0x1030;
inline constexpr Uint PROGRAM_BUILD_LOG = 0x1183;
inline constexpr Uint KERNEL_WORK_GROUP_SIZE = 0x11B0;

// The entry points, looked up by name when the library is opened.
struct Api {
  Int (*clGetPlatformIDs)(Uint, Platform*, Uint*);
  Int (*clGetDeviceIDs)(Platform, Bitfield, Uint, Device*, Uint*);
  Int (*clGetDeviceInfo)(Device, Uint, std::size_t, void*, std::size_t*);
  Context (*clCreateContext)(const std::intptr_t*, Uint, const Device*,
                             void (*)(const char*, const void*, std::size_t, void*), void*, Int*);
  Queue (*clCreateCommandQueue)(Context, Device, Bitfield, Int*);
  Program (*clCreateProgramWithSource)(Context, Uint, const char**, const std::size_t*, Int*);
  Int (*clBuildProgram)(Program, Uint, const Device*, const char*, void (*)(Program, void*), void*);
  Int (*clGetProgramBuildInfo)(Program, Device, Uint, std::size_t, void*, std::size_t*);
  Kernel (*clCreateKernel)(Program, const char*, Int*);
  Int (*clGetKernelWorkGroupInfo)(Kernel, Device, Uint, std::size_t, void*, std::size_t*);
  Mem (*clCreateBuffer)(Context, Bitfield, std::size_t, void*, Int*);
  Int (*clEnqueueWriteBuffer)(Queue, Mem, Uint, std::size_t, std::size_t, const void*, Uint, const Event*, Event*);
  Int (*clEnqueueReadBuffer)(Queue, Mem, Uint, std::size_t, std::size_t, void*, Uint, const Event*, Event*);
  Int (*clSetKernelArg)(Kernel, Uint, std::size_t, const void*);
  Int (*clEnqueueNDRangeKernel)(Queue, Kernel, Uint, const std::size_t*, const std::size_t*, const std::size_t*, Uint,
                                const Event*, Event*);
  Int (*clFinish)(Queue);
  Int (*clReleaseKernel)(Kernel);
  Int (*clReleaseProgram)(Program);
  Int (*clReleaseMemObject)(Mem);
  Int (*clReleaseCommandQueue)(Queue);
  Int (*clReleaseContext)(Context);
};

// The runtime's entry points (the library opened once per path), or
// DLOPEN_RUNTIME_LOAD_FAILED / DLOPEN_FUNCTION_NOT_AVAILABLE.
Result<const Api*, Int> open_runtime();

// "CL_INVALID_VALUE", "DLOPEN_RUNTIME_LOAD_FAILED", ...; "UNKNOWN_ERROR" for a code
// no header names.
std::string error_name(Int code);

namespace detail {
Int release(const Api& api, Context c);
Int release(const Api& api, Queue q);
Int release(const Api& api, Program p);
Int release(const Api& api, Kernel k);
Int release(const Api& api, Mem m);
const char* release_call(Context);
const char* release_call(Queue);
const char* release_call(Program);
const char* release_call(Kernel);
const char* release_call(Mem);
// "  TD: Error: {call}: {code name}" on standard error.
void log_failed_release(const char* call, Int code);
}  // namespace detail

// Owns one runtime object and releases it when it goes away. A release that fails
// is written to standard error and otherwise ignored: it happens in destructors,
// where nothing could act on it.
template <class T>
class Owned {
 public:
  Owned() = default;
  Owned(const Api* api, T object) : api_(api), object_(object) {}
  Owned(Owned&& o) noexcept : api_(o.api_), object_(std::exchange(o.object_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      object_ = std::exchange(o.object_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (!object_) return;
    const Int code = detail::release(*api_, std::exchange(object_, nullptr));
    if (code != SUCCESS) detail::log_failed_release(detail::release_call(T{}), code);
  }

 private:
  const Api* api_ = nullptr;
  T object_ = nullptr;
};

using OwnedContext = Owned<Context>;
using OwnedQueue = Owned<Queue>;
using OwnedProgram = Owned<Program>;
using OwnedKernel = Owned<Kernel>;
using Buffer = Owned<Mem>;

}  // namespace quellon::td::cl
