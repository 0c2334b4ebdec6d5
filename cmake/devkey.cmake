# The built-in public key and the signing of what the build makes.
#
# A release build passes only QUARN_PUBKEY_FILE (the public half of the release key): the
# launcher comes out unsigned, with no demo game, and is signed elsewhere with quarn-sign (README,
# "Release"). Without a key file, a native build makes its own development key pair in
# <build>/devkey (outside git) with the signing tool, builds its public half in, and signs the
# demo game and the launcher's trailer with it. A cross build takes the key files and the
# signing tool of a native build (QUARN_PUBKEY_FILE, QUARN_SIGN_KEY, QUARN_SIGN_TOOL).
set(_gen "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${_gen}")

if(QUARN_PUBKEY_FILE)
  if(NOT EXISTS "${QUARN_PUBKEY_FILE}")
    message(FATAL_ERROR "QUARN_PUBKEY_FILE: no file ${QUARN_PUBKEY_FILE}; give the public key "
                        "text (quarn-sign pub -s <key> prints it)")
  endif()
  if(QUARN_SIGN_KEY AND NOT QUARN_SIGN_TOOL AND CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "QUARN_SIGN_KEY is set but QUARN_SIGN_TOOL is not: a cross build signs "
                        "with a native quarn-sign; name it, or leave both unset for a release build")
  endif()
  foreach(_f QUARN_SIGN_KEY QUARN_SIGN_TOOL)
    if(${_f} AND NOT EXISTS "${${_f}}")
      message(FATAL_ERROR "${_f}: no file ${${_f}}; build the Linux tree first "
                          "(cmake --preset linux && cmake --build build/linux)")
    endif()
  endforeach()
  set(QUARN_PUB "${QUARN_PUBKEY_FILE}")
  set(_pubdeps "${QUARN_PUBKEY_FILE}")
  if(QUARN_SIGN_TOOL)
    set(QUARN_SIGNER "${QUARN_SIGN_TOOL}")
  elseif(QUARN_SIGN_KEY)
    set(QUARN_SIGNER "$<TARGET_FILE:quarn-sign>")
  endif()
  set(QUARN_SECKEY "${QUARN_SIGN_KEY}")
elseif(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "A cross build cannot make its own key: pass -DQUARN_PUBKEY_FILE=<file> "
                      "(the public key), and for a signed development build also QUARN_SIGN_KEY "
                      "and QUARN_SIGN_TOOL from a Linux build (cmake --preset windows does so)")
else()
  set(QUARN_PUB "${CMAKE_BINARY_DIR}/devkey/dev.pub")
  set(QUARN_SECKEY "${CMAKE_BINARY_DIR}/devkey/dev.key")
  set(QUARN_SIGNER "$<TARGET_FILE:quarn-sign>")
  add_custom_command(
    OUTPUT "${QUARN_PUB}"
    COMMAND ${CMAKE_COMMAND} -DSIGN=$<TARGET_FILE:quarn-sign> -DSECKEY=${QUARN_SECKEY}
            -DPUB=${QUARN_PUB} -P ${PROJECT_SOURCE_DIR}/cmake/keygen.cmake
    DEPENDS quarn-sign ${PROJECT_SOURCE_DIR}/cmake/keygen.cmake
    COMMENT "Development key pair (made once, kept in the build folder)")
  set(_pubdeps "${QUARN_PUB}")
endif()

add_custom_command(
  OUTPUT "${_gen}/pubkey.cpp"
  COMMAND ${CMAKE_COMMAND} -DPUB=${QUARN_PUB} -DOUT=${_gen}/pubkey.cpp
          -P ${PROJECT_SOURCE_DIR}/cmake/pubkey.cmake
  DEPENDS ${_pubdeps} ${PROJECT_SOURCE_DIR}/cmake/pubkey.cmake
          ${PROJECT_SOURCE_DIR}/cmake/writeifchanged.cmake)
add_library(quarn_pubkey STATIC "${_gen}/pubkey.cpp")
target_link_libraries(quarn_pubkey PUBLIC quarn_package)

# quarn_signed(<out> <in> <version> <game|launcher> [DEPENDS ...]): a custom command that signs
# <in> into <out> with the build's signing key.
# Only a build that has the private key (QUARN_SECKEY) signs.
function(quarn_signed out in version magic)
  if(NOT QUARN_SIGNER OR NOT QUARN_SECKEY)
    message(FATAL_ERROR "no signing tool or key for ${out}: set QUARN_SIGN_KEY (and "
                        "QUARN_SIGN_TOOL in a cross build), or build without signing")
  endif()
  set(flag "")
  if(magic STREQUAL "launcher")
    set(flag "-l")
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${QUARN_SIGNER}" sign -s "${QUARN_SECKEY}" -v ${version} ${flag} -o "${out}" "${in}"
    DEPENDS "${in}" ${_pubdeps} ${ARGN}
    COMMENT "Signing ${out} as ${magic} ${version}")
endfunction()
