# Included by CTest whenever it runs (the directory's TEST_INCLUDE_FILES): asks list_tests.py for
# the test classes of this directory's Python modules and adds each as a test, so that a new
# module or class runs without a change to the build. The caller sets qorm_elf_python,
# qorm_elf_tests_dir and qorm_elf_environment (a list of NAME=VALUE).
foreach(variable IN LISTS qorm_elf_environment)
  string(REGEX MATCH "^([^=]*)=(.*)$" _ "${variable}")
  set(ENV{${CMAKE_MATCH_1}} "${CMAKE_MATCH_2}")
endforeach()
set(ENV{PYTHONDONTWRITEBYTECODE} 1)  # nothing is written into the source tree
execute_process(
  COMMAND ${qorm_elf_python} ${qorm_elf_tests_dir}/list_tests.py
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
)
if(NOT status EQUAL 0)
  # The failure stays visible as a failing test rather than as missing tests.
  message(WARNING "qorm-elf's Python tests could not be listed: ${errors}")
  add_test(qorm-elf.listing ${qorm_elf_python} ${qorm_elf_tests_dir}/list_tests.py)
  set_tests_properties(qorm-elf.listing PROPERTIES ENVIRONMENT "${qorm_elf_environment}")
  return()
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
foreach(line IN LISTS listing)
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 target)
  add_test(${name} ${qorm_elf_python} -m unittest -v ${target})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${qorm_elf_environment};PYTHONPATH=${qorm_elf_tests_dir};PYTHONDONTWRITEBYTECODE=1"
  )
endforeach()
