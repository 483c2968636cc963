# What keeps a cold build cheap, applied to every target of ours once all folders are read, so a
# target added anywhere gets it without a line of its own:
#  - targets with several sources compile against a precompiled header of the heavy headers they
#    share (GoogleTest for the tests, nlohmann JSON and fmt for everything); a header seen by a
#    target that did not include it costs nothing but its parse time, which is paid once per target;
#  - test and benchmark programs (names ending in _tests or _bench) carry line tables only: failures,
#    backtraces and sanitizer reports still name file and line, and the libraries and the program
#    keep full debug information.
# CMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns the precompiled headers off.

# Fewer sources than this do not repay building the precompiled header.
set(KIVO_PCH_MIN_SOURCES 6)

set(KIVO_PCH_COMMON
  <algorithm> <array> <cmath> <cstddef> <cstdint> <expected> <functional> <limits> <memory>
  <numbers> <optional> <span> <string> <string_view> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(KIVO_PCH_TESTS <complex> <gtest/gtest.h> <gmock/gmock.h>)

function(kivo_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kivo_collect_targets("${sub}" sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kivo_apply_build_cost_settings)
  kivo_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    set(test_code OFF)
    if(target MATCHES "_(tests|bench)$")
      set(test_code ON)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS KIVO_PCH_MIN_SOURCES)
      continue()
    endif()
    if(test_code)
      target_precompile_headers(${target} PRIVATE ${KIVO_PCH_COMMON} ${KIVO_PCH_TESTS})
    else()
      target_precompile_headers(${target} PRIVATE ${KIVO_PCH_COMMON})
    endif()
  endforeach()
endfunction()
