# Optional parts of the build (the tests, the benchmark suite) are each chosen by a cache option
# with three values:
#   AUTO  build the part when every package it needs is found, and say which one is missing
#         when it is not;
#   ON    build the part, and stop the configure naming any package that is missing;
#   OFF   leave the part out and look for none of its packages.
# Any other true or false value CMake knows counts as ON or OFF.

# qorm_elf_part_option(<option> <what the part is> <default>)
function(qorm_elf_part_option option description default)
  set(${option} ${default} CACHE STRING "${description}: AUTO (when its packages are found), ON or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)
endfunction()

# qorm_elf_find_part(<option> <result> [<package> <Debian package>]...)
# Sets <result> to ON when the part is to be built, after finding its packages as <option> asks;
# their imported targets are then visible from the calling directory down.
function(qorm_elf_find_part option result)
  set(${result} OFF PARENT_SCOPE)
  set(choice "${${option}}")
  if(NOT choice STREQUAL "AUTO" AND NOT choice)
    return()
  endif()
  set(missing "")
  while(ARGN)
    list(POP_FRONT ARGN package debian_package)
    find_package(${package} QUIET)
    if(NOT ${package}_FOUND)
      list(APPEND missing "${package} (Debian package ${debian_package})")
    endif()
  endwhile()
  if(missing STREQUAL "")
    set(${result} ON PARENT_SCOPE)
  else()
    list(JOIN missing ", " missing)
    if(choice STREQUAL "AUTO")
      message(STATUS "qorm_elf: left out, as ${option} is AUTO and ${missing} is not found")
    else()
      message(FATAL_ERROR "${option} is ${choice}, but ${missing} is not found")
    endif()
  endif()
endfunction()
