# Settings shared by every target of the project's own code: the strict warnings apply to
# what we write, never to third-party sources compiled alongside.
function(tm_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# tm_test(<name> SOURCES ... LIBS ... [TIMEOUT s]): one GoogleTest executable whose cases CTest
# lists one by one at test time (so a cross build lists them through the emulator when the tests
# run); each case may run TIMEOUT seconds (300 when not given).
function(tm_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  tm_strict(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
