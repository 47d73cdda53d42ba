# Configures, builds and runs the C project in SOURCE_DIR, which pulls in qorm_elf from
# QORM_ELF_SOURCE_DIR, then installs it twice: as it is, when the install must hold its
# program and no file of qorm_elf's, and with QORM_ELF_INSTALL=ON, when it must hold both.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../installed_files.cmake)

set(build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DQORM_ELF_SOURCE_DIR=${QORM_ELF_SOURCE_DIR} -DCMAKE_C_COMPILER=${CC}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
run(${build}/c_consumer)

function(install_into prefix)
  run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
  if(NOT EXISTS ${prefix}/bin/c_consumer)
    message(FATAL_ERROR "the project's own program is not installed in ${prefix}")
  endif()
endfunction()

install_into(${WORK_DIR}/by-default)
check_qorm_elf_installed(${WORK_DIR}/by-default NO)
run(${CMAKE_COMMAND} -DQORM_ELF_INSTALL=ON ${build})
install_into(${WORK_DIR}/asked)
check_qorm_elf_installed(${WORK_DIR}/asked YES)
