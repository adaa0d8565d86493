# Installs the core, the message library and (when built) the connection
# library with their SONAME links, the headers, one CMake package giving
# orrim::orrim and, as its components `messages` and `connections`,
# orrim::messages and orrim::connections, and a pkg-config file for each
# library. Two install components: orrim_runtime (the versioned shared
# objects and their SONAME links) and orrim_development (the unversioned
# links, the headers, the CMake package and the .pc files).

include(CMakePackageConfigHelpers)

set(orrim_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/orrim)

set(orrim_installed_libraries orrim orrim_messages)
set(orrim_installed_headers orrim.h orrim.hpp orrim_messages.h orrim_messages.hpp)
set(orrim_pc_files orrim orrim-messages)
if(TARGET orrim_connections)
    list(APPEND orrim_installed_libraries orrim_connections)
    list(APPEND orrim_installed_headers orrim_connections.h orrim_connections.hpp)
    list(APPEND orrim_pc_files orrim-connections)
endif()
list(TRANSFORM orrim_installed_headers PREPEND ${PROJECT_SOURCE_DIR}/include/)

install(TARGETS ${orrim_installed_libraries} EXPORT orrimTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT orrim_runtime
        NAMELINK_COMPONENT orrim_development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT orrim_development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT orrim_runtime
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${orrim_installed_headers}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT orrim_development)
install(EXPORT orrimTargets NAMESPACE orrim:: DESTINATION ${orrim_cmake_dir}
    COMPONENT orrim_development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orrimConfig.cmake.in
    ${PROJECT_BINARY_DIR}/orrimConfig.cmake
    INSTALL_DESTINATION ${orrim_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orrimConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orrimConfig.cmake ${PROJECT_BINARY_DIR}/orrimConfigVersion.cmake
    DESTINATION ${orrim_cmake_dir}
    COMPONENT orrim_development)

# The .pc files name the prefix that the files are installed under, which
# `cmake --install --prefix` may choose after configuration: everything but
# the prefix is filled in now, the prefix at install time.
set(orrim_pc_prefix "@orrim_install_prefix@")
foreach(kind LIBDIR INCLUDEDIR)
    string(TOLOWER ${kind} name)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(orrim_pc_${name} "${CMAKE_INSTALL_${kind}}")
    else()
        set(orrim_pc_${name} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
foreach(pc IN LISTS orrim_pc_files)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
    install(CODE "
        set(orrim_install_prefix \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/${pc}.pc\" @ONLY)
        " COMPONENT orrim_development)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT orrim_development)
endforeach()
