# Writes a text file into a C++ header as one zero-terminated array of bytes,
# so the program carries the file and needs nothing beside it when
# installed. Run as: cmake -DINPUT=file -DOUTPUT=header -DNAME=kSymbol -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new" "// Made by the build from ${source}; edit that file, not this one.\n#pragma once\ninline constexpr unsigned char ${NAME}[] = {\n${bytes}0};\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
