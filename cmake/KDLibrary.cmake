# kd_add_subsystem(<name> [DEPENDS libs...]): a static library of every .cpp in
# the calling folder. Headers are included as "<name>/Header.h" from the root.
function(kd_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    # A folder of headers only: an interface library keeps dependents linking.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
endfunction()

# kd_add_test_suite(<subsystem> [DEPENDS libs...] [EXCLUDE files...]): one GoogleTest
# binary from tests/<subsystem>/*.cpp but the EXCLUDE files (helpers the folder
# compiles once into a library of its own).
function(kd_add_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Each test keeps a processor busy: it takes a slot of the "cpus" resource,
  # which ctest counts only when given a resource spec file (one slot per
  # processor). A run with more jobs than processors then fills the other
  # jobs with tests that mostly wait.
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300 RESOURCE_GROUPS cpus:1)
endfunction()
