# Installs the library with its SONAME links, the header, a CMake package
# giving orrim::orrim and a pkg-config file.

include(CMakePackageConfigHelpers)

set(orrim_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/orrim)

install(TARGETS orrim EXPORT orrimTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orrim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT orrimTargets NAMESPACE orrim:: DESTINATION ${orrim_cmake_dir})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orrimConfig.cmake.in
    ${PROJECT_BINARY_DIR}/orrimConfig.cmake
    INSTALL_DESTINATION ${orrim_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orrimConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orrimConfig.cmake ${PROJECT_BINARY_DIR}/orrimConfigVersion.cmake
    DESTINATION ${orrim_cmake_dir})

configure_file(${PROJECT_SOURCE_DIR}/cmake/orrim.pc.in ${PROJECT_BINARY_DIR}/orrim.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orrim.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
