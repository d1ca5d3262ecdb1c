# One way to add a unit-test program, for the Linux and the Windows builds alike: it links the module
# under test, its fakes and the test support, nothing else. On Linux each case is a ctest test of its
# own; on Windows each program is one test run under Wine (starting Wine costs about a second, too much
# to pay per case), in the Wine prefix the Windows build's tests share.
#
#   brenvault_unit_test(NAME LINKS library... SOURCES file... [LINUX_SOURCES file...]
#                       [WINDOWS_SOURCES file...] [LINUX_LINKS library...] [ONLY linux|windows]
#                       [LOCK resource...])
# (The simulators, and the fakes built on them, are Linux programs: the Windows build tests against
# them over loopback, from the Linux side.)
if(WIN32)
  set(BRENVAULT_SYSTEM windows)
  add_subdirectory(/usr/src/googletest ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(gtest_target gtest gtest_main gmock)
    target_compile_options(${gtest_target} PRIVATE -w)
  endforeach()
  set(BRENVAULT_GTEST gtest)
  set(BRENVAULT_GTEST_MAIN gtest_main gmock)
  set(BRENVAULT_WINE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
  set(BRENVAULT_WINE_ENVIRONMENT WINEPREFIX=${BRENVAULT_WINE_PREFIX} WINEDEBUG=-all)
else()
  set(BRENVAULT_SYSTEM linux)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  set(BRENVAULT_GTEST GTest::gtest)
  set(BRENVAULT_GTEST_MAIN GTest::gtest_main)
endif()

add_library(brenvault_test_support STATIC support/temp_dir.cpp support/time_zone.cpp support/environment.cpp
            support/raw_tcp.cpp)
target_include_directories(brenvault_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(brenvault_test_support PUBLIC brenvault_core ${BRENVAULT_GTEST} nlohmann_json::nlohmann_json)
if(WIN32)
  target_link_libraries(brenvault_test_support PUBLIC ws2_32)
else()
  target_link_libraries(brenvault_test_support PUBLIC brenvault_child_process)
endif()

function(brenvault_unit_test name)
  cmake_parse_arguments(PARSE_ARGV 1 test "" "ONLY" "LINKS;LINUX_LINKS;SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;LOCK")
  if(test_ONLY AND NOT test_ONLY STREQUAL BRENVAULT_SYSTEM)
    return()
  endif()
  if(WIN32)
    set(sources ${test_SOURCES} ${test_WINDOWS_SOURCES})
    set(links ${test_LINKS})
  else()
    set(sources ${test_SOURCES} ${test_LINUX_SOURCES})
    set(links ${test_LINKS} ${test_LINUX_LINKS})
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${links} brenvault_test_support ${BRENVAULT_GTEST_MAIN})
  # Most of a test file's compile time goes to instantiating GoogleTest's and the JSON library's
  # templates; compiled together, a program's files instantiate each of them once.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_compile_definitions(${name} PRIVATE BRENVAULT_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix ENVIRONMENT "${BRENVAULT_WINE_ENVIRONMENT}"
                                            LABELS windows TIMEOUT 300)
    if(test_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${test_LOCK}")
    endif()
  else()
    set(properties LABELS unit)
    if(test_LOCK)
      list(APPEND properties RESOURCE_LOCK "${test_LOCK}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
  endif()
endfunction()
