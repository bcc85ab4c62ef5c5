# qrn_options: warnings, standard and sanitizer flags shared by every target of the project.
add_library(qrn_options INTERFACE)
add_library(qrn::options ALIAS qrn_options)
target_compile_features(qrn_options INTERFACE cxx_std_20)
target_compile_options(qrn_options INTERFACE -Wall -Wextra -Wno-unused-parameter)

set(QRN_SANITIZER_FLAGS "")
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
endif()

# qrn_add_library(<folder> SOURCES ... DEPS ...): the library target of one lib/ folder.
function(qrn_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(qrn_${name} STATIC ${ARG_SOURCES})
    add_library(qrn::${name} ALIAS qrn_${name})
    target_include_directories(qrn_${name}
        PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(qrn_${name} PUBLIC qrn::options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()
