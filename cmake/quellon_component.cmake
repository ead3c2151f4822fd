# quellon_component(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>]
#                   [PLAIN_ONLY_TESTS <files...>])
#
# One static library per component folder: every .cpp below the folder except
# those under tests/ and bench/. Files under tests/ form one GoogleTest program,
# <target>_tests, registered with CTest. PLAIN_ONLY_TESTS (names under tests/) are
# left out of the sanitizer build: oracle tests whose peer's headers cost more to
# instrument than the code they reach, which the other tests run there too.
function(quellon_component)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS;PLAIN_ONLY_TESTS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  # Matched below the component's folder, so that a checkout under a folder named tests
  # or bench keeps its sources.
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(^|/)(tests|bench)/")
  list(TRANSFORM srcs PREPEND ${dir}/)
  if(srcs)
    add_library(${ARG_NAME} STATIC ${srcs})
    target_compile_options(${ARG_NAME} PRIVATE ${QUELLON_SANITIZE_COMPILE_OPTIONS})
    set(scope PUBLIC)
  else()
    # Header-only (or not yet written) component.
    add_library(${ARG_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${ARG_NAME} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} ${scope} ${ARG_DEPS})
  set(QUELLON_COMPONENT_TARGETS ${QUELLON_COMPONENT_TARGETS} ${ARG_NAME} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY QUELLON_COMPONENT_TARGETS ${ARG_NAME})

  if(QUELLON_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    if(QUELLON_SANITIZE)
      foreach(name IN LISTS ARG_PLAIN_ONLY_TESTS)
        list(REMOVE_ITEM tests ${dir}/tests/${name})
      endforeach()
    endif()
    if(tests)
      add_executable(${ARG_NAME}_tests ${tests})
      target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
      # The test programs' own code does little of the work (the component libraries do
      # it): -O1 serves it and compiles a quarter faster than -O2. Its flags are the same
      # in the plain and the sanitizer build (no sanitizer on the test code), so the second
      # build takes these objects from the compiler cache.
      target_compile_options(${ARG_NAME}_tests PRIVATE -O1)
      gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        PROPERTIES ENVIRONMENT "QUELLON_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
