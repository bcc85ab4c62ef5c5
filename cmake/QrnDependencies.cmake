# Every third-party package of the build, each found once and used through its imported target:
# the library's own (shared with the installed package's configuration), then what only the
# programs, the updater and the tests need.
macro(qrn_find_dependency)
    find_package(${ARGV} REQUIRED)
endmacro()
set(QRN_MODULE_MODE REQUIRED)
set(QRN_EXTRA_BOOST_COMPONENTS program_options)

# Archives in place of shared libraries, wherever Debian ships them, and the C++ runtime linked
# into the command-line programs: every shared library costs its mapping and relocations at each
# start of a process, and the client is one process per command (eleven libraries fewer: about
# 6 ms of each run on a two-core machine). A sanitized build keeps the shared ones.
option(QRN_STATIC_DEPENDENCIES "Link third-party archives and the C++ runtime into the programs"
       ON)
if(QRN_SANITIZER_FLAGS)
    set(QRN_STATIC_DEPENDENCIES OFF)
endif()
if(QRN_STATIC_DEPENDENCIES)
    set(Boost_USE_STATIC_LIBS ON)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/QrnLibraryDependencies.cmake)

# qrn_link_archives(<name>): qrn::dep::<name> links the archives of its module's static link
# line. zlib, which libcurl loads anyway, and the thread library stay shared.
function(qrn_link_archives name)
    set(archives "")
    foreach(lib IN LISTS QRN_DEP_${name}_STATIC_LIBRARIES)
        if(lib STREQUAL "z" OR lib STREQUAL "pthread")
            list(APPEND archives ${lib})
            continue()
        endif()
        find_library(QRN_ARCHIVE_${lib} NAMES lib${lib}.a
                     HINTS ${QRN_DEP_${name}_STATIC_LIBRARY_DIRS} REQUIRED)
        list(APPEND archives ${QRN_ARCHIVE_${lib}})
    endforeach()
    set_property(TARGET PkgConfig::QRN_DEP_${name} PROPERTY INTERFACE_LINK_LIBRARIES ${archives})
endfunction()

# qrn_static_runtime(<program>): the C++ runtime inside the program. Not for the updater: its
# toolkit brings the shared one.
function(qrn_static_runtime target)
    if(QRN_STATIC_DEPENDENCIES)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endfunction()

if(QRN_STATIC_DEPENDENCIES)
    # Boost.Locale's archive leaves its ICU backend to the program; only what the program uses
    # of it is linked.
    find_package(ICU REQUIRED COMPONENTS uc i18n data)
    set_property(TARGET Boost::locale APPEND PROPERTY INTERFACE_LINK_LIBRARIES
                 ICU::i18n ICU::uc ICU::data)
    foreach(entry IN LISTS QRN_LIBRARY_MODULES)
        string(REPLACE ":" ";" entry "${entry}")
        list(GET entry 0 name)
        # libcurl loads the shared libcrypto in any case: one copy of OpenSSL in a process.
        if(NOT name STREQUAL "crypto")
            qrn_link_archives(${name})
        endif()
    endforeach()
endif()

# The client's JSON (settings, `status --json`, node statistics); header-only.
find_package(nlohmann_json 3 REQUIRED)

# Run by the PAC helper program.
qrn_import_module(duktape duktape)

# The updater unpacks the download manager's archive in its own process.
qrn_import_module(archive libarchive)

# The programs' allocator. The transfer threads allocate and free many small blocks each; glibc's
# arenas serialise them behind a lock, jemalloc's per-thread caches do not. A sanitizer brings
# its own allocator, so those builds keep the default. Each program also gets the allocator's
# settings (AllocatorSettings.c).
add_library(qrn::dep::allocator INTERFACE IMPORTED)
if(QRN_STATIC_DEPENDENCIES)
    # The position-independent archive: the programs are PIE.
    find_library(QRN_JEMALLOC_ARCHIVE libjemalloc_pic.a REQUIRED)
    set_target_properties(qrn::dep::allocator PROPERTIES
        INTERFACE_LINK_LIBRARIES "${QRN_JEMALLOC_ARCHIVE};Threads::Threads;${CMAKE_DL_LIBS}"
        INTERFACE_SOURCES "${CMAKE_CURRENT_LIST_DIR}/AllocatorSettings.c")
elseif(NOT QRN_SANITIZER_FLAGS)
    find_library(QRN_JEMALLOC_LIBRARY jemalloc REQUIRED)
    set_target_properties(qrn::dep::allocator PROPERTIES
        INTERFACE_LINK_LIBRARIES "${QRN_JEMALLOC_LIBRARY}"
        INTERFACE_SOURCES "${CMAKE_CURRENT_LIST_DIR}/AllocatorSettings.c")
endif()

if(QRN_BUILD_APP)
    find_package(wxWidgets REQUIRED COMPONENTS core base)
    add_library(qrn::dep::wx INTERFACE IMPORTED)
    # Imported, so its headers are system headers: their warnings are not ours.
    set_target_properties(qrn::dep::wx PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${wxWidgets_INCLUDE_DIRS}"
        INTERFACE_COMPILE_DEFINITIONS "${wxWidgets_DEFINITIONS}"
        INTERFACE_COMPILE_OPTIONS "${wxWidgets_CXX_FLAGS}"
        INTERFACE_LINK_LIBRARIES "${wxWidgets_LIBRARIES}")
endif()

if(QRN_BUILD_TESTS)
    # The client's tests drive it through a pseudo-terminal.
    find_library(QRN_UTIL_LIBRARY util REQUIRED)
    add_library(qrn::dep::util UNKNOWN IMPORTED)
    set_target_properties(qrn::dep::util PROPERTIES IMPORTED_LOCATION "${QRN_UTIL_LIBRARY}")

    # GoogleTest from Debian's sources, so that it is built with the same sanitizer flags.
    if(EXISTS /usr/src/googletest/CMakeLists.txt)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
        if(NOT TARGET GTest::gmock)
            add_library(GTest::gmock ALIAS gmock)
        endif()
    else()
        find_package(GTest REQUIRED)
    endif()
    include(GoogleTest)
endif()
