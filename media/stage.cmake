# Stages the page files into OUT, exactly the set that the launcher embeds (flat, seventeen files):
#   cmake -DSRC=<repo>/media -DOUT=<dir> -DNODE_MODULES=<repo>/node_modules
#         -DSITE=<https://...> -DXQUARN=<two characters> -P media/stage.cmake
# The placeholders @QUARN_SITE@ and @QUARN_XQUARN@ in the page, style sheet and script are filled
# in here; the fonts and their licence texts come from the npm font packages; the emblem,
# pictures and samples are copied from SRC as committed. Any missing source stops the build.
cmake_minimum_required(VERSION 3.21)

foreach(var SRC OUT NODE_MODULES SITE XQUARN)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "stage.cmake: -D${var}=... is required")
  endif()
endforeach()
if(NOT SITE MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "stage.cmake: SITE must be an absolute https address without path or trailing slash: ${SITE}")
endif()
string(LENGTH "${XQUARN}" xquarn_length)
if(NOT xquarn_length EQUAL 2)
  message(FATAL_ERROR "stage.cmake: XQUARN must be exactly two characters: ${XQUARN}")
endif()

set(fonts "${NODE_MODULES}/@fontsource")
set(page_files index.html lobby.css lobby.js)
set(asset_files quarn.svg bus07.webp runde.webp solo.webp g35.webp avatar.webp 0.mp3 1.mp3 3.mp3)
# The font files: where each comes from and its name in the set.
set(font_from
  "${fonts}/barlow-condensed/files/barlow-condensed-latin-700-italic.woff"
  "${fonts}/space-grotesk/files/space-grotesk-latin-400-normal.woff"
  "${fonts}/space-grotesk/files/space-grotesk-latin-700-normal.woff"
  "${fonts}/dm-mono/files/dm-mono-latin-400-normal.woff")
set(font_to
  BarlowCondensed_700Bold_Italic.woff
  SpaceGrotesk_400Regular.woff
  SpaceGrotesk_700Bold.woff
  DMMono_400Regular.woff)
# fonts.txt: one heading per family, then that package's licence text.
set(licence_families "Space Grotesk" "DM Mono" "Barlow Condensed")
set(licence_files
  "${fonts}/space-grotesk/LICENSE"
  "${fonts}/dm-mono/LICENSE"
  "${fonts}/barlow-condensed/LICENSE")

# Every source is checked before OUT is touched, so a failed run leaves no half-made set.
set(sources ${font_from} ${licence_files})
foreach(name IN LISTS page_files asset_files)
  list(APPEND sources "${SRC}/${name}")
endforeach()
foreach(path IN LISTS sources)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "stage.cmake: missing source file ${path}")
  endif()
endforeach()

# OUT holds exactly the media set afterwards; whatever an earlier run left there goes.
set(set_names ${page_files} ${asset_files} ${font_to} fonts.txt)
file(MAKE_DIRECTORY "${OUT}")
file(GLOB present LIST_DIRECTORIES true RELATIVE "${OUT}" "${OUT}/*")
foreach(name IN LISTS present)
  if(NOT name IN_LIST set_names)
    file(REMOVE_RECURSE "${OUT}/${name}")
  endif()
endforeach()

foreach(name IN LISTS page_files)
  file(READ "${SRC}/${name}" text)
  string(REPLACE "@QUARN_SITE@" "${SITE}" text "${text}")
  string(REPLACE "@QUARN_XQUARN@" "${XQUARN}" text "${text}")
  if(text MATCHES "@QUARN_[A-Z_]+@")
    message(FATAL_ERROR "stage.cmake: ${name} holds an unknown placeholder ${CMAKE_MATCH_0}")
  endif()
  file(WRITE "${OUT}/${name}" "${text}")
endforeach()

foreach(name IN LISTS asset_files)
  file(COPY_FILE "${SRC}/${name}" "${OUT}/${name}")
endforeach()

foreach(from to IN ZIP_LISTS font_from font_to)
  file(COPY_FILE "${from}" "${OUT}/${to}")
endforeach()

set(licences "Licences of the fonts of the lobby page\n")
foreach(family path IN ZIP_LISTS licence_families licence_files)
  file(READ "${path}" text)
  string(STRIP "${text}" text)
  string(APPEND licences "\n==== ${family} ====\n\n${text}\n")
endforeach()
file(WRITE "${OUT}/fonts.txt" "${licences}")

file(GLOB staged LIST_DIRECTORIES true "${OUT}/*")
list(LENGTH staged count)
list(LENGTH set_names expected)
if(NOT count EQUAL expected OR NOT expected EQUAL 17)
  message(FATAL_ERROR "stage.cmake: ${OUT} holds ${count} files, expected 17")
endif()
