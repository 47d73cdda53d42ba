# check_qorm_elf_installed(PREFIX YES|NO): checks that the install tree PREFIX holds qorm_elf's
# headers, library, CMake package, pkg-config files, license and changelog (YES), or no file
# of qorm_elf's at all (NO).
function(check_qorm_elf_installed prefix expected)
  file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
  if(expected)
    foreach(pattern
        "^include/qorm_elf/qorm_elf\\.h$" "^include/qorm_elf/qorm_elf\\.hpp$"
        "^include/qorm_elf/version\\.hpp$" "^include/qorm_elf/codes\\.def$"
        "^lib.*/libqorm_elf\\.(a|so)$"
        "^lib.*/cmake/qorm_elf/qorm_elfConfig\\.cmake$" "^lib.*/pkgconfig/qorm_elf\\.pc$"
        "^lib.*/pkgconfig/qorm_elf_c\\.pc$" "^share/doc/qorm_elf/LICENSE$"
        "^share/doc/qorm_elf/CHANGELOG\\.md$")
      set(found ${installed})
      list(FILTER found INCLUDE REGEX "${pattern}")
      if(NOT found)
        message(FATAL_ERROR "nothing in ${prefix} matches ${pattern}")
      endif()
    endforeach()
  else()
    set(found ${installed})
    list(FILTER found INCLUDE REGEX "qorm_elf")
    if(found)
      message(FATAL_ERROR "qorm_elf's files were installed unasked: ${found}")
    endif()
  endif()
endfunction()
