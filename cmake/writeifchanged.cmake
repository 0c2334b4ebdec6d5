# quarn_write_if_changed(<file> <text>): writes the text to the file only when the file does not
# hold it already, so a generated source that comes out the same is not compiled again.
function(quarn_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
