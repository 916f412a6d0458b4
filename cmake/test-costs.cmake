# The long tests' COST from tests/test-costs.txt ("NAME SECONDS" lines):
# ctest -j starts them first, so the run does not end on one of them alone.
# set_tests_properties sees only the tests of the directory it is called
# in: sorvik_test_costs() is called at the end of each directory that adds
# tests, and sorvik_test_costs_check() at the very end stops the configure
# on a name no add_test defined (a renamed or split test).
set(SORVIK_TEST_COSTS ${CMAKE_SOURCE_DIR}/tests/test-costs.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SORVIK_TEST_COSTS})

function(sorvik_test_costs)
  file(STRINGS ${SORVIK_TEST_COSTS} lines REGEX "^[^#]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+) +([0-9]+)$")
      message(FATAL_ERROR "${SORVIK_TEST_COSTS}: not NAME SECONDS: ${line}")
    endif()
    if(TEST ${CMAKE_MATCH_1})
      set_tests_properties(${CMAKE_MATCH_1} PROPERTIES COST ${CMAKE_MATCH_2})
      set_property(GLOBAL APPEND PROPERTY SORVIK_COSTED_TESTS ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

function(sorvik_test_costs_check)
  get_property(costed GLOBAL PROPERTY SORVIK_COSTED_TESTS)
  file(STRINGS ${SORVIK_TEST_COSTS} lines REGEX "^[^#]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " .*" "" name "${line}")
    if(NOT name IN_LIST costed)
      message(FATAL_ERROR "${SORVIK_TEST_COSTS}: no test ${name}")
    endif()
  endforeach()
endfunction()
