# The core's tests that need no POSIX process, terminal or fork, taken from
# tests/ and built for Windows as they are.
set(dorvane_tests_dir "${PROJECT_SOURCE_DIR}/tests")

# One CTest entry per test suite of `target`'s sources rather than per test:
# each entry starts wine once, which costs about a second, while a suite's
# tests themselves take milliseconds. A filter that selects no test fails.
function(dorvane_wine_test_suites target)
  get_target_property(sources ${target} SOURCES)
  set(suites "")
  foreach(source IN LISTS sources)
    if(source MATCHES "_test\\.cpp$")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
      file(STRINGS "${source}" lines REGEX "^TEST(_F|_P)?\\(")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
        list(APPEND suites "${suite}")
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  foreach(suite IN LISTS suites)
    # Parameterised suites run as Instance/Suite.Test/N.
    add_test(NAME ${suite} COMMAND ${target} "--gtest_filter=${suite}.*:*/${suite}.*")
    set_tests_properties(${suite} PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
  endforeach()
endfunction()

add_library(windows_test_support STATIC
  ${dorvane_tests_dir}/support/fake_esptool_control.cpp
  ${dorvane_tests_dir}/support/image_builder.cpp
  ${dorvane_tests_dir}/support/partition_table_builder.cpp
  ${dorvane_tests_dir}/support/run_fixture.cpp
  ${dorvane_tests_dir}/support/temp_dir.cpp
  ${dorvane_tests_dir}/support/test_environment_windows.cpp
  ${dorvane_tests_dir}/support/transcript.cpp)
target_include_directories(windows_test_support PUBLIC "${dorvane_tests_dir}/support")
target_link_libraries(windows_test_support PUBLIC flash_core GTest::gtest)
add_dependencies(windows_test_support fake_esptool)

add_executable(windows_core_tests
  ${dorvane_tests_dir}/boot_layout_test.cpp
  ${dorvane_tests_dir}/config_test.cpp
  ${dorvane_tests_dir}/display_width_test.cpp
  ${dorvane_tests_dir}/esptool_progress_test.cpp
  ${dorvane_tests_dir}/failure_explanation_test.cpp
  ${dorvane_tests_dir}/firmware_image_test.cpp
  ${dorvane_tests_dir}/firmware_lookup_test.cpp
  ${dorvane_tests_dir}/flash_run_test.cpp
  ${dorvane_tests_dir}/flash_set_test.cpp
  ${dorvane_tests_dir}/job_protocol_test.cpp
  ${dorvane_tests_dir}/nvs_image_test.cpp
  ${dorvane_tests_dir}/output_sink_test.cpp
  ${dorvane_tests_dir}/plain_output_test.cpp
  ${dorvane_tests_dir}/ports_test.cpp
  ${dorvane_tests_dir}/provision_run_test.cpp
  ${dorvane_tests_dir}/run_outcome_test.cpp
  ${dorvane_tests_dir}/session_chain_test.cpp
  ${dorvane_tests_dir}/session_run_test.cpp
  ${dorvane_tests_dir}/start_log_test.cpp)
target_compile_definitions(windows_core_tests PRIVATE TEST_FIXTURES="${dorvane_tests_dir}/fixtures")
dorvane_utf8_manifest(windows_core_tests)
target_link_libraries(windows_core_tests PRIVATE windows_test_support flash_line GTest::gtest_main)
dorvane_wine_test_suites(windows_core_tests)
