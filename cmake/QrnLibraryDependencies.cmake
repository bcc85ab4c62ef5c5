# The third-party packages that the library targets link. Read twice: by the build (through
# QrnDependencies.cmake, which adds what only the programs and tests need) and by the installed
# package's configuration, so that a consumer finds exactly what the exported targets name.
#
# The includer defines qrn_find_dependency(<find_package arguments>): find_package(... REQUIRED)
# in the build, find_dependency() in the package configuration. It may extend the component
# list with QRN_EXTRA_BOOST_COMPONENTS, and sets
# QRN_MODULE_MODE to REQUIRED (the build) or QUIET (the configuration, which checks the
# qrn::dep targets itself).

set(Boost_NO_WARN_NEW_VERSIONS ON)
qrn_find_dependency(Threads)
# Compiled Boost libraries of the library (qrn.pc names them too).
set(QRN_LIBRARY_BOOST_COMPONENTS system thread filesystem locale random)
qrn_find_dependency(Boost 1.74 COMPONENTS ${QRN_LIBRARY_BOOST_COMPONENTS}
                    ${QRN_EXTRA_BOOST_COMPONENTS})
qrn_find_dependency(CURL)
qrn_find_dependency(PkgConfig)

# qrn_import_module(<name> <pkg-config module>): the imported target qrn::dep::<name>.
macro(qrn_import_module name module)
    if(NOT TARGET qrn::dep::${name})
        pkg_check_modules(QRN_DEP_${name} ${QRN_MODULE_MODE} IMPORTED_TARGET ${module})
        if(QRN_DEP_${name}_FOUND)
            add_library(qrn::dep::${name} INTERFACE IMPORTED)
            target_link_libraries(qrn::dep::${name} INTERFACE PkgConfig::QRN_DEP_${name})
        endif()
    endif()
endmacro()

# pkg-config modules of the library, as <target name>:<module>: the configuration checks their
# targets and qrn.pc requires the modules.
set(QRN_LIBRARY_MODULES sodium:libsodium deflate:libdeflate magic:libmagic crypto:libcrypto)
foreach(entry IN LISTS QRN_LIBRARY_MODULES)
    string(REPLACE ":" ";" entry "${entry}")
    qrn_import_module(${entry})
endforeach()
