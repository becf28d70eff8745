# livekeep_add_subfolders(<dir> <name>... | ALL)
# Adds <dir>/<name> for every listed name that has a CMakeLists.txt; ALL takes
# every such subfolder in alphabetical order.
function(livekeep_add_subfolders dir)
  set(names ${ARGN})
  if(names STREQUAL "ALL")
    file(GLOB entries RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
    list(SORT entries)
    set(names ${entries})
  endif()
  foreach(name IN LISTS names)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${name}/CMakeLists.txt)
      add_subdirectory(${dir}/${name})
    endif()
  endforeach()
endfunction()

# livekeep_library(<name> SOURCES ... [DEPS ...])
# One static library per subsystem, target livekeep_<name>; headers are included
# as "<name>/header.h" from src/.
function(livekeep_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(livekeep_${name} STATIC ${ARG_SOURCES})
  target_include_directories(livekeep_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(livekeep_${name} PUBLIC ${ARG_DEPS})
endfunction()

# livekeep_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest program whose cases are registered with ctest one by one.
function(livekeep_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
endfunction()
