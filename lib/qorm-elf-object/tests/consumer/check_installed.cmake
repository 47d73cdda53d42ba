# Installs the build tree BUILD_DIR into a fresh prefix under WORK_DIR, then builds a program
# that loads objects against it through find_package and through pkg-config (qorm_elf_object),
# and runs both on the consumer's own object file, which has relocations.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
include(${RUN_COMMAND})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
file(GLOB_RECURSE object ${WORK_DIR}/cmake-build/main.cpp.o)
run(${WORK_DIR}/cmake-build/object_consumer ${object})

file(GLOB pc_file ${prefix}/lib*/pkgconfig/qorm_elf_object.pc
     ${prefix}/lib/*/pkgconfig/qorm_elf_object.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs --static qorm_elf_object
                OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find qorm_elf_object in ${pc_dir}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} -std=c++23 ${extra_flags} ${SOURCE_DIR}/main.cpp ${pc_flags}
    -o ${WORK_DIR}/pkg-config-consumer)
run(${WORK_DIR}/pkg-config-consumer ${object})
