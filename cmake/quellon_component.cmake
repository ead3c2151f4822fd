# quellon_component(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>]
#                   [PLAIN_ONLY_TESTS <files...>] [PLAIN_PASS_TESTS <files...>]
#                   [UNBATCHED <files...>])
#
# One static library per component folder: every .cpp below the folder except
# those under tests/ and bench/. Files under tests/ form one GoogleTest program,
# <target>_tests, registered with CTest; its files but the plain-only ones compile into
# the library <target>_test_code, which a sanitizer build may take from the plain
# build (QUELLON_TEST_CODE_FROM). PLAIN_ONLY_TESTS (names under tests/) are
# left out of the sanitizer build: oracle tests whose peer's headers cost more to
# instrument than the code they reach, which the other tests run there too. They compile
# into the test program itself, as one batch with QUELLON_BATCH_LIBRARIES.
# PLAIN_PASS_TESTS (names under tests/) both builds run, but their checks of memory
# limits mean most beside no shadow memory. The suites of both lists, with the tests named
# Heavy*, are those the plain build runs when each test runs once (quellon_plain_pass_tests).
# UNBATCHED (file names) are library sources the sanitizer build compiles alone, not in a
# batch.
function(quellon_component)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS;PLAIN_ONLY_TESTS;PLAIN_PASS_TESTS;UNBATCHED" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  # Matched below the component's folder, so that a checkout under a folder named tests
  # or bench keeps its sources.
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(^|/)(tests|bench)/")
  list(TRANSFORM srcs PREPEND ${dir}/)
  if(srcs)
    add_library(${ARG_NAME} STATIC ${srcs})
    target_compile_options(${ARG_NAME} PRIVATE ${QUELLON_SANITIZE_COMPILE_OPTIONS})
    quellon_sanitize_batches(${ARG_NAME} "${srcs}" "${ARG_UNBATCHED}")
    quellon_precompile(${ARG_NAME} LIBRARY)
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
    set(shared_tests ${tests})
    set(plain_only_tests "")
    foreach(name IN LISTS ARG_PLAIN_ONLY_TESTS)
      if(${dir}/tests/${name} IN_LIST tests)
        list(REMOVE_ITEM shared_tests ${dir}/tests/${name})
        list(APPEND plain_only_tests ${dir}/tests/${name})
      endif()
    endforeach()
    foreach(name IN LISTS ARG_PLAIN_ONLY_TESTS ARG_PLAIN_PASS_TESTS)
      quellon_note_plain_pass_suites(${dir}/tests/${name})
    endforeach()
    if(tests)
      quellon_test_source_root()
      # What every file of the test program compiles and links with (a component's own
      # CMakeLists adds its peers' definitions here). The test programs' own code does
      # little of the work (the component libraries do it): -O1 serves it and compiles a
      # quarter faster than -O2 (at -O0 the fd and td programs' tests run seven times
      # longer).
      add_library(${ARG_NAME}_test_options INTERFACE)
      target_link_libraries(${ARG_NAME}_test_options INTERFACE ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gtest)
      target_compile_options(${ARG_NAME}_test_options INTERFACE -O1)
      # The test files that both builds run form a library of their own, linked whole.
      # Their flags are the same in the plain and the sanitizer build (no sanitizer on
      # the test code), so a sanitizer build given QUELLON_TEST_CODE_FROM links the plain
      # build's library instead of compiling the same files again.
      set(code ${ARG_NAME}_test_code)
      if(QUELLON_SANITIZE AND QUELLON_TEST_CODE_FROM)
        add_library(${code} STATIC IMPORTED)
        set_target_properties(${code} PROPERTIES
          IMPORTED_LOCATION ${QUELLON_TEST_CODE_FROM}/test-code/${CMAKE_STATIC_LIBRARY_PREFIX}${code}${CMAKE_STATIC_LIBRARY_SUFFIX})
        target_link_libraries(${code} INTERFACE ${ARG_NAME}_test_options)
      else()
        add_library(${code} STATIC ${shared_tests})
        set_target_properties(${code} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-code)
        target_link_libraries(${code} PUBLIC ${ARG_NAME}_test_options)
        set(batch_size ${QUELLON_TEST_BATCH_SIZE})
        if(QUELLON_BATCH_LIBRARIES)
          set(batch_size ${QUELLON_COLD_TEST_BATCH_SIZE})
        endif()
        quellon_batches(${code} ${batch_size} ${QUELLON_COLD_TEST_BATCH_SIZE} "${tests}" "${ARG_PLAIN_ONLY_TESTS}")
        quellon_precompile(${code} TEST)
      endif()
      set(own_sources ${PROJECT_BINARY_DIR}/test_source_root.cpp)
      if(NOT QUELLON_SANITIZE)
        list(APPEND own_sources ${plain_only_tests})
      endif()
      add_executable(${ARG_NAME}_tests ${own_sources})
      if(NOT QUELLON_SANITIZE AND plain_only_tests)
        # The plain-only files read the same heavy peer headers (CGAL's), which a batch
        # reads once: with QUELLON_BATCH_LIBRARIES they compile as one batch. Every plain
        # build checks its names; day to day each file compiles alone, for quick rebuilds.
        list(LENGTH plain_only_tests count)
        quellon_batches(${ARG_NAME}_tests ${count} ${count} "${plain_only_tests}" "")
        if(NOT QUELLON_BATCH_LIBRARIES)
          set_target_properties(${ARG_NAME}_tests PROPERTIES UNITY_BUILD OFF)
        endif()
        quellon_precompile(${ARG_NAME}_tests TEST)
      endif()
      target_link_libraries(${ARG_NAME}_tests PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${code}>" ${ARG_NAME}_test_options
                                                      GTest::gtest_main)
      gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        PROPERTIES ENVIRONMENT "QUELLON_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()

# quellon_note_plain_pass_suites(<test file>)
#
# Adds the GoogleTest suites of a test file to those the plain build runs when each test
# runs once (the global property QUELLON_PLAIN_PASS_SUITES).
function(quellon_note_plain_pass_suites file)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+)")
      list(APPEND suites ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT suites)
    # A file whose tests no pass would run.
    message(FATAL_ERROR "${file}: no TEST(<suite>, ...) line found for the plain test pass")
  endif()
  set_property(GLOBAL APPEND PROPERTY QUELLON_PLAIN_PASS_SUITES ${suites})
endfunction()

# quellon_plain_pass_tests()
#
# Writes plain-pass-tests.txt into the build folder: a CTest regular expression of the
# C++ tests the plain build runs when each test runs once, the sanitizer build running
# the others (tools/dev.sh test-plain): the tests named Heavy* (as GoogleTest's filter
# -Heavy*:*.Heavy* of the sanitizer pass names them) and the suites noted above, under
# their parameter prefixes and indices too.
function(quellon_plain_pass_tests)
  get_property(suites GLOBAL PROPERTY QUELLON_PLAIN_PASS_SUITES)
  list(REMOVE_DUPLICATES suites)
  list(JOIN suites "|" alternatives)
  file(WRITE ${PROJECT_BINARY_DIR}/plain-pass-tests.txt "^Heavy|\\.Heavy|(^|/)(${alternatives})(/[0-9]+)?\\.\n")
endfunction()

# quellon_sanitize_batches(<target> <source files> <files compiled alone>)
#
# The sanitizer build compiles a library's (or the module's) sources in batches:
# instrumented code compiles slowly, and a batch reads its headers once. The plain build
# keeps one file per object, for quick rebuilds, unless QUELLON_BATCH_LIBRARIES asks for
# the batches, but checks the same batches' names, so that a clash stops every build, not
# only the sanitizer's. The libraries compile alike with and without the tests: a build
# folder configured for the module alone (tools/dev.sh example) keeps its objects when
# the tests are added.
function(quellon_sanitize_batches target files alone)
  if(QUELLON_SANITIZE OR QUELLON_BUILD_TESTS OR QUELLON_BATCH_LIBRARIES)
    quellon_batches(${target} ${QUELLON_SANITIZE_BATCH_SIZE} ${QUELLON_SANITIZE_BATCH_SIZE} "${files}" "${alone}"
                    --internal)
    if(NOT QUELLON_SANITIZE AND NOT QUELLON_BATCH_LIBRARIES)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  endif()
endfunction()

# quellon_batches(<target> <files per batch> <files per checked batch> <all its source files>
#                 <files compiled alone> [--internal])
#
# The source files of a target are compiled in batches, one translation unit each
# (GoogleTest's, Eigen's and the component's headers are read once per batch, not once
# per file). A file's batch follows from a hash of its name and the number of batches,
# a power of two that keeps about <files per batch> files in each: a new file changes
# one batch and the others keep their compiler cache entries, and a doubling only
# splits batches. CMake compiles a file with flags or definitions of its own alone.
# Test batches are cut from all test files, the sanitizer build's too,
# so both builds compile the same batches. A size of 1 compiles each file alone.
#
# The names are checked in batches of <files per checked batch> (at least the compiled
# size): each is a union of compiled batches, so a build with small batches stops on a
# clash that a build with the large ones would meet.
#
# The files of a batch share one scope. A name that two of them define at file scope
# (in their anonymous namespaces too) as two different kinds of thing, or as functions
# with the same parameters, is a compile error; a function of one name with different
# parameters would be an overload, which a call in the other file could pick quietly:
# tools/batch_names.py stops the build on those. With --internal (library sources) only
# names that one of the files keeps to itself (anonymous namespace, static) count: public
# functions of one name in several files are overloads declared in the headers anyway.
function(quellon_batches target size check_size files alone)
  if(NOT size GREATER 1)
    return()
  endif()
  if(check_size LESS size)
    set(check_size ${size})
  endif()
  list(LENGTH files n)
  quellon_batch_count(batches ${n} ${size})
  quellon_batch_count(checked_batches ${n} ${check_size})
  get_target_property(compiled ${target} SOURCES)
  set(groups "")
  set(units "")
  foreach(file IN LISTS files)
    cmake_path(GET file FILENAME name)
    if(NOT file IN_LIST compiled)
      continue()
    elseif(name IN_LIST alone)
      set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      list(APPEND units ${name})
      continue()
    endif()
    string(MD5 hash "${name}")
    string(SUBSTRING "${hash}" 0 6 hash)
    math(EXPR batch "0x${hash} % ${batches}")
    set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "batch${batch}")
    list(APPEND units batch${batch})
    math(EXPR checked "0x${hash} % ${checked_batches}")
    list(APPEND batch${checked} ${file})
    list(APPEND groups ${checked})
  endforeach()
  list(REMOVE_DUPLICATES units)
  list(LENGTH units unit_count)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP UNITY_BUILD_RELOCATABLE ON
                                             QUELLON_TRANSLATION_UNITS ${unit_count})

  list(REMOVE_DUPLICATES groups)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target}_names)
  set(stamps "")
  foreach(batch IN LISTS groups)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_names/batch${batch})
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/batch_names.py ${ARGN} ${stamp} ${batch${batch}}
      DEPENDS ${PROJECT_SOURCE_DIR}/tools/batch_names.py ${batch${batch}}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "Checking the file-scope names of ${target}'s batch ${batch}"
      VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(${target}_names DEPENDS ${stamps})
  add_dependencies(${target} ${target}_names)
endfunction()

# quellon_batch_count(<variable> <files> <files per batch>): the number of batches, the
# smallest power of two that keeps at most <files per batch> files in each on average.
function(quellon_batch_count variable n size)
  set(batches 1)
  math(EXPR filled "${batches} * ${size}")
  while(filled LESS n)
    math(EXPR batches "${batches} * 2")
    math(EXPR filled "${batches} * ${size}")
  endwhile()
  set(${variable} ${batches} PARENT_SCOPE)
endfunction()

# quellon_test_source_root()
#
# The library of quellon::test_support::configured_source_dir (made once): the source
# tree for a test program started without CTest's QUELLON_SOURCE_DIR.
function(quellon_test_source_root)
  if(NOT TARGET quellon_test_source_root)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/test_source_root.cpp.in ${PROJECT_BINARY_DIR}/test_source_root.cpp @ONLY)
    add_library(quellon_test_source_root STATIC ${PROJECT_BINARY_DIR}/test_source_root.cpp)
  endif()
endfunction()

# quellon_precompile(<target> LIBRARY|TEST|BENCHMARK)
#
# The standard and third-party headers most files of a target read, compiled once per
# target (QUELLON_PRECOMPILE_HEADERS): what every batch parsed again before. Only headers
# whose code does not depend on macros a file may set first. The compiler cache keeps
# these builds too (tools/dev.sh sets the sloppiness it needs for them). A target compiled
# as one batch gets none: it would parse the headers once either way, and writing and
# loading the precompiled file costs 6-10 s more.
function(quellon_precompile target kind)
  if(NOT QUELLON_PRECOMPILE_HEADERS)
    return()
  endif()
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(units ${target} QUELLON_TRANSLATION_UNITS)
  if(unity AND units EQUAL 1)
    return()
  endif()
  set(headers <algorithm> <array> <cmath> <complex> <cstddef> <cstdint> <functional> <limits>
      <map> <memory> <optional> <set> <span> <string> <string_view> <utility> <vector>
      <fmt/format.h> <tbb/parallel_for.h>)
  if(kind STREQUAL "TEST")
    list(APPEND headers <gtest/gtest.h> <random> <numbers> <nlohmann/json.hpp> <tbb/task_arena.h>)
  elseif(kind STREQUAL "BENCHMARK")
    # The benchmark programs read most components: their entry headers are the bulk.
    list(APPEND headers <chrono> <cstdio> <cstdlib> <random> <tbb/task_arena.h> <benchmark/benchmark.h>)
    foreach(entry common/common.hpp sparse-solver/kestrix.hpp geometry-kernel/tessark.hpp core/core.hpp
                  fd/fd.hpp geom/geom.hpp td/td.hpp)
      list(APPEND headers ${PROJECT_SOURCE_DIR}/${entry})
    endforeach()
  elseif(kind STREQUAL "CGAL_BENCHMARK")
    # The programs that time CGAL beside us spend most of their compile in CGAL's
    # kernels and its surface mesh, which most of them read; the components' entry
    # headers as well would double the header's size for little.
    list(APPEND headers <chrono> <random> <benchmark/benchmark.h>
         <CGAL/Exact_predicates_exact_constructions_kernel.h> <CGAL/Exact_predicates_inexact_constructions_kernel.h>
         <CGAL/Simple_cartesian.h> <CGAL/Surface_mesh.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
