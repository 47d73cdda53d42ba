# Installs the library, static or shared, with a CMake package (find_package(qorm_elf), targets
# qorm_elf::qorm_elf for C++ and qorm_elf::qorm_elf_c for C) and pkg-config files: qorm_elf for
# C++ (it carries -std=c++23), qorm_elf_c for C. When the object loader is built, it comes too:
# target qorm_elf::object, pkg-config file qorm_elf_object.
include(CMakePackageConfigHelpers)

set(qorm_elf_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qorm_elf)

install(TARGETS qorm_elf qorm_elf_c EXPORT qorm_elfTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/qorm-elf/include/
  ${PROJECT_BINARY_DIR}/lib/qorm-elf/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
)
set(QORM_ELF_WITH_OBJECT ${qorm_elf_loader})
if(qorm_elf_loader)
  install(TARGETS qorm_elf_object EXPORT qorm_elfTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  )
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/qorm-elf-object/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  )
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/FindLibElf.cmake DESTINATION ${qorm_elf_cmake_dir})
endif()
install(EXPORT qorm_elfTargets NAMESPACE qorm_elf:: DESTINATION ${qorm_elf_cmake_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qorm_elfConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qorm_elfConfig.cmake
  INSTALL_DESTINATION ${qorm_elf_cmake_dir}
)
# Before 1.0 a minor version may break the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorm_elfConfigVersion.cmake
  COMPATIBILITY SameMinorVersion
)
install(FILES
  ${PROJECT_BINARY_DIR}/qorm_elfConfig.cmake
  ${PROJECT_BINARY_DIR}/qorm_elfConfigVersion.cmake
  DESTINATION ${qorm_elf_cmake_dir}
)

# Relative to the .pc file, so that the installed tree can be moved or installed with --prefix.
file(RELATIVE_PATH qorm_elf_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
list(TRANSFORM qorm_elf_cxx_runtime PREPEND -l OUTPUT_VARIABLE qorm_elf_pc_cxx_runtime)
list(JOIN qorm_elf_pc_cxx_runtime " " qorm_elf_pc_cxx_runtime)
configure_file(${CMAKE_CURRENT_LIST_DIR}/qorm_elf.pc.in ${PROJECT_BINARY_DIR}/qorm_elf.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/qorm_elf_c.pc.in ${PROJECT_BINARY_DIR}/qorm_elf_c.pc @ONLY)
if(qorm_elf_loader)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/qorm_elf_object.pc.in
    ${PROJECT_BINARY_DIR}/qorm_elf_object.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qorm_elf_object.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
install(FILES ${PROJECT_BINARY_DIR}/qorm_elf.pc ${PROJECT_BINARY_DIR}/qorm_elf_c.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
)
