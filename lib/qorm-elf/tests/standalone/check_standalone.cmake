# Builds and installs the library from SOURCE_DIR as a distribution builds it, with testing
# off and GoogleTest and Google Benchmark hidden from find_package, as on a machine with
# neither: a compiler and CMake must be enough. Then asks for each optional part whose package
# is hidden, which must stop the configure naming the package.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../installed_files.cmake)

set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_C_FLAGS=${C_FLAGS}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")

run(${configure} -B ${WORK_DIR}/build -DBUILD_TESTING=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/build --prefix ${WORK_DIR}/prefix)
check_qorm_elf_installed(${WORK_DIR}/prefix YES)

foreach(part "QORM_ELF_BUILD_TESTS;libgtest-dev" "QORM_ELF_BUILD_BENCHMARKS;libbenchmark-dev")
  list(GET part 0 option)
  list(GET part 1 package)
  execute_process(COMMAND ${configure} -B ${WORK_DIR}/${option} -D${option}=ON
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # CMake wraps the message's lines.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(status EQUAL 0 OR NOT output MATCHES "${option} is ON, but [^.]*${package}")
    message(FATAL_ERROR "${option}=ON without ${package}: status ${status}, said:\n${output}")
  endif()
endforeach()
