# Writes the driver archive as the programs' built-in copy: a byte array and
# its length.
#   cmake -DARCHIVE=<in.tgz> -DOUTPUT=<out.cpp> -P EmbedDriverArchive.cmake
file(READ "${ARCHIVE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
"// Generated from the driver's source archive; do not edit.
#include \"DriverManager.h\"

alignas(16) constinit const u8 kBuiltinDriverArchive[] = {
${bytes}
};
constinit const u32 kBuiltinDriverArchiveSize = ${size};
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
