// The OpenCL loader: our own declarations against the Khronos headers, the error
// names, the failures of opening a library, and releases that fail.
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>
#include <CL/cl_ext.h>
#include <gtest/gtest.h>

#include <string>

#include "common/tests/support/scoped_env.hpp"
#include "td/gpu/opencl.hpp"

namespace quellon::td {
namespace {

using test_support::ScopedEnv;

// Holds the td OpenCL layer to what the Khronos headers say and to how it must behave when things
// go wrong. The constants and integer widths are compared with the CL macros and types, and the
// error names with the macro spellings. The library path is then steered through an environment
// variable to provoke two different load failures. Last, owner objects are destroyed against a
// hand-filled function table, so no OpenCL device is needed for these tests and the release path
// can be made to fail on demand.
TEST(OpenClLoader, DeclarationsMatchTheKhronosHeaders) {
  // Checked while compiling: arguments and results cross into the runtime library by these widths,
  // so a type of another size would corrupt calls without any error at the call itself.
  static_assert(sizeof(cl::Int) == sizeof(cl_int) && sizeof(cl::Uint) == sizeof(cl_uint) &&
                sizeof(cl::Bitfield) == sizeof(cl_bitfield) && sizeof(cl::Ulong) == sizeof(cl_ulong));
  EXPECT_EQ(cl::SUCCESS, CL_SUCCESS);
  EXPECT_EQ(cl::DEVICE_NOT_FOUND, CL_DEVICE_NOT_FOUND);
  EXPECT_EQ(cl::BUILD_PROGRAM_FAILURE, CL_BUILD_PROGRAM_FAILURE);
  EXPECT_EQ(cl::PLATFORM_NOT_FOUND_KHR, CL_PLATFORM_NOT_FOUND_KHR);
  // CL_TRUE is a signed integer macro while the blocking flag is unsigned, so the cast keeps the
  // comparison between equal types.
  EXPECT_EQ(cl::BLOCKING, static_cast<cl::Uint>(CL_TRUE));
  EXPECT_EQ(cl::DEVICE_TYPE_CPU, CL_DEVICE_TYPE_CPU);
  EXPECT_EQ(cl::DEVICE_TYPE_GPU, CL_DEVICE_TYPE_GPU);
  EXPECT_EQ(cl::DEVICE_TYPE_ALL, CL_DEVICE_TYPE_ALL);
  EXPECT_EQ(cl::QUEUE_PROFILING_ENABLE, CL_QUEUE_PROFILING_ENABLE);
  EXPECT_EQ(cl::MEM_READ_WRITE, CL_MEM_READ_WRITE);
  EXPECT_EQ(cl::MEM_READ_ONLY, CL_MEM_READ_ONLY);
  EXPECT_EQ(cl::DEVICE_MAX_WORK_ITEM_DIMENSIONS, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS);
  EXPECT_EQ(cl::DEVICE_MAX_WORK_GROUP_SIZE, CL_DEVICE_MAX_WORK_GROUP_SIZE);
  EXPECT_EQ(cl::DEVICE_MAX_WORK_ITEM_SIZES, CL_DEVICE_MAX_WORK_ITEM_SIZES);
  EXPECT_EQ(cl::DEVICE_MAX_CONSTANT_BUFFER_SIZE, CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE);
  EXPECT_EQ(cl::DEVICE_MAX_CONSTANT_ARGS, CL_DEVICE_MAX_CONSTANT_ARGS);
  EXPECT_EQ(cl::DEVICE_LOCAL_MEM_SIZE, CL_DEVICE_LOCAL_MEM_SIZE);
  EXPECT_EQ(cl::DEVICE_NAME, CL_DEVICE_NAME);
  EXPECT_EQ(cl::DEVICE_EXTENSIONS, CL_DEVICE_EXTENSIONS);
  EXPECT_EQ(cl::PROGRAM_BUILD_LOG, CL_PROGRAM_BUILD_LOG);
  EXPECT_EQ(cl::KERNEL_WORK_GROUP_SIZE, CL_KERNEL_WORK_GROUP_SIZE);
}

// Each expected name comes from the macro's own spelling, so a typing slip in a hand-written
// string cannot hide a wrong name in error_name.
TEST(OpenClLoader, ErrorNamesAsTheHeadersSpellThem) {
// The first use of code expands to the number, while #code takes the token unexpanded:
// NAMED(CL_SUCCESS) becomes {0, "CL_SUCCESS"}.
#define NAMED(code) {code, #code}
  const std::pair<cl_int, const char*> table[] = {
      NAMED(CL_SUCCESS), NAMED(CL_DEVICE_NOT_FOUND), NAMED(CL_DEVICE_NOT_AVAILABLE), NAMED(CL_COMPILER_NOT_AVAILABLE),
      NAMED(CL_MEM_OBJECT_ALLOCATION_FAILURE), NAMED(CL_OUT_OF_RESOURCES), NAMED(CL_OUT_OF_HOST_MEMORY),
      NAMED(CL_PROFILING_INFO_NOT_AVAILABLE), NAMED(CL_MEM_COPY_OVERLAP), NAMED(CL_IMAGE_FORMAT_MISMATCH),
      NAMED(CL_IMAGE_FORMAT_NOT_SUPPORTED), NAMED(CL_BUILD_PROGRAM_FAILURE), NAMED(CL_MAP_FAILURE),
      NAMED(CL_MISALIGNED_SUB_BUFFER_OFFSET), NAMED(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST),
      NAMED(CL_COMPILE_PROGRAM_FAILURE), NAMED(CL_LINKER_NOT_AVAILABLE), NAMED(CL_LINK_PROGRAM_FAILURE),
      NAMED(CL_DEVICE_PARTITION_FAILED), NAMED(CL_KERNEL_ARG_INFO_NOT_AVAILABLE), NAMED(CL_INVALID_VALUE),
      NAMED(CL_INVALID_DEVICE_TYPE), NAMED(CL_INVALID_PLATFORM), NAMED(CL_INVALID_DEVICE), NAMED(CL_INVALID_CONTEXT),
      NAMED(CL_INVALID_QUEUE_PROPERTIES), NAMED(CL_INVALID_COMMAND_QUEUE), NAMED(CL_INVALID_HOST_PTR),
      NAMED(CL_INVALID_MEM_OBJECT), NAMED(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR), NAMED(CL_INVALID_IMAGE_SIZE),
      NAMED(CL_INVALID_SAMPLER), NAMED(CL_INVALID_BINARY), NAMED(CL_INVALID_BUILD_OPTIONS),
      NAMED(CL_INVALID_PROGRAM), NAMED(CL_INVALID_PROGRAM_EXECUTABLE), NAMED(CL_INVALID_KERNEL_NAME),
      NAMED(CL_INVALID_KERNEL_DEFINITION), NAMED(CL_INVALID_KERNEL), NAMED(CL_INVALID_ARG_INDEX),
      NAMED(CL_INVALID_ARG_VALUE), NAMED(CL_INVALID_ARG_SIZE), NAMED(CL_INVALID_KERNEL_ARGS),
      NAMED(CL_INVALID_WORK_DIMENSION), NAMED(CL_INVALID_WORK_GROUP_SIZE), NAMED(CL_INVALID_WORK_ITEM_SIZE),
      NAMED(CL_INVALID_GLOBAL_OFFSET), NAMED(CL_INVALID_EVENT_WAIT_LIST), NAMED(CL_INVALID_EVENT),
      NAMED(CL_INVALID_OPERATION), NAMED(CL_INVALID_GL_OBJECT), NAMED(CL_INVALID_BUFFER_SIZE),
      NAMED(CL_INVALID_MIP_LEVEL), NAMED(CL_INVALID_GLOBAL_WORK_SIZE), NAMED(CL_INVALID_PROPERTY),
      NAMED(CL_INVALID_IMAGE_DESCRIPTOR), NAMED(CL_INVALID_COMPILER_OPTIONS), NAMED(CL_INVALID_LINKER_OPTIONS),
      NAMED(CL_INVALID_DEVICE_PARTITION_COUNT), NAMED(CL_INVALID_PIPE_SIZE), NAMED(CL_INVALID_DEVICE_QUEUE),
      NAMED(CL_INVALID_SPEC_ID), NAMED(CL_MAX_SIZE_RESTRICTION_EXCEEDED), NAMED(CL_PLATFORM_NOT_FOUND_KHR),
  };
#undef NAMED
  for (const auto& [code, name] : table) EXPECT_EQ(cl::error_name(code), name);
  // The loader's own two codes are named without the CL_ prefix, which tells them apart from codes
  // that a runtime returned.
  EXPECT_EQ(cl::error_name(cl::DLOPEN_RUNTIME_LOAD_FAILED), "DLOPEN_RUNTIME_LOAD_FAILED");
  EXPECT_EQ(cl::error_name(cl::DLOPEN_FUNCTION_NOT_AVAILABLE), "DLOPEN_FUNCTION_NOT_AVAILABLE");
  // These fall outside the table: -20 and -29 sit in the gap between -19 and -30, -73 is one past
  // -72, and positive numbers are not errors in OpenCL.
  for (cl::Int unknown : {-20, -29, -73, -999, 1, 12345}) EXPECT_EQ(cl::error_name(unknown), "UNKNOWN_ERROR");
}

TEST(OpenClLoader, LibraryThatCannotServe) {
  {
    // Each case has its own block, so the first path is undone before the second one is set.
    const ScopedEnv env("OPENCL_DYLIB_PATH", "/nonexistent/libOpenCL.so.1");
    const auto r = cl::open_runtime();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), cl::DLOPEN_RUNTIME_LOAD_FAILED);
  }
  {
    // A real library without the entry points.
    const ScopedEnv env("OPENCL_DYLIB_PATH", "libm.so.6");
    const auto r = cl::open_runtime();
    ASSERT_FALSE(r.ok());
    // The file opens this time and only the symbol lookup fails, so the code must differ from the
    // one for a library that cannot be opened.
    EXPECT_EQ(r.error(), cl::DLOPEN_FUNCTION_NOT_AVAILABLE);
  }
}

// A release that fails in a destructor is reported on standard error; the program goes on.
TEST(OpenClLoader, FailedReleaseIsLoggedNotFatal) {
  // Only the three release entries that the owners below call are filled in; a test that uses
  // another entry must set it first.
  cl::Api fake{};
  fake.clReleaseKernel = [](cl::Kernel) -> cl::Int { return CL_INVALID_KERNEL; };
  fake.clReleaseMemObject = [](cl::Mem) -> cl::Int { return CL_SUCCESS; };
  fake.clReleaseContext = [](cl::Context) -> cl::Int { return CL_OUT_OF_RESOURCES; };
  // The address of this local serves as a non-null handle for the three kinds of object. The fake
  // functions never look behind it.
  int object = 0;
  ::testing::internal::CaptureStderr();
  {
    // Destruction runs in reverse: moved, c, b, k. The kernel's line therefore comes before the
    // context's, b releases with success and prints nothing, and k has given its handle away.
    cl::OwnedKernel k(&fake, reinterpret_cast<cl::Kernel>(&object));
    cl::Buffer b(&fake, reinterpret_cast<cl::Mem>(&object));
    cl::OwnedContext c(&fake, reinterpret_cast<cl::Context>(&object));
    cl::OwnedKernel moved = std::move(k);  // released once, by the new owner
  }
  // Comparing the whole text also proves the counts: a second release of the moved kernel would
  // add another CL_INVALID_KERNEL line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  TD: Error: clReleaseKernel: CL_INVALID_KERNEL\n"
            "  TD: Error: clReleaseContext: CL_OUT_OF_RESOURCES\n");
}

}  // namespace
}  // namespace quellon::td
