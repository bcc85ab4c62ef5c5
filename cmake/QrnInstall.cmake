# What `cmake --install` and `cpack` deliver, in two components: "dev", the library (headers,
# static archives, a CMake package and a pkg-config file), and "tools", the programs with the
# PAC helper. The updater, the test support and the tests stay in the build tree.
include(CMakePackageConfigHelpers)

set(QRN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qrn)
list(TRANSFORM QRN_LIBS PREPEND qrn_ OUTPUT_VARIABLE qrn_library_targets)

foreach(lib IN LISTS QRN_LIBS)
    install(DIRECTORY lib/${lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endforeach()
install(TARGETS qrn_options ${qrn_library_targets} EXPORT qrnTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT qrnTargets NAMESPACE qrn:: DESTINATION ${QRN_CMAKE_PACKAGE_DIR} COMPONENT dev)

configure_package_config_file(cmake/qrnConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/qrnConfig.cmake
    INSTALL_DESTINATION ${QRN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qrnConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES
        ${CMAKE_CURRENT_BINARY_DIR}/qrnConfig.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/qrnConfigVersion.cmake
        cmake/QrnLibraryDependencies.cmake
    DESTINATION ${QRN_CMAKE_PACKAGE_DIR} COMPONENT dev)

# qrn.pc finds its prefix from its own folder, so the tree may be installed anywhere. The
# archives are static: everything they link is needed by every consumer, so nothing is private.
set(QRN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QRN_PC_PREFIX /prefix/${QRN_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" QRN_PC_PREFIX "${QRN_PC_PREFIX}")
set(QRN_PC_REQUIRES libcurl)
foreach(entry IN LISTS QRN_LIBRARY_MODULES)
    string(REGEX REPLACE "^[^:]*:" "" module "${entry}")
    list(APPEND QRN_PC_REQUIRES ${module})
endforeach()
list(JOIN QRN_PC_REQUIRES " " QRN_PC_REQUIRES)
list(TRANSFORM QRN_PUBLIC_DEFINITIONS PREPEND -D OUTPUT_VARIABLE QRN_PC_CFLAGS)
list(JOIN QRN_PC_CFLAGS " " QRN_PC_CFLAGS)
# Dependants first, as a static link needs them.
set(QRN_PC_LIBS ${QRN_LIBS})
list(REVERSE QRN_PC_LIBS)
list(TRANSFORM QRN_PC_LIBS PREPEND -lqrn_)
list(TRANSFORM QRN_LIBRARY_BOOST_COMPONENTS PREPEND -lboost_ OUTPUT_VARIABLE boost_libs)
list(APPEND QRN_PC_LIBS ${boost_libs} -pthread ${QRN_SANITIZER_FLAGS})
list(JOIN QRN_PC_LIBS " " QRN_PC_LIBS)
configure_file(cmake/qrn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qrn.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qrn.pc DESTINATION ${QRN_PC_DIR} COMPONENT dev)

install(TARGETS qrn qrn-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# Manual pages, compressed as Debian installs them, and bash completions where Debian's
# bash-completion looks.
foreach(program qrn qrn-pack)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
        COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/tools/${program}/${program}.1 > ${page}
        DEPENDS tools/${program}/${program}.1 VERBATIM)
    list(APPEND qrn_manual_pages ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    install(FILES tools/${program}/${program}.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ${program} COMPONENT tools)
endforeach()
add_custom_target(qrn_manual_pages ALL DEPENDS ${qrn_manual_pages})
# Where the library looks for its helper in an installed tree.
install(TARGETS qrn-pac-eval
    RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/qrn COMPONENT tools)

include(cmake/QrnPackaging.cmake)
