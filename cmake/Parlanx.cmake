# Shared compile settings and the two helpers every folder uses:
#   parlanx_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   parlanx_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#
# One folder is one library: the folder src/a/b builds parlanx_library(a_b ...), which makes the
# target parlanx_a_b with the alias parlanx::a_b, and its code lives in namespace parlanx::a::b.
# DEPS and PUBLIC_DEPS name the targets the folder's code really uses; a name that is not a
# target fails the configure. Every library exposes src/ as its include root, so headers are
# spelled "folder/file.h"; which folder may include which is checked by the layering test
# (tests/layering), not by the include path.

add_library(parlanx_options INTERFACE)
target_compile_features(parlanx_options INTERFACE cxx_std_23)
target_compile_options(parlanx_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  # The numeric engines keep their written operation order.
  -ffp-contract=off -fno-fast-math)
# g++ 12 gives false -Wrestrict warnings from inside the standard library's string code once
# it optimises (GCC bug 105329); silence that warning alone, for that compiler only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(parlanx_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
target_compile_definitions(parlanx_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB)

if(PARLANX_SANITIZE)
  target_compile_options(parlanx_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    # Of the undefined-behaviour checks, those of every load, store, reference binding and
    # pointer step (null, alignment, pointer-overflow) are left out: they made up a third of
    # each sanitized compile, the build's largest cost. AddressSanitizer reports a null
    # dereference and an access out of bounds with its stack all the same, and x86-64 loads any
    # alignment.
    -fno-sanitize=null,alignment,pointer-overflow)
  # Sanitized executables are linked position-dependent: a PIE this size spends most of each
  # start-up applying millions of relative relocations, and the tests start thousands of them.
  target_link_options(parlanx_options INTERFACE -fsanitize=address,undefined -no-pie)
  # GNU ld spends two to three times the CPU of lld (gold: about twice) on these large debug
  # executables, and the sanitized build links a hundred of them: take the fastest one found.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld PARLANX_HAVE_LLD)
    check_linker_flag(CXX -fuse-ld=gold PARLANX_HAVE_GOLD)
    if(PARLANX_HAVE_LLD)
      target_link_options(parlanx_options INTERFACE -fuse-ld=lld)
    elseif(PARLANX_HAVE_GOLD)
      target_link_options(parlanx_options INTERFACE -fuse-ld=gold)
    endif()
  endif()
endif()

# parlanx_allocator: what fabric-node and the benchmarks allocate with.
# Built without the sanitizers, it is tcmalloc. The fabric hands messages, their buffers and
# coroutine frames from one thread to another, and many of those blocks are over 1 KiB: glibc's
# per-thread caches serve neither a block freed on another thread nor one of that size, so each
# took the arena's slow path. The sanitized builds and the test programs (whose heap figures read
# glibc's counters) keep their allocator.
add_library(parlanx_allocator INTERFACE)
option(PARLANX_TCMALLOC "Link the programs built without the sanitizers with tcmalloc" ON)
if(PARLANX_TCMALLOC AND NOT PARLANX_SANITIZE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
  # Nothing calls into the library by name (it replaces malloc and operator new), so a linker
  # that drops unneeded libraries must be told to keep it.
  target_link_libraries(parlanx_allocator INTERFACE
    "-Wl,--push-state,--no-as-needed" PkgConfig::TCMALLOC "-Wl,--pop-state")
endif()

# The fuzz build (clang only): every object carries libFuzzer's coverage counters, and the
# harnesses link libFuzzer's main (tests/fuzz_driver) instead of the project's driver.
if(PARLANX_FUZZ)
  if(NOT PARLANX_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PARLANX_FUZZ needs clang and PARLANX_SANITIZE")
  endif()
  target_compile_options(parlanx_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Unity builds (the sanitized g++ builds, CI's): each library and test program compiles its
# sources in batches of up to 16 per translation unit, so that the Asio, JSON and GoogleTest code
# their headers instantiate is compiled once per batch instead of once per file (16 against 8:
# about a tenth less CPU for a cold build). Names local to a source file (anonymous namespaces,
# statics) must therefore be unique within its target.
if(PARLANX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(parlanx_unity_default ON)
else()
  set(parlanx_unity_default OFF)
endif()
option(PARLANX_UNITY "Compile each target's sources in batches (unity build)" ${parlanx_unity_default})
set(PARLANX_UNITY_BATCH 16 CACHE STRING "Sources per unity translation unit")

# Targets listed here compile one file per unit, for sources that reuse one another's
# file-local names.
set(PARLANX_NO_UNITY)

function(parlanx_unity target)
  if(PARLANX_UNITY AND NOT target IN_LIST PARLANX_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${PARLANX_UNITY_BATCH})
    # A file-local type used by a header's template reads as "no linkage" once the sources
    # share a unit; that is how they are meant.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(parlanx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(parlanx_${name} STATIC ${ARG_SOURCES})
  add_library(parlanx::${name} ALIAS parlanx_${name})
  target_include_directories(parlanx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(parlanx_${name} PUBLIC parlanx_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY PARLANX_LIBRARIES parlanx_${name})
  parlanx_unity(parlanx_${name})
endfunction()

# A test program is one CTest test that runs all its cases in one process: a sanitized process
# spends a few tenths of a second starting and exiting (registering its instrumented globals,
# the leak check), several times what most cases take. PARLANX_TEST_PER_CASE makes each case a
# test of its own instead, so that `ctest -R` selects single cases; either way,
# `<program> --gtest_filter=<pattern>` runs some cases of one program.
option(PARLANX_TEST_PER_CASE "One CTest test per GoogleTest case instead of per test program" OFF)

# CASES names the program's cases (Suite.Case) when each must run in a process of its own: one
# CTest test per case, `<name>.<Case>`, runs the program filtered to it.
function(parlanx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;CASES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE parlanx_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared fixtures are included as "support/<file>.h".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    PARLANX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PARLANX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  parlanx_unity(${name})
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(PARLANX_TEST_PER_CASE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  elseif(ARG_CASES)
    foreach(case ${ARG_CASES})
      string(REGEX REPLACE "^.*\\." "" short ${case})
      add_test(NAME ${name}.${short} COMMAND ${name} --gtest_filter=${case})
      set_tests_properties(${name}.${short} PROPERTIES ${props})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  endif()
endfunction()
