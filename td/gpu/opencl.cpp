/*
 * Loads an OpenCL library at run time and hands out a table of its entry points. open_runtime
 * picks the path, looks it up in a process-wide cache under a mutex, and on a miss calls load_api,
 * which resolves the symbols and yields either a full table or an error code. The table stays
 * owned by the cache, so callers hold plain pointers to it. The rest supports the owning handles:
 * release overloads chosen by handle type, and the text logged when a release fails.
 */
#include "td/gpu/opencl.hpp"
#include "common/diagnostics.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace quellon::td::cl {
namespace {

// Libraries opened so far, by path; never closed (the runtime keeps threads and
// state that outlive any one operator).
struct Runtimes {
  std::mutex mutex;
  // Entries are added and never erased, so an Api pointer handed out stays valid for the life of
  // the process. The key is the path as spelled; two spellings of one library make two entries.
  std::map<std::string, std::unique_ptr<Api>> by_path;
};

Runtimes& runtimes() {
  // A function-local static is initialised once even when several threads arrive here first.
  static Runtimes* r = new Runtimes;  // never destroyed: operators may be released at exit
  return *r;
}

// F is deduced from the Api member, so the cast takes its signature from the header's declaration.
// dlsym checks no types, hence each declaration must match the runtime's function exactly. A
// missing symbol leaves the slot unset.
template <class F>
bool look_up(void* lib, const char* name, F& slot) {
  void* sym = ::dlsym(lib, name);
  if (!sym) return false;
  slot = reinterpret_cast<F>(sym);
  return true;
}

Result<std::unique_ptr<Api>, Int> load_api(const std::string& path) {
  // RTLD_NOW resolves the library's undefined symbols here, so an unusable library fails at load
  // and not in a later call. RTLD_LOCAL keeps its symbols out of the lookup of libraries loaded
  // afterwards.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(DLOPEN_RUNTIME_LOAD_FAILED);
  auto api = std::make_unique<Api>();
  // The chain stops at the first missing name, and one missing name rejects the whole library, so
  // users of a table need no null checks on its entries.
  const bool all =
      look_up(lib, "clGetPlatformIDs", api->clGetPlatformIDs) && look_up(lib, "clGetDeviceIDs", api->clGetDeviceIDs) &&
      look_up(lib, "clGetDeviceInfo", api->clGetDeviceInfo) && look_up(lib, "clCreateContext", api->clCreateContext) &&
      look_up(lib, "clCreateCommandQueue", api->clCreateCommandQueue) &&
      look_up(lib, "clCreateProgramWithSource", api->clCreateProgramWithSource) &&
      look_up(lib, "clBuildProgram", api->clBuildProgram) &&
      look_up(lib, "clGetProgramBuildInfo", api->clGetProgramBuildInfo) &&
      look_up(lib, "clCreateKernel", api->clCreateKernel) &&
      look_up(lib, "clGetKernelWorkGroupInfo", api->clGetKernelWorkGroupInfo) &&
      look_up(lib, "clCreateBuffer", api->clCreateBuffer) &&
      look_up(lib, "clEnqueueWriteBuffer", api->clEnqueueWriteBuffer) &&
      look_up(lib, "clEnqueueReadBuffer", api->clEnqueueReadBuffer) &&
      look_up(lib, "clSetKernelArg", api->clSetKernelArg) &&
      look_up(lib, "clEnqueueNDRangeKernel", api->clEnqueueNDRangeKernel) && look_up(lib, "clFinish", api->clFinish) &&
      look_up(lib, "clReleaseKernel", api->clReleaseKernel) && look_up(lib, "clReleaseProgram", api->clReleaseProgram) &&
      look_up(lib, "clReleaseMemObject", api->clReleaseMemObject) &&
      look_up(lib, "clReleaseCommandQueue", api->clReleaseCommandQueue) &&
      look_up(lib, "clReleaseContext", api->clReleaseContext);
  if (!all) {
    ::dlclose(lib);  // nothing of it was called
    return fail(DLOPEN_FUNCTION_NOT_AVAILABLE);
  }
  // The library handle is dropped without dlclose: the function pointers in the table are valid
  // only while the library stays mapped.
  return api;
}

struct NamedCode {
  Int code;
  const char* name;
};
// Codes in the gap between -19 and -30 have no entry, so -25 comes out of error_name as
// UNKNOWN_ERROR. The last three rows use the header's constants.
constexpr NamedCode ERROR_NAMES[] = {
    {0, "CL_SUCCESS"},
    {-1, "CL_DEVICE_NOT_FOUND"},
    {-2, "CL_DEVICE_NOT_AVAILABLE"},
    {-3, "CL_COMPILER_NOT_AVAILABLE"},
    {-4, "CL_MEM_OBJECT_ALLOCATION_FAILURE"},
    {-5, "CL_OUT_OF_RESOURCES"},
    {-6, "CL_OUT_OF_HOST_MEMORY"},
    {-7, "CL_PROFILING_INFO_NOT_AVAILABLE"},
    {-8, "CL_MEM_COPY_OVERLAP"},
    {-9, "CL_IMAGE_FORMAT_MISMATCH"},
    {-10, "CL_IMAGE_FORMAT_NOT_SUPPORTED"},
    {-11, "CL_BUILD_PROGRAM_FAILURE"},
    {-12, "CL_MAP_FAILURE"},
    {-13, "CL_MISALIGNED_SUB_BUFFER_OFFSET"},
    {-14, "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST"},
    {-15, "CL_COMPILE_PROGRAM_FAILURE"},
    {-16, "CL_LINKER_NOT_AVAILABLE"},
    {-17, "CL_LINK_PROGRAM_FAILURE"},
    {-18, "CL_DEVICE_PARTITION_FAILED"},
    {-19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"},
    {-30, "CL_INVALID_VALUE"},
    {-31, "CL_INVALID_DEVICE_TYPE"},
    {-32, "CL_INVALID_PLATFORM"},
    {-33, "CL_INVALID_DEVICE"},
    {-34, "CL_INVALID_CONTEXT"},
    {-35, "CL_INVALID_QUEUE_PROPERTIES"},
    {-36, "CL_INVALID_COMMAND_QUEUE"},
    {-37, "CL_INVALID_HOST_PTR"},
    {-38, "CL_INVALID_MEM_OBJECT"},
    {-39, "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR"},
    {-40, "CL_INVALID_IMAGE_SIZE"},
    {-41, "CL_INVALID_SAMPLER"},
    {-42, "CL_INVALID_BINARY"},
    {-43, "CL_INVALID_BUILD_OPTIONS"},
    {-44, "CL_INVALID_PROGRAM"},
    {-45, "CL_INVALID_PROGRAM_EXECUTABLE"},
    {-46, "CL_INVALID_KERNEL_NAME"},
    {-47, "CL_INVALID_KERNEL_DEFINITION"},
    {-48, "CL_INVALID_KERNEL"},
    {-49, "CL_INVALID_ARG_INDEX"},
    {-50, "CL_INVALID_ARG_VALUE"},
    {-51, "CL_INVALID_ARG_SIZE"},
    {-52, "CL_INVALID_KERNEL_ARGS"},
    {-53, "CL_INVALID_WORK_DIMENSION"},
    {-54, "CL_INVALID_WORK_GROUP_SIZE"},
    {-55, "CL_INVALID_WORK_ITEM_SIZE"},
    {-56, "CL_INVALID_GLOBAL_OFFSET"},
    {-57, "CL_INVALID_EVENT_WAIT_LIST"},
    {-58, "CL_INVALID_EVENT"},
    {-59, "CL_INVALID_OPERATION"},
    {-60, "CL_INVALID_GL_OBJECT"},
    {-61, "CL_INVALID_BUFFER_SIZE"},
    {-62, "CL_INVALID_MIP_LEVEL"},
    {-63, "CL_INVALID_GLOBAL_WORK_SIZE"},
    {-64, "CL_INVALID_PROPERTY"},
    {-65, "CL_INVALID_IMAGE_DESCRIPTOR"},
    {-66, "CL_INVALID_COMPILER_OPTIONS"},
    {-67, "CL_INVALID_LINKER_OPTIONS"},
    {-68, "CL_INVALID_DEVICE_PARTITION_COUNT"},
    {-69, "CL_INVALID_PIPE_SIZE"},
    {-70, "CL_INVALID_DEVICE_QUEUE"},
    {-71, "CL_INVALID_SPEC_ID"},
    {-72, "CL_MAX_SIZE_RESTRICTION_EXCEEDED"},
    {PLATFORM_NOT_FOUND_KHR, "CL_PLATFORM_NOT_FOUND_KHR"},
    {DLOPEN_RUNTIME_LOAD_FAILED, "DLOPEN_RUNTIME_LOAD_FAILED"},
    {DLOPEN_FUNCTION_NOT_AVAILABLE, "DLOPEN_FUNCTION_NOT_AVAILABLE"},
};

}  // namespace

Result<const Api*, Int> open_runtime() {
  const char* env = std::getenv("OPENCL_DYLIB_PATH");
  // A variable that is set but empty counts as unset. A name without a slash, like the default,
  // goes through the dynamic loader's search path.
  const std::string path = env && *env ? env : "libOpenCL.so.1";
  Runtimes& r = runtimes();
  // Held across the load as well, so two threads asking for the same path open it once; a request
  // for another path waits too.
  std::lock_guard lock(r.mutex);
  auto it = r.by_path.find(path);
  if (it == r.by_path.end()) {
    // A failure is not kept: the library may be installed by the next attempt.
    auto api = load_api(path);
    if (!api) return fail(api.error());
    it = r.by_path.emplace(path, std::move(api).value()).first;
  }
  // Borrowed from the cache; the caller must not delete it.
  return it->second.get();
}

std::string error_name(Int code) {
  for (const NamedCode& n : ERROR_NAMES)
    if (n.code == code) return n.name;
  return "UNKNOWN_ERROR";
}

namespace detail {

// Each handle is a pointer to its own opaque struct, so these are distinct overloads and Owned<T>
// reaches the matching release call from T alone.
Int release(const Api& api, Context c) { return api.clReleaseContext(c); }
Int release(const Api& api, Queue q) { return api.clReleaseCommandQueue(q); }
Int release(const Api& api, Program p) { return api.clReleaseProgram(p); }
Int release(const Api& api, Kernel k) { return api.clReleaseKernel(k); }
Int release(const Api& api, Mem m) { return api.clReleaseMemObject(m); }
// Only the argument's type matters: Owned::reset passes a null T{} because the object has already
// been given up.
const char* release_call(Context) { return "clReleaseContext"; }
const char* release_call(Queue) { return "clReleaseCommandQueue"; }
const char* release_call(Program) { return "clReleaseProgram"; }
const char* release_call(Kernel) { return "clReleaseKernel"; }
const char* release_call(Mem) { return "clReleaseMemObject"; }

// A context release failing with -34 logs "TD: Error: clReleaseContext: CL_INVALID_CONTEXT",
// indented by two spaces.
void log_failed_release(const char* call, Int code) {
  quellon::diagnostics::write(fmt::format("  TD: Error: {}: {}\n", call, error_name(code)));
}

}  // namespace detail
}  // namespace quellon::td::cl
