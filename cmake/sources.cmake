# quarn_sources(<var>): the .cpp files of the current folder for this platform. A folder's
# platform parts are foo_posix.cpp and foo_win.cpp beside the portable foo.cpp.
function(quarn_sources var)
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win\\.cpp$")
  endif()
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()
