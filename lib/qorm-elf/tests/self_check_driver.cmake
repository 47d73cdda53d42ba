# Runs the self-check executable SELF_CHECK and checks what it reports.
#   MODE=list     it lists exactly its two checks, in order
#   MODE=failure  it reports the fields check failed, still runs the run check, and exits non-zero
if(MODE STREQUAL "list")
  execute_process(COMMAND ${SELF_CHECK} --gtest_list_tests RESULT_VARIABLE status
                  OUTPUT_VARIABLE listing)
  set(expected "tests.\n  applies_zelkon_fields\n  run_relocation_is_image_relative\n")
  if(NOT status EQUAL 0 OR NOT listing STREQUAL expected)
    message(FATAL_ERROR "listing (status ${status}) was:\n${listing}\nexpected:\n${expected}")
  endif()
elseif(MODE STREQUAL "failure")
  execute_process(COMMAND ${SELF_CHECK} RESULT_VARIABLE status OUTPUT_VARIABLE report
                  ERROR_VARIABLE report)
  message("${report}")
  if(status EQUAL 0)
    message(FATAL_ERROR "a failing check must make the exit status non-zero")
  endif()
  foreach(line
      "\\[  FAILED  \\] tests\\.applies_zelkon_fields"
      "\\[       OK \\] tests\\.run_relocation_is_image_relative"
      "actual 0xFFF00000, expected 0xFFFABCDE")
    if(NOT report MATCHES "${line}")
      message(FATAL_ERROR "the report lacks: ${line}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
