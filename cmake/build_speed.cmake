# What keeps a build from scratch short on a small machine, for every target
# the folders declare; a folder's CMakeLists.txt says only what it builds.
#
#  - Unity builds: a target's sources compiled a few at a time in one unit,
#    so that the headers (fmt, nlohmann-json, yaml-cpp, CLI11, GoogleTest)
#    are read and their templates instantiated once per batch rather than
#    once per file. A source that cannot share a unit with its neighbours
#    (names of its own that clash with theirs) is listed below.
#  - Precompiled headers (unoptimised builds): the standard headers, fmt
#    and, for the tests, GoogleTest, compiled once per build and reused by
#    every target.
#  - The mold linker, when installed: each test program links the whole
#    library stack with its debug information.
#  - Test code (what links GoogleTest) compiled at -O1 (the sanitizer
#    tree: its -Og) with line tables only, in every tree: its assertions and
#    the sanitizers' reports need file and line, not full debug information,
#    and -O1 costs half of -O2 -g to compile. Not -O0: each of the
#    configuration's 306 test processes builds its largest cases as it
#    starts, in 0.7 s at -O0 against 0.2 s.
#    The daemon, the client and the libraries under test keep their tree's
#    flags, so the tests still run the code that ships.
#  - The sources that parse a command line with CLI11 (header only in
#    Debian 12, compiled whole in each user) at -O1 (the sanitizer tree: its
#    -Og) with line tables, each in a unit of its own: a parse runs once per
#    process, and at -O2 -g one 81-line file took as long as a library.
#  - In the sanitizer tree, the programs that only drive the daemon from
#    outside (the end-to-end tests, their SYN tool, the tests of the daemon
#    as a process) compiled without the sanitizers: what they test runs in
#    the daemon's process, built with them, and the instrumented libraries
#    they link still bring the sanitizers' run-time. They learn that the
#    daemon is instrumented from BRIMVALE_SANITIZED.
#  - Line tables only for the sanitizer tree (its reports name file and
#    line) and, in the test command, for the plain tree: a backtrace still
#    names file and line, the code is the same, the package strips it, and
#    the libraries compile in four fifths of the time of -g.

option(BRIMVALE_UNITY "Compile each target's sources in batches (unity build)" ON)
# Only without optimisation: g++ 12 loses the system-header mark of
# libstdc++'s code in a precompiled header, and its -O2 flow warnings
# (-Warray-bounds) then report false alarms inside std::string.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_brimvale_pch_default ON)
else()
  set(_brimvale_pch_default OFF)
endif()
option(BRIMVALE_PCH "Precompile the standard headers, fmt and GoogleTest" ${_brimvale_pch_default})
option(BRIMVALE_MOLD "Link with mold when it is installed" ON)
option(BRIMVALE_LEAN_TESTS "Compile test code at -O1 with line tables only" ON)

# What test code and the CLI11 users take instead of their tree's flags.
if(BRIMVALE_SANITIZE)
  set(_brimvale_lean_flags -Og -g1)
else()
  set(_brimvale_lean_flags -O1 -g1)
endif()
set(_brimvale_test_flags)
if(BRIMVALE_LEAN_TESTS)
  set(_brimvale_test_flags ${_brimvale_lean_flags})
endif()

option(BRIMVALE_LEAN_COMMAND_LINES "Compile the CLI11 users at -O1 with line tables only" ON)
set(BRIMVALE_COMMAND_LINE_SOURCES
  src/daemon/command_line.cc
  src/client/cli.cc
  tests/e2e/tools/seqconnect.cc
)

set(BRIMVALE_DRIVER_PROGRAMS
  brimvale-client-e2e-tests
  brimvale-daemon-process-tests
  brimvale-e2e-tests
  brimvale-records-e2e-tests
  brimvale-seqconnect
)

option(BRIMVALE_LINE_TABLES "Debug information as line tables only" ${BRIMVALE_SANITIZE})
# Later than the build type's -g, so it wins.
if(BRIMVALE_LINE_TABLES)
  add_compile_options(-g1)
endif()

if(BRIMVALE_MOLD)
  find_program(BRIMVALE_MOLD_PROGRAM mold)
  if(BRIMVALE_MOLD_PROGRAM)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# Test code is compiled at -O1, where -Warray-bounds does not run: its
# precompiled headers serve every tree.
set(_brimvale_test_pch OFF)
if(BRIMVALE_TESTS AND (BRIMVALE_PCH OR BRIMVALE_LEAN_TESTS) AND NOT BRIMVALE_FUZZ)
  set(_brimvale_test_pch ON)
endif()

# ccache serves a compilation that uses a precompiled header only when told
# that the header's macros and time stamps may be taken as they are.
if(CCACHE_PROGRAM AND (BRIMVALE_PCH OR _brimvale_test_pch))
  set(CMAKE_CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
endif()

set(BRIMVALE_UNITY_BATCH 8 CACHE STRING "Sources per unit of a unity build")

# Sources that stay out of their target's unity units.
set(BRIMVALE_UNITY_SKIP
  # Names of their own in an anonymous namespace that others use too.
  src/config/load.cc
  src/sys/nft_events.cc
  src/sys/nft_set_elements.cc
  # Replaces the global operator new and delete for its program.
  src/daemon/tests/idle_tick_test.cc
  # Test files with a port, PSK, configuration or helper of their own whose
  # name a neighbour uses too.
  src/daemon/tests/knock_records_test.cc
  src/protocol/tests/host_psk_test.cc
  src/protocol/tests/knock_key_test.cc
)

set(_brimvale_pch_common
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <optional> <span> <string> <string_view> <utility>
  <variant> <vector>
  <fmt/format.h>)

# The targets that compile the precompiled headers once; the others reuse
# theirs. A library's code is compiled as -fPIC, a program's as -fPIE, and a
# header precompiled for one cannot serve the other, nor one precompiled at
# -O2 code at -O1: so one donor of each kind, with a source that does
# nothing. The test donor takes the test code's flags.
function(_brimvale_pch_donor name kind)
  set(source ${PROJECT_BINARY_DIR}/pch/${name}.cc)
  if(kind STREQUAL "library")
    file(CONFIGURE OUTPUT ${source} CONTENT "")
    add_library(${name} OBJECT ${source})
  else()
    file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
    add_executable(${name} ${source})
  endif()
  target_link_libraries(${name} PRIVATE fmt::fmt)
  target_precompile_headers(${name} PRIVATE ${ARGN})
  if(name MATCHES "_test")
    target_compile_options(${name} PRIVATE ${_brimvale_test_flags})
    # GoogleTest's own definitions, which its header depends on.
    target_link_libraries(${name} PRIVATE GTest::gtest)
  endif()
endfunction()

# The targets of dir and the folders below it.
function(_brimvale_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _brimvale_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Applies all of the above to every library and program of the project; call
# it once, after the last add_subdirectory that declares one. Test code is
# what links GoogleTest: the benchmarks share the tests' helpers, which keep
# their tree's flags.
function(brimvale_speed_up_targets)
  if(BRIMVALE_PCH AND NOT BRIMVALE_FUZZ)
    _brimvale_pch_donor(brimvale_pch_library library ${_brimvale_pch_common})
    _brimvale_pch_donor(brimvale_pch_program program ${_brimvale_pch_common})
  endif()
  if(_brimvale_test_pch)
    _brimvale_pch_donor(brimvale_pch_test program ${_brimvale_pch_common} <gtest/gtest.h>)
  endif()
  _brimvale_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(kind ${target} TYPE)
    if(NOT kind MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target MATCHES "^brimvale_pch_")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    set(test_code OFF)
    if(links MATCHES "GTest::")
      set(test_code ON)
      target_compile_options(${target} PRIVATE ${_brimvale_test_flags})
    endif()
    set(driver OFF)
    if(BRIMVALE_SANITIZE AND target IN_LIST BRIMVALE_DRIVER_PROGRAMS)
      set(driver ON)
      target_compile_options(${target} PRIVATE -fno-sanitize=all)
    endif()
    # The end-to-end test files each name their port, period and PSK alike:
    # each keeps its names in a namespace named after the file.
    if(BRIMVALE_UNITY)
      set_target_properties(${target} PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRIMVALE_UNITY_BATCH})
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      set(alone OFF)
      if(BRIMVALE_LEAN_COMMAND_LINES AND NOT test_code
         AND source IN_LIST BRIMVALE_COMMAND_LINE_SOURCES)
        set_property(SOURCE ${PROJECT_SOURCE_DIR}/${source} TARGET_DIRECTORY ${target}
          APPEND PROPERTY COMPILE_OPTIONS ${_brimvale_lean_flags})
        set(alone ON)
      endif()
      if(alone OR source IN_LIST BRIMVALE_UNITY_SKIP)
        set_property(SOURCE ${PROJECT_SOURCE_DIR}/${source} TARGET_DIRECTORY ${target}
          PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    # The daemon tests' fixture library is the one test library: two files,
    # not worth a header of its own.
    # A header precompiled with the sanitizers cannot serve code without.
    if(driver)
    elseif(test_code AND TARGET brimvale_pch_test AND kind STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM brimvale_pch_test)
    elseif(NOT test_code AND TARGET brimvale_pch_library)
      if(kind STREQUAL "STATIC_LIBRARY")
        target_precompile_headers(${target} REUSE_FROM brimvale_pch_library)
      else()
        target_precompile_headers(${target} REUSE_FROM brimvale_pch_program)
      endif()
    endif()
  endforeach()
endfunction()
