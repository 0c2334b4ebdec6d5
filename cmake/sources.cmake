# quarn_for_platform(<var>): drops the other platform's files from a list. A folder's platform
# parts are foo_posix.cpp and foo_win.cpp beside the portable foo.cpp; platform-only tests are
# foo_posix_test.cpp and foo_win_test.cpp.
function(quarn_for_platform var)
  set(files ${${var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_win(_test)?\\.cpp$")
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# quarn_sources(<var>): the .cpp files of the current folder for this platform.
function(quarn_sources var)
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  quarn_for_platform(srcs)
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()
