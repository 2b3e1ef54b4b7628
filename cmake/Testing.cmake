# kolvia_gtest(target [DISCOVERY_TIMEOUT s] [PROPERTIES name value ...]): registers a GoogleTest executable with
# CTest. On Linux each test case becomes a CTest test. Under Wine (the Windows build) a process costs seconds to
# start, so the whole executable is one CTest test, with the time limit of a whole suite; it runs in the prefix
# and wineserver that the wine_session fixture starts once for the run.
set(KOLVIA_WINDOWS_SUITE_TIMEOUT 1200 CACHE STRING "Time limit in seconds of one test executable under Wine")

function(kolvia_gtest target)
  # The heavy headers that nearly every test file includes, parsed once per test executable instead of once per
  # file.
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    gtest_discover_tests(${target} ${ARGN})
    return()
  endif()
  cmake_parse_arguments(arg "" "DISCOVERY_TIMEOUT" "PROPERTIES" ${ARGN})
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  if(arg_PROPERTIES)
    set_tests_properties(${target} PROPERTIES ${arg_PROPERTIES})
  endif()
  set_tests_properties(${target} PROPERTIES
    TIMEOUT ${KOLVIA_WINDOWS_SUITE_TIMEOUT}
    FIXTURES_REQUIRED wine_session
    ENVIRONMENT "${KOLVIA_WINE_ENVIRONMENT}")
endfunction()
