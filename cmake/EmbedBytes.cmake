# Script mode: turns one file into a C++ source holding its bytes as constant data.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<C++ name> -P EmbedBytes.cmake
# Defines GenTLCore::Quorvel::embedded::<SYMBOL> (the bytes, no terminating zero) and <SYMBOL>Size.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Sixteen bytes to a line keep the generated file readable in a debugger.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" _bytes "${_bytes}")
get_filename_component(_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${_name}; edit the document, not this file.\n"
  "#include <cstddef>\n\n"
  "namespace GenTLCore::Quorvel::embedded {\n"
  "extern const unsigned char ${SYMBOL}[] = {\n${_bytes}\n};\n"
  "extern const std::size_t ${SYMBOL}Size = ${_size};\n"
  "}  // namespace GenTLCore::Quorvel::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
