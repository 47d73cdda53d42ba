# Installs the library twice under WORK_DIR, as built in BUILD_DIR (static) and built afresh
# from SOURCE_DIR with BUILD_SHARED_LIBS=ON, then builds the C consumer against each through
# find_package, from a project that enables C alone and from one that has C++ too, and through
# pkg-config, runs it, and checks what the shared library exports. VERSION is the project's.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake)

function(pkg_config prefix variable)
  file(GLOB pc_file ${prefix}/lib*/pkgconfig/qorm_elf_c.pc ${prefix}/lib/*/pkgconfig/qorm_elf_c.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND pkg-config ${ARGN} qorm_elf_c OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find qorm_elf_c in ${pc_dir}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${variable} ${flags} PARENT_SCOPE)
endfunction()

set(static_prefix ${WORK_DIR}/static)
set(shared_prefix ${WORK_DIR}/shared)
set(compilers -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_C_FLAGS=${C_FLAGS}"
              "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${static_prefix})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/shared-build -G Ninja
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DQORM_ELF_BUILD_TESTS=OFF
    -DQORM_ELF_BUILD_BENCHMARKS=OFF ${compilers})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/shared-build)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/shared-build --prefix ${shared_prefix})

separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
set(c11 -std=c11 -Wall -Wextra -Wpedantic -Werror "-DQORM_ELF_EXPECTED_VERSION=\"${VERSION}\"")
foreach(kind static shared)
  foreach(with_cxx OFF ON)
    set(build ${WORK_DIR}/${kind}-consumer-cxx-${with_cxx})
    run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G Ninja
        -DCMAKE_PREFIX_PATH=${WORK_DIR}/${kind} -DQORM_ELF_VERSION=${VERSION} -DWITH_CXX=${with_cxx}
        ${compilers})
    run(${CMAKE_COMMAND} --build ${build})
    run(${build}/c_consumer)
    execute_process(COMMAND readelf -d ${build}/c_consumer OUTPUT_VARIABLE dynamic)
    if(kind STREQUAL "shared" AND NOT dynamic MATCHES "NEEDED[^\n]*libqorm_elf\\.so\\.0")
      message(FATAL_ERROR "the shared consumer does not load libqorm_elf.so.0")
    elseif(kind STREQUAL "static" AND dynamic MATCHES "libqorm_elf")
      message(FATAL_ERROR "the static consumer loads libqorm_elf")
    endif()
  endforeach()
endforeach()

# Through pkg-config, with the C compiler alone: against the shared library, and against the
# static one with --static, which adds the C++ runtime the library needs.
pkg_config(${shared_prefix} shared_flags --cflags --libs)
file(GLOB shared_lib_dir ${shared_prefix}/lib*/libqorm_elf.so ${shared_prefix}/lib/*/libqorm_elf.so)
get_filename_component(shared_lib_dir "${shared_lib_dir}" DIRECTORY)
run(${CC} ${c_flags} ${c11} ${CONSUMER_DIR}/main.c ${shared_flags} -Wl,-rpath,${shared_lib_dir}
    -o ${WORK_DIR}/pkg-config-shared)
run(${WORK_DIR}/pkg-config-shared)
pkg_config(${static_prefix} static_flags --static --cflags --libs)
run(${CC} ${c_flags} ${c11} ${CONSUMER_DIR}/main.c ${static_flags} -o ${WORK_DIR}/pkg-config-static)
run(${WORK_DIR}/pkg-config-static)

# The shared library exports the public interface and nothing else.
execute_process(COMMAND nm -D --defined-only --demangle ${shared_lib_dir}/libqorm_elf.so.0
                OUTPUT_VARIABLE exported RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on the shared library")
endif()
string(REPLACE "\n" ";" exported "${exported}")
set(public_cxx "qorm_elf::(read_u32|write|apply_relocation|apply_relocations|check_relocations|read_relocation|describe_code|to_string|message|operator<<)[[(]")
set(public_c "qorm_elf_(version|apply_relocation|apply_relocations|read_relocation|check_relocations|describe_code)$")
set(count 0)
foreach(line IN LISTS exported)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" symbol "${line}")
  if(symbol STREQUAL "")
    continue()
  endif()
  if(NOT symbol MATCHES "^(${public_cxx}|${public_c})")
    message(FATAL_ERROR "the shared library exports ${symbol}")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
list(JOIN exported "\n" listing)
message("the shared library exports ${count} symbols:\n${listing}")
if(NOT count EQUAL 17)
  message(FATAL_ERROR "expected the 17 public functions, found ${count}")
endif()
