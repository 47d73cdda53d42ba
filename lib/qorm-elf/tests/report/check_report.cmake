# Runs the benchmark report script REPORT with the Python interpreter PYTHON against a stand-in
# for the benchmark executable and for gnuplot, under WORK_DIR: without gnuplot on PATH it must
# stop before running or writing anything and name the package it needs; with it, it must
# write its figures beside the executable, or where --out says, and leave no temporary file.
file(REMOVE_RECURSE ${WORK_DIR})
set(tools ${WORK_DIR}/tools)
# The interpreter itself, not a launcher that looks for it on PATH.
execute_process(COMMAND ${PYTHON} -c "import sys; print(sys.executable)" OUTPUT_VARIABLE PYTHON
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY ${tools})

# The stand-in benchmark prints every median the report reads: 2 ns for the unchecked encoder
# and 1 ns for the rest. The stand-in gnuplot writes the file its commands name as output.
file(WRITE ${tools}/qorm-elf-bench [[
import json
runs = []
for mix in ("uniform", "skewed"):
    for shape in ("4096/64KiB", "4096/4MiB", "1M/4KiB", "1M/256KiB", "1M/4MiB", "1M/64MiB"):
        for encoder in ("check", "batch", "single", "unchecked"):
            runs.append({"run_name": f"{mix}/{shape}/{encoder}", "aggregate_name": "median",
                         "ns_per_relocation": (2e-9 if encoder == "unchecked" else 1e-9)})
print(json.dumps({"benchmarks": runs}))
]])
file(WRITE ${tools}/gnuplot [[
import re, sys
output = re.search(r'set output "([^"]+)"', sys.stdin.read()).group(1)
open(output, "wb").write(b"plot")
]])
find_program(lscpu lscpu REQUIRED)
file(CREATE_LINK ${lscpu} ${tools}/lscpu SYMBOLIC)
foreach(tool qorm-elf-bench gnuplot)
  file(READ ${tools}/${tool} body)
  file(WRITE ${tools}/${tool} "#!${PYTHON}\n${body}")
  file(CHMOD ${tools}/${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

function(report path expected_status)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${path}
                          ${PYTHON} ${REPORT} ${tools}/qorm-elf-bench ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "report.py ${ARGN} exited with ${status}, not ${expected_status}:\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

function(expect_figures dir)
  file(GLOB written RELATIVE ${dir} ${dir}/* ${dir}/.*)
  if(NOT written STREQUAL "performance.dat;performance.png")
    message(FATAL_ERROR "${dir} holds ${written}, not performance.dat and performance.png")
  endif()
endfunction()

report(${WORK_DIR}/empty 1)
if(NOT output MATCHES "gnuplot-nox" OR EXISTS ${tools}/report)
  message(FATAL_ERROR "without gnuplot the report must stop before writing, naming gnuplot-nox:\n${output}")
endif()

report(${tools} 0)
if(NOT output MATCHES "\\| uniform \\| 4096/64KiB \\| 1.00 \\| 1.00 \\| 1.00 \\| 2.00 \\| 0.50 \\| 0.50 \\|")
  message(FATAL_ERROR "the report's table is wrong:\n${output}")
endif()
expect_figures(${tools}/report)
report(${tools} 0 --out ${WORK_DIR}/asked --repetitions 1)
expect_figures(${WORK_DIR}/asked)
