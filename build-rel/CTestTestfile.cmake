# CMake generated Testfile for 
# Source directory: /work/wt/cleanup
# Build directory: /work/wt/cleanup/build-rel
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[runtime]=] "/work/wt/cleanup/build-rel/test_runtime" "--gtest_brief=1")
set_tests_properties([=[runtime]=] PROPERTIES  ENVIRONMENT "LARK_TEST_SOURCE_DIR=/work/wt/cleanup" _BACKTRACE_TRIPLES "/work/wt/cleanup/cmake/LarkTargets.cmake;41;add_test;/work/wt/cleanup/CMakeLists.txt;37;lark_tests;/work/wt/cleanup/CMakeLists.txt;0;")
add_test([=[app]=] "/work/wt/cleanup/build-rel/test_app" "--gtest_brief=1")
set_tests_properties([=[app]=] PROPERTIES  ENVIRONMENT "LARK_TEST_SOURCE_DIR=/work/wt/cleanup" _BACKTRACE_TRIPLES "/work/wt/cleanup/cmake/LarkTargets.cmake;41;add_test;/work/wt/cleanup/CMakeLists.txt;89;lark_tests;/work/wt/cleanup/CMakeLists.txt;0;")
add_test([=[dictation]=] "/work/wt/cleanup/build-rel/test_dictation" "--gtest_brief=1")
set_tests_properties([=[dictation]=] PROPERTIES  ENVIRONMENT "LARK_TEST_SOURCE_DIR=/work/wt/cleanup" _BACKTRACE_TRIPLES "/work/wt/cleanup/cmake/LarkTargets.cmake;41;add_test;/work/wt/cleanup/CMakeLists.txt;90;lark_tests;/work/wt/cleanup/CMakeLists.txt;0;")
