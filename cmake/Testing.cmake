# Test executables live in a bundle-shaped folder with the 7z tool beside
# them, like the installer itself, so code that looks for its tool beside the
# running executable finds it. HOME points into the build tree: no test ever
# sees the real home folder.
set(OI_TEST_BUNDLE_DIR "${CMAKE_BINARY_DIR}/test-bundle")
set(OI_TEST_BIN_DIR "${OI_TEST_BUNDLE_DIR}/Tests.app/Contents/MacOS")
set(OI_TEST_HOME "${CMAKE_BINARY_DIR}/test-home")

# oi_add_test(<name> SOURCES ... LIBS ... [TIMEOUT s] [LABELS ...] [RUN_SERIAL])
# RUN_SERIAL: for tests that change files other tests read (the tool beside
# the executables, the local feed file beside the test bundle).
function(oi_add_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;WRAPPER;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} oi_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${OI_TEST_BIN_DIR}")
  target_compile_definitions(${name} PRIVATE
    OI_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OI_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OI_TEST_BIN_DIR="${OI_TEST_BIN_DIR}")
  add_dependencies(${name} oi_test_tools)
  set(_props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "HOME=${OI_TEST_HOME}")
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  if(T_RUN_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}."
    PROPERTIES ${_props})
endfunction()
