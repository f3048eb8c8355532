# Helpers that keep the targets uniform: every folder is globbed, so a new component is a new file
# pair and nothing else.

function(lark_own_code target)
  # -Wrestrict and -Wfree-nonheap-object: g++ 12 reports false overlaps inside std::string and
  # false frees of std::vector's storage once -O3 inlines them (compiler bugs).
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
                         -Wno-missing-field-initializers -Wno-restrict -Wno-free-nonheap-object)
endfunction()

# lark_library(<name> <folder>... [EXCLUDE <file>...])
function(lark_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  set(sources)
  foreach(folder ${ARG_UNPARSED_ARGUMENTS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT sources)
    # a folder that holds only headers so far still gives a library to link against
    set(placeholder ${CMAKE_BINARY_DIR}/generated/${name}_empty.cpp)
    file(WRITE ${placeholder} "// ${name} has no sources of its own yet\n")
    set(sources ${placeholder})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  lark_own_code(${name})
endfunction()

# lark_test_executable(<folder> <libraries>...): tests/<folder>/*.cpp become test_<name>, where a
# nested folder names its test with underscores (tests/engines/compute -> test_engines_compute).
# Sets LARK_TEST_NAME in the caller to <name>, or to nothing when the folder has no sources.
function(lark_test_executable folder)
  set(LARK_TEST_NAME "" PARENT_SCOPE)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name ${folder})
  add_executable(test_${name} ${sources})
  lark_own_code(test_${name})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(test_${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  set(LARK_TEST_NAME ${name} PARENT_SCOPE)
endfunction()

set(LARK_TEST_ENVIRONMENT
  "LARK_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")

# lark_tests(<folder> <libraries>...): the folder's test executable, registered as <name>.
function(lark_tests folder)
  lark_test_executable(${folder} ${ARGN})
  if(NOT LARK_TEST_NAME)
    return()
  endif()
  add_test(NAME ${LARK_TEST_NAME} COMMAND test_${LARK_TEST_NAME} --gtest_brief=1)
  set_tests_properties(${LARK_TEST_NAME} PROPERTIES ENVIRONMENT "${LARK_TEST_ENVIRONMENT}")
endfunction()

# lark_forbid_includes(<target> <folder> <forbidden>...): the sources of <folder> may not include
# headers of the <forbidden> folders. Checked at every build of <target>, so a backward include
# fails the build with the file and the line.
function(lark_forbid_includes target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.hpp
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  string(REPLACE ";" "," forbidden "${ARGN}")
  string(MAKE_C_IDENTIFIER "${target}_${folder}" check)
  set(stamp ${CMAKE_BINARY_DIR}/generated/${check}_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${CMAKE_SOURCE_DIR}/${folder} -DFORBIDDEN=${forbidden}
            -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking the includes of ${folder}/")
  add_custom_target(${check}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${check}_includes)
endfunction()

# lark_wayland_tests(<folder> <libraries>...): like lark_tests, but ctest runs the executable inside
# the headless Wayland session (scripts/wayland-session run). The session is found through
# LARK_WAYLAND_STATE; without a running session the test fails, never skips. The session's tests
# take turns, as they share one seat's focus.
function(lark_wayland_tests folder)
  lark_test_executable(${folder} ${ARGN})
  if(NOT LARK_TEST_NAME)
    return()
  endif()
  add_test(NAME ${LARK_TEST_NAME} COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/wayland-session run
           $<TARGET_FILE:test_${LARK_TEST_NAME}> --gtest_brief=1)
  set_tests_properties(${LARK_TEST_NAME} PROPERTIES LABELS "desktop;wayland"
    RESOURCE_LOCK wayland-session ENVIRONMENT "${LARK_TEST_ENVIRONMENT}")
endfunction()
