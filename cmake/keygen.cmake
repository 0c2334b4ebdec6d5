# Makes the development key pair once; later runs keep it, so signed files stay valid. The public
# key text is written beside its name and renamed into place only when complete.
if(NOT EXISTS "${SECKEY}")
  get_filename_component(dir "${SECKEY}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${SIGN}" keygen -s "${SECKEY}" OUTPUT_FILE "${PUB}.tmp"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${PUB}.tmp")
    message(FATAL_ERROR "making the development key pair ${SECKEY} with ${SIGN} failed (its "
                        "message is above); remove ${dir} and build again")
  endif()
  file(RENAME "${PUB}.tmp" "${PUB}")
elseif(NOT EXISTS "${PUB}")
  execute_process(COMMAND "${SIGN}" pub -s "${SECKEY}" OUTPUT_FILE "${PUB}.tmp" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${PUB}.tmp")
    message(FATAL_ERROR "reading the public key of ${SECKEY} with ${SIGN} failed (its message is "
                        "above); remove the key folder to make a new pair, and build again")
  endif()
  file(RENAME "${PUB}.tmp" "${PUB}")
endif()
file(TOUCH_NOCREATE "${PUB}")
