# The Windows executables come out byte for byte the same from the same tree and key, whatever
# the folder and the hour of the build: the linker writes no time stamp into the PE header (the
# header checksum then follows from the bytes alone), and no folder path of the source or the
# build reaches the code (__FILE__ and any debug information name paths relative to the tree;
# the build folder's map comes last, so it is tried first where it lies inside the tree).
# Debian's binutils make deterministic static archives by default.
add_link_options(-Wl,--no-insert-timestamp)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
                    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
