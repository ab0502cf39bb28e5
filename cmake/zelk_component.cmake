# zelk_component(NAME ROOT <dir> [EXPOSE <path>...] SOURCES <file>... [DEPS <target>...])
#
# One static library from the listed sources (paths relative to ROOT). Every
# listed file must exist: a missing one stops the configure step.
#
# Include roots: without EXPOSE, the whole ROOT is the target's include root.
# With EXPOSE (folders or files relative to ROOT), the target gets an include
# root of its own under the build tree that holds only those paths (as symbolic
# links), so `#include "devfee/pool/x.hpp"` resolves for a target only when it
# exposes devfee/pool itself or links a target that does. An include that
# points the wrong way (a lower layer reaching into a higher one) then fails to
# compile instead of working by accident.
function(zelk_component name)
  cmake_parse_arguments(ARG "" "ROOT" "EXPOSE;SOURCES;DEPS" ${ARGN})
  if(NOT ARG_ROOT OR NOT ARG_SOURCES)
    message(FATAL_ERROR "zelk_component(${name}): ROOT and SOURCES are required")
  endif()
  set(srcs "")
  foreach(file ${ARG_SOURCES})
    set(path ${ARG_ROOT}/${file})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "zelk_component(${name}): missing source ${path}")
    endif()
    list(APPEND srcs ${path})
  endforeach()
  add_library(${name} STATIC ${srcs})

  if(ARG_EXPOSE)
    set(include_root ${CMAKE_BINARY_DIR}/include/${name})
    file(REMOVE_RECURSE ${include_root})
    foreach(part ${ARG_EXPOSE})
      if(NOT EXISTS ${ARG_ROOT}/${part})
        message(FATAL_ERROR "zelk_component(${name}): missing ${ARG_ROOT}/${part}")
      endif()
      get_filename_component(parent ${include_root}/${part} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${ARG_ROOT}/${part} ${include_root}/${part} SYMBOLIC)
    endforeach()
  else()
    set(include_root ${ARG_ROOT})
  endif()
  target_include_directories(${name} PUBLIC ${include_root} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zelk_test(NAME LABEL DIR [SERIAL [WAITING <gtest filter>]] SOURCES <file>...
#           [DEPS ...] [THREADED <suite>...]): one GoogleTest executable from the
# listed files in DIR, registered with CTest and labelled by component.
# SERIAL: its tests mine on emulated GPUs, which take all the CPU they get, so
# no two tests of any SERIAL executable run at once (CTest resource lock
# zelk_emulated_gpus); other tests may run beside them, as the suite stays green
# beside stress-ng. WAITING names tests among them that mostly wait out timers
# (a pool's failover times): they take no lock and run beside the others.
# THREADED names the GoogleTest suites that start threads (their own, or
# through the code under test, a simulator or the program they run): their
# tests also carry the label `threaded`, which ThreadSanitizer runs
# (`ctest -L threaded`), and the executable joins the target `threaded_tests`.
function(zelk_test name label dir)
  cmake_parse_arguments(ARG "SERIAL" "WAITING" "SOURCES;DEPS;THREADED" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "zelk_test(${name}): SOURCES is required")
  endif()
  set(srcs "")
  foreach(file ${ARG_SOURCES})
    if(NOT EXISTS ${dir}/${file})
      message(FATAL_ERROR "zelk_test(${name}): missing source ${dir}/${file}")
    endif()
    list(APPEND srcs ${dir}/${file})
  endforeach()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Under a sanitizer the test bodies themselves are compiled with -Og: the
  # sanitizers check them just as well, and optimising thousands of expanded
  # assertions was most of the compile time of those builds. The code under
  # test (the libraries) is at -O1 there (the top CMakeLists.txt), and the host
  # build compiles the tests fully optimised, warnings included.
  if(ZELK_SANITIZE STREQUAL "address" OR ZELK_SANITIZE STREQUAL "thread")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Og>)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  zelk_test_precompiled_headers(${name})
  # Each discovery leaves its test names in its own list; the threaded
  # labelling below reads them all.
  set(lists ${name}_TESTS)
  if(NOT ARG_SERIAL)
    if(ARG_WAITING)
      message(FATAL_ERROR "zelk_test(${name}): WAITING needs SERIAL")
    endif()
    gtest_discover_tests(${name} PROPERTIES LABELS ${label}
                         DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  else()
    set(locked_filter "*")
    if(ARG_WAITING)
      gtest_discover_tests(${name} TEST_FILTER ${ARG_WAITING} TEST_LIST ${name}_WAITING_TESTS
                           PROPERTIES LABELS ${label}
                           DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
      set(locked_filter "-${ARG_WAITING}")
      list(APPEND lists ${name}_WAITING_TESTS)
    endif()
    gtest_discover_tests(${name} TEST_FILTER ${locked_filter}
                         PROPERTIES LABELS ${label} RESOURCE_LOCK zelk_emulated_gpus
                         DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  if(ARG_THREADED)
    # Runs after the discovered tests are included, over the lists of names
    # the discoveries leave.
    list(JOIN ARG_THREADED "|" suites)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_threaded.cmake)
    set(body "")
    foreach(test_list ${lists})
      string(APPEND body
             "foreach(test IN LISTS ${test_list})\n"
             "  if(test MATCHES \"^([A-Za-z0-9_]+/)?(${suites})\\\\.\")\n"
             "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${label};threaded\")\n"
             "  endif()\n"
             "endforeach()\n")
    endforeach()
    file(WRITE ${script} "${body}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    set_property(GLOBAL APPEND PROPERTY ZELK_THREADED_TESTS ${name})
  endif()
endfunction()

# Under a sanitizer, one precompiled header for every test program: GoogleTest,
# GoogleMock, {fmt} and the standard headers most test sources include, parsed
# once per build instead of once per source (about a quarter of such a source's
# compile time). A target of its own builds it (zelk_test_pch: an empty program
# with the test programs' compile options); the test programs reuse it, which
# needs the same compile options everywhere (-Winvalid-pch makes a mismatch an
# error under ZELK_WARNINGS_AS_ERRORS rather than a silently slow build). Not in
# the host build: with its tests optimised (-O2), g++ 12 reports its false
# -Warray-bounds positives inside the standard library through a precompiled
# header, which it does not without one. ccache caches the header and the
# sources compiled with it (CCACHE_SLOPPINESS in the top CMakeLists.txt).
# -DZELK_TEST_PCH=OFF builds the test programs without it.
option(ZELK_TEST_PCH "Precompile the test programs' common headers in sanitizer builds" ON)
set(ZELK_TEST_PRECOMPILED_HEADERS
    <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <stop_token>
    <string> <string_view> <thread> <vector>)
function(zelk_test_precompiled_headers name)
  if(NOT ZELK_TEST_PCH OR NOT (ZELK_SANITIZE STREQUAL "address" OR ZELK_SANITIZE STREQUAL "thread"))
    return()
  endif()
  if(NOT TARGET zelk_test_pch)
    set(source ${CMAKE_BINARY_DIR}/generated/zelk_test_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
    add_executable(zelk_test_pch EXCLUDE_FROM_ALL ${source})
    # The options zelk_test gives a test program under a sanitizer.
    target_link_libraries(zelk_test_pch PRIVATE fmt::fmt GTest::gtest GTest::gmock)
    target_compile_options(zelk_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Og>)
    target_precompile_headers(zelk_test_pch PRIVATE ${ZELK_TEST_PRECOMPILED_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM zelk_test_pch)
endfunction()
