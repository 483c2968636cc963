# The layer check on what the build made. scripts/check-layers reads the include lines of every
# source before anything compiles (target kivo_layers, CMakeLists.txt); once everything of the
# default build is compiled and linked, kivo_layers_followed runs it again over what the compiler
# read for each source (the build's dependency records: Ninja's log, or the compiler's .d files
# beside the objects of a Makefile build) and over the symbols of the objects (nm), so an include no
# line spells out (through a macro, split over lines, in a file of any ending) and a call up the
# layers through a declaration of its own fail the build too. It runs again when a program or
# library of the default build is linked anew, or a file it read changes; nm's findings are kept
# in the build folder by each object's size and time.
# The targets of <dir> and its sub-folders that the default build makes (a folder added with
# EXCLUDE_FROM_ALL, the benchmarks', is left out with all it holds).
function(kivo_default_build_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    get_property(excluded DIRECTORY "${sub}" PROPERTY EXCLUDE_FROM_ALL)
    if(NOT excluded)
      kivo_default_build_targets("${sub}" sub_targets)
      list(APPEND targets ${sub_targets})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kivo_add_followed_layers_check)
  kivo_default_build_targets("${PROJECT_SOURCE_DIR}" targets)
  set(built "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT excluded)
      list(APPEND built ${target})
    endif()
  endforeach()
  set(stamp "${CMAKE_BINARY_DIR}/layers_followed.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${KIVO_FIXTURE_PYTHON}" "${PROJECT_SOURCE_DIR}/scripts/check-layers"
            --followed "${CMAKE_BINARY_DIR}" --symbols
            --stamp "${stamp}" --depfile "${CMAKE_BINARY_DIR}/layers_followed.d"
    DEPENDS "${PROJECT_SOURCE_DIR}/scripts/check-layers" ${built}
    DEPFILE "${CMAKE_BINARY_DIR}/layers_followed.d"
    COMMENT "Checking that what the compiler read and what the objects call follow the layers"
    VERBATIM)
  add_custom_target(kivo_layers_followed ALL DEPENDS "${stamp}")
endfunction()
