# Every third-party package of the build, each found once and used through its imported target:
# the library's own (shared with the installed package's configuration), then what only the
# programs, the updater and the tests need.
macro(qrn_find_dependency)
    find_package(${ARGV} REQUIRED)
endmacro()
set(QRN_MODULE_MODE REQUIRED)
set(QRN_EXTRA_BOOST_COMPONENTS program_options)
include(${CMAKE_CURRENT_LIST_DIR}/QrnLibraryDependencies.cmake)

# The client's JSON (settings, `status --json`, node statistics); header-only.
find_package(nlohmann_json 3 REQUIRED)

# Run by the PAC helper program.
qrn_import_module(duktape duktape)

# The programs' allocator. The transfer threads allocate and free many small blocks each; glibc's
# arenas serialise them behind a lock, jemalloc's per-thread caches do not. A sanitizer brings
# its own allocator, so those builds keep the default. Each program also gets the allocator's
# settings (AllocatorSettings.c).
add_library(qrn::dep::allocator INTERFACE IMPORTED)
if(NOT QRN_SANITIZER_FLAGS)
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
