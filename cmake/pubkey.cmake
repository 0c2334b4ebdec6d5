# Writes the built-in key text as a C++ source, only when it changed.
include("${CMAKE_CURRENT_LIST_DIR}/writeifchanged.cmake")
file(READ "${PUB}" text)
if(NOT text MATCHES "^[0-9a-f]+\n$")
  message(FATAL_ERROR "${PUB}: not a key text (64 lowercase hex characters and a line feed)")
endif()
string(STRIP "${text}" hex)
set(src "// Generated from ${PUB}.\n#include \"package/signed.h\"\n\nstd::string_view package::builtinKeyText() { return \"${hex}\\n\"; }\n\n// Here rather than in quarn_package, so that it links after the key text it reads.\npackage::key package::pub57() { return pub57(builtinKeyText()); }\n")
quarn_write_if_changed("${OUT}" "${src}")
