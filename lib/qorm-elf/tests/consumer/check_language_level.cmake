# Compiles the public header HEADER with the compiler CXX as STANDARD (c++20 unless given) and
# any FLAGS: it must stop with its own one-line error matching NEEDS ("qorm_elf needs C\+\+23"
# unless given), not with the standard library's errors about <expected>. Says "skipped" when
# CXX is not installed.
if(NOT DEFINED STANDARD)
  set(STANDARD c++20)
endif()
if(NOT DEFINED NEEDS)
  set(NEEDS "qorm_elf needs C\\+\\+23")
endif()
find_program(compiler ${CXX})
if(NOT compiler)
  message("skipped: ${CXX} is not installed")
  return()
endif()
separate_arguments(FLAGS UNIX_COMMAND "${FLAGS}")
execute_process(
  COMMAND ${compiler} -std=${STANDARD} ${FLAGS} -fsyntax-only -x c++ -I${INCLUDE_DIR} ${HEADER}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "the header compiled as ${STANDARD}")
endif()
string(REGEX MATCHALL "error:" errors "${output}")
list(LENGTH errors error_count)
if(NOT output MATCHES "${NEEDS}" OR NOT error_count EQUAL 1)
  message(FATAL_ERROR "expected one error matching ${NEEDS}, got:\n${output}")
endif()
