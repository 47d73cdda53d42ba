# qorm_elf_cxx_runtime: the libraries the C++ compiler links on its own and the C compiler does
# not (libstdc++ and libm for GCC), which a C program linking the static library must add.
# Runtimes the compiler driver names by path (a sanitizer's, say) are left to the driver.
set(qorm_elf_cxx_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM qorm_elf_cxx_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(FILTER qorm_elf_cxx_runtime INCLUDE REGEX "^[A-Za-z0-9_+.-]+$")
list(REMOVE_DUPLICATES qorm_elf_cxx_runtime)
