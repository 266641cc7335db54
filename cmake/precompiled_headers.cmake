# Precompiled headers: the standard library and nlohmann/json are parsed in
# nearly every translation unit, and gtest/gmock in every test. Each set is
# compiled once, by a small provider target, and every other target reuses it
# (REUSE_FROM): one precompile per set rather than one per library, since on
# two cores a precompile costs about as much as it saves in a small library.
#
# Boost.Asio/Beast stay out: they are parsed by a handful of files only, and
# a header that large would slow the loading of every other file's PCH. fmt
# stays out too: its headers read FMT_SHARED, which only the targets that
# link fmt define, and a PCH is refused where a macro it read differs.
#
# A PCH shows every header to every file, so a missing #include goes unseen;
# configure with -DVEYRA_PCH=OFF to check that each file includes what it uses.

# Off by default: measured with g++ 12 at -O2 -g, the time goes into
# instantiating and optimising templates, not parsing. A TU that only parses
# nlohmann (web/router.cpp) halves, but one that instantiates much (store
# dao.cpp, the handlers, the tests) gains nothing or loses up to a quarter to
# loading a 130-170 MB PCH.
option(VEYRA_PCH "Precompile the standard library and the heavy library headers" OFF)

set(VEYRA_PCH_COMMON_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
  <thread> <tuple> <type_traits> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp>)

set(VEYRA_PCH_TEST_HEADERS
  ${VEYRA_PCH_COMMON_HEADERS}
  <filesystem> <fstream> <sstream>
  <gtest/gtest.h> <gmock/gmock.h>)

# A provider is an object library of one empty file; its compile flags and
# definitions must match its users', or GCC ignores the PCH (with a
# -Winvalid-pch warning) and parses the headers as text.
function(_veyra_pch_provider name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  set(_src ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  file(WRITE ${_src} "// Only here to build the precompiled header.\n")
  add_library(${name} OBJECT ${_src})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

function(_veyra_pch_collect_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _veyra_pch_collect_targets(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# Call once, after every add_subdirectory: gives each C++ library and program
# of the tree the common PCH, and each one under tests/ the test PCH.
function(veyra_use_precompiled_headers)
  if(NOT VEYRA_PCH)
    return()
  endif()
  _veyra_pch_provider(veyra_pch_common HEADERS ${VEYRA_PCH_COMMON_HEADERS}
                      LIBS nlohmann_json::nlohmann_json)
  if(TARGET GTest::gmock)
    _veyra_pch_provider(veyra_pch_test HEADERS ${VEYRA_PCH_TEST_HEADERS}
                        LIBS nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  endif()

  _veyra_pch_collect_targets(${PROJECT_SOURCE_DIR} _targets)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR _t MATCHES "^veyra_pch_")
      continue()
    endif()
    get_target_property(_dir ${_t} SOURCE_DIR)
    if(_dir MATCHES "^${PROJECT_SOURCE_DIR}/tests/" AND TARGET veyra_pch_test)
      target_precompile_headers(${_t} REUSE_FROM veyra_pch_test)
    else()
      target_precompile_headers(${_t} REUSE_FROM veyra_pch_common)
    endif()
  endforeach()
endfunction()
