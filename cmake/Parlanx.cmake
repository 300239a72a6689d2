# Shared compile settings and the two helpers every folder uses:
#   parlanx_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   parlanx_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A library target is named parlanx_<name> with the alias parlanx::<name>.

add_library(parlanx_options INTERFACE)
target_compile_features(parlanx_options INTERFACE cxx_std_23)
target_compile_options(parlanx_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  # The numeric engines keep their written operation order.
  -ffp-contract=off -fno-fast-math)
target_compile_definitions(parlanx_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB
  PARLANX_DEFAULT_DIR_SERVER="${PARLANX_DEFAULT_DIR_SERVER}")
target_include_directories(parlanx_options INTERFACE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)

if(PARLANX_SANITIZE)
  target_compile_options(parlanx_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(parlanx_options INTERFACE -fsanitize=address,undefined)
endif()

function(parlanx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(parlanx_${name} STATIC ${ARG_SOURCES})
  add_library(parlanx::${name} ALIAS parlanx_${name})
  target_link_libraries(parlanx_${name} PUBLIC parlanx_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

function(parlanx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE parlanx_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PARLANX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PARLANX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Adds every listed sub-folder that has a CMakeLists.txt, so that folders can land one at a time.
function(parlanx_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
