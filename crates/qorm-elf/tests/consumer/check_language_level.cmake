# Compiles the public header as C++20: it must stop with its own one-line error naming C++23,
# not with the standard library's errors about <expected>.
execute_process(
  COMMAND ${CXX} -std=c++20 -fsyntax-only -x c++ -I${INCLUDE_DIR} ${HEADER}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "the header compiled as C++20")
endif()
string(REGEX MATCHALL "error:" errors "${output}")
list(LENGTH errors error_count)
if(NOT output MATCHES "qorm_elf needs C\\+\\+23" OR NOT error_count EQUAL 1)
  message(FATAL_ERROR "expected one error naming C++23, got:\n${output}")
endif()
