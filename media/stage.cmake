# Stages the page files into OUT, exactly the set that the launcher embeds:
#   cmake -DSRC=<repo>/media -DOUT=<dir> -DNODE_MODULES=<repo>/node_modules
#         -DSITE=<https://...> -DXQUARN=<two characters> -P media/stage.cmake
# Placeholders @QUARN_SITE@ and @QUARN_XQUARN@ in the page files are filled in here.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
file(GLOB files LIST_DIRECTORIES false "${SRC}/*.html" "${SRC}/*.js" "${SRC}/*.css")
foreach(f ${files})
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" text)
  string(REPLACE "@QUARN_SITE@" "${SITE}" text "${text}")
  string(REPLACE "@QUARN_XQUARN@" "${XQUARN}" text "${text}")
  file(WRITE "${OUT}/${name}" "${text}")
endforeach()
