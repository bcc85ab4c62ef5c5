# qrn_options: warnings, standard and sanitizer flags shared by every target of the project.
# Installed with the library: consumers get the standard, the definitions its headers are
# compiled with and, in a sanitized build, the sanitizer runtime at link time; not our warnings.
add_library(qrn_options INTERFACE)
add_library(qrn::options ALIAS qrn_options)
set_target_properties(qrn_options PROPERTIES EXPORT_NAME options)
target_compile_features(qrn_options INTERFACE cxx_std_20)
target_compile_options(qrn_options INTERFACE "$<BUILD_INTERFACE:-Wall;-Wextra;-Wno-unused-parameter>")

# Boost.Asio and Boost.Bind appear in public headers: every translation unit, ours or a
# consumer's, must see them configured alike.
set(QRN_PUBLIC_DEFINITIONS BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ASIO_NO_DEPRECATED)
add_compile_definitions(${QRN_PUBLIC_DEFINITIONS})
target_compile_definitions(qrn_options INTERFACE "$<INSTALL_INTERFACE:${QRN_PUBLIC_DEFINITIONS}>")

set(QRN_SANITIZER_FLAGS "")
if(QRN_FUZZ)
    # Every library is instrumented for coverage as well, so that the fuzz targets, which link
    # the libraries' own targets, are guided through them; only the targets link libFuzzer.
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "QRN_FUZZ needs clang: -DCMAKE_C_COMPILER=clang "
                            "-DCMAKE_CXX_COMPILER=clang++")
    endif()
    if(NOT QRN_SANITIZE STREQUAL "" AND NOT QRN_SANITIZE STREQUAL "asan")
        message(FATAL_ERROR "QRN_FUZZ builds with AddressSanitizer and UBSan only")
    endif()
    set(QRN_SANITIZE "asan")
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(QRN_SANITIZE STREQUAL "asan")
    set(QRN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                            -fno-omit-frame-pointer)
elseif(QRN_SANITIZE STREQUAL "tsan")
    set(QRN_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT QRN_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QRN_SANITIZE must be asan, tsan or empty")
endif()
if(QRN_SANITIZER_FLAGS)
    # Applied globally so that GoogleTest, built from source, is instrumented as well.
    add_compile_options(${QRN_SANITIZER_FLAGS} -g)
    add_link_options(${QRN_SANITIZER_FLAGS})
    # Instrumented archives need the runtime wherever they are linked.
    target_link_options(qrn_options INTERFACE "$<INSTALL_INTERFACE:${QRN_SANITIZER_FLAGS}>")
endif()

# qrn_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PUBLIC_INCLUDE <dir>]): the
# static library qrn_<name> (alias qrn::<name>, exported as qrn::<name>) of the calling folder.
# Its public headers are below include/ (or PUBLIC_INCLUDE), its private ones below src/.
function(qrn_add_library name)
    cmake_parse_arguments(ARG "" "PUBLIC_INCLUDE" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    if(NOT ARG_PUBLIC_INCLUDE)
        set(ARG_PUBLIC_INCLUDE include)
    endif()
    add_library(qrn_${name} STATIC ${ARG_SOURCES})
    add_library(qrn::${name} ALIAS qrn_${name})
    set_target_properties(qrn_${name} PROPERTIES EXPORT_NAME ${name})
    target_include_directories(qrn_${name}
        PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PUBLIC_INCLUDE}>
               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(qrn_${name} PUBLIC qrn::options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()
