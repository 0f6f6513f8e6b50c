# Run by CTest (through a test include file, see elvarin_test): adds one test for each GoogleTest
# suite of a test program, run as `program --gtest_filter=Suite.*`. The suites are listed from
# the program itself, again only when it is newer than the last list.
#   ELVARIN_SUITE_PROGRAM   the test program
#   ELVARIN_SUITE_LIST      the file that keeps the add_test calls
#   ELVARIN_SUITE_DIR       the tests' working folder
#   ELVARIN_SUITE_TIMEOUT   each suite's time limit, in seconds
#   ELVARIN_SUITE_LABELS    their labels
if(NOT EXISTS "${ELVARIN_SUITE_PROGRAM}")
  # Not built (yet): a test that says so, rather than none, with the program's labels, so that a
  # run of a label's tests fails for it too instead of leaving it out.
  add_test("${ELVARIN_SUITE_PROGRAM}_NOT_BUILT" "${ELVARIN_SUITE_PROGRAM}_NOT_BUILT")
  set_tests_properties("${ELVARIN_SUITE_PROGRAM}_NOT_BUILT" PROPERTIES LABELS "${ELVARIN_SUITE_LABELS}")
  return()
endif()
if(NOT EXISTS "${ELVARIN_SUITE_LIST}" OR "${ELVARIN_SUITE_PROGRAM}" IS_NEWER_THAN "${ELVARIN_SUITE_LIST}")
  execute_process(
    COMMAND "${ELVARIN_SUITE_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${ELVARIN_SUITE_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listed
    ERROR_VARIABLE errors
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ELVARIN_SUITE_PROGRAM} --gtest_list_tests failed (${rc}): ${errors}")
  endif()
  # A suite's line is its name and a dot ("Name." or "Prefix/Name/0."); its tests follow,
  # indented. Disabled tests are left out, as GoogleTest does.
  string(REPLACE ";" "\\;" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  set(content "")
  set(suite "")
  set(count 0)
  macro(elvarin_flush_suite)
    if(NOT suite STREQUAL "" AND count GREATER 0)
      string(APPEND content "add_test([==[${suite}]==] [==[${ELVARIN_SUITE_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n")
      string(APPEND content "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${ELVARIN_SUITE_DIR}]==] TIMEOUT ${ELVARIN_SUITE_TIMEOUT} LABELS [==[${ELVARIN_SUITE_LABELS}]==])\n")
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    if(line MATCHES "^([^ ]+)\\.[ ]*$")
      elvarin_flush_suite()
      set(suite "${CMAKE_MATCH_1}")
      set(count 0)
    elseif(line MATCHES "^  ([^ ]+)")
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
        math(EXPR count "${count} + 1")
      endif()
    endif()
  endforeach()
  elvarin_flush_suite()
  file(WRITE "${ELVARIN_SUITE_LIST}" "${content}")
endif()
include("${ELVARIN_SUITE_LIST}")
