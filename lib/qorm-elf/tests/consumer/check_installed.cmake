# Installs the build tree BUILD_DIR into a fresh prefix under WORK_DIR, then builds the
# consumer and a shared object against it twice, through find_package and through pkg-config
# with no flag but pkg-config's own and the version it reports, and runs the consumer. Both
# packages must report VERSION, the project's.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DQORM_ELF_VERSION=${VERSION} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)

file(GLOB pc_file ${prefix}/lib*/pkgconfig/qorm_elf.pc ${prefix}/lib/*/pkgconfig/qorm_elf.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs qorm_elf OUTPUT_VARIABLE pc_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find qorm_elf in ${pc_dir}")
endif()
execute_process(COMMAND pkg-config --modversion qorm_elf OUTPUT_VARIABLE pc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${pc_version}, the project is ${VERSION}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS}")
list(APPEND extra_flags "-DQORM_ELF_EXPECTED_VERSION=\"${pc_version}\"")
run(${CXX} ${extra_flags} ${SOURCE_DIR}/main.cpp ${pc_flags} -o ${WORK_DIR}/pkg-config-consumer)
run(${WORK_DIR}/pkg-config-consumer)
run(${CXX} ${extra_flags} -shared -fPIC ${SOURCE_DIR}/plugin.cpp ${pc_flags}
    -o ${WORK_DIR}/libpkg-config-plugin.so)

foreach(file LICENSE CHANGELOG.md)
  if(NOT EXISTS ${prefix}/share/doc/qorm_elf/${file})
    message(FATAL_ERROR "${file} is not installed with the package")
  endif()
endforeach()
