# QUARN_GAME_FILE_NAME: the game's file name, read from its one source (package/entry57.h,
# gameFileName), for the build scripts that place or compare it.
file(STRINGS "${PROJECT_SOURCE_DIR}/package/entry57.h" _game_line
     REGEX "gameFileName = \"[^\"]+\"")
string(REGEX REPLACE ".*gameFileName = \"([^\"]+)\".*" "\\1" QUARN_GAME_FILE_NAME "${_game_line}")
if(NOT QUARN_GAME_FILE_NAME MATCHES "\\.exe$")
  message(FATAL_ERROR "the game's file name could not be read from package/entry57.h")
endif()
