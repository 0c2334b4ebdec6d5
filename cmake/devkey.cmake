# The built-in public key and the signing of what the build makes.
#
# A release build passes QUARN_PUBKEY_FILE (the public half of the release key) and signs
# elsewhere. Without it, a native build makes its own development key pair in
# <build>/devkey (outside git) with the signing tool, builds its public half in, and signs the
# demo game and the launcher's trailer with it. A cross build takes the key files and the
# signing tool of a native build (QUARN_PUBKEY_FILE, QUARN_SIGN_KEY, QUARN_SIGN_TOOL).
set(_gen "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${_gen}")

if(QUARN_PUBKEY_FILE)
  set(QUARN_PUB "${QUARN_PUBKEY_FILE}")
  set(_pubdeps "${QUARN_PUBKEY_FILE}")
  if(QUARN_SIGN_TOOL)
    set(QUARN_SIGNER "${QUARN_SIGN_TOOL}")
  endif()
  set(QUARN_SECKEY "${QUARN_SIGN_KEY}")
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
  DEPENDS ${_pubdeps} ${PROJECT_SOURCE_DIR}/cmake/pubkey.cmake)
add_library(quarn_pubkey STATIC "${_gen}/pubkey.cpp")
target_link_libraries(quarn_pubkey PUBLIC quarn_package)

# quarn_signed(<out> <in> <version> <game|launcher> [DEPENDS ...]): a custom command that signs
# <in> into <out> with the build's signing key.
function(quarn_signed out in version magic)
  if(NOT QUARN_SIGNER OR NOT QUARN_SECKEY)
    message(FATAL_ERROR "no signing tool or key for ${out}")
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
