# Tests of whole programs and of the release, run as scripts.
if(WIN32)
  # The README's release steps from two clean copies of the tree, with only a public key at build
  # time, compared byte for byte. It builds two trees of its own with all cores, so ./dev test
  # runs it alone (label "release").
  add_test(NAME release_build
           COMMAND bash "${PROJECT_SOURCE_DIR}/tests/release/release_build.sh"
                   "${PROJECT_SOURCE_DIR}" "${QUARN_SIGNER}" "$<TARGET_FILE:quarn-demo>"
                   "${CMAKE_BINARY_DIR}/release-check")
  set_tests_properties(release_build PROPERTIES TIMEOUT 1800 LABELS release)
else()
  # The launcher without a display: its Lobby line, and a curl of that address.
  add_test(NAME launcher_headless
           COMMAND bash "${PROJECT_SOURCE_DIR}/tests/launcher/headless_posix.sh"
                   "${CMAKE_BINARY_DIR}/launcher/quarn-pellmar" "${CMAKE_BINARY_DIR}/headless-check")
  set_tests_properties(launcher_headless PROPERTIES TIMEOUT 300)
endif()
