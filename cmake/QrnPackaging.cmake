# Debian packages, one per install component (`cpack -G DEB` in a build tree): qrn-tools with the
# programs and the PAC helper, qrn-dev with the library. They install below CMAKE_INSTALL_PREFIX,
# where the library looks for its helper.
set(CPACK_PACKAGE_NAME qrn)
# All four parts: CPack would take major.minor.patch only.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR qrn)
set(CPACK_PACKAGE_CONTACT "qrn developers <qrn@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL tools dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "qrn transfer programs\nThe qrn client, the qrn-pack publisher and the helper that \
evaluates proxy auto-configuration scripts.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qrn-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)

set(CPACK_COMPONENT_DEV_DESCRIPTION
    "qrn transfer library, development files\nHeaders, static libraries, the CMake package \
(find_package(qrn CONFIG)) and the pkg-config file of the qrn transfer library.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME qrn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Programs built with the library run its PAC helper, which comes with the tools.
set(CPACK_COMPONENT_DEV_DEPENDS tools)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# What a consumer's find_package(qrn) and link need (the archives are static).
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libboost-dev (>= 1.74), libboost-system-dev, libboost-thread-dev, \
libboost-filesystem-dev, libboost-locale-dev, libboost-random-dev, libcurl4-openssl-dev | \
libcurl-dev, libsodium-dev, libdeflate-dev, libmagic-dev, libssl-dev, pkg-config")

# The programs' shared libraries: read from the binaries where dpkg-shlibdeps is there.
find_program(QRN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QRN_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(QRN_STATIC_DEPENDENCIES)
    # The rest is linked into the programs.
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6, libcurl4, libssl3, zlib1g, libduktape207")
else()
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
        "libc6, libstdc++6, libboost-filesystem1.74.0, libboost-locale1.74.0, \
libboost-program-options1.74.0, libboost-thread1.74.0, libcurl4, libssl3, libsodium23, libdeflate0, libmagic1, libduktape207")
    if(QRN_JEMALLOC_LIBRARY)
        string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libjemalloc2")
    endif()
endif()

include(CPack)
