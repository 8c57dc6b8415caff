# Turns one file into a C++ source that holds its bytes: cmake -DIN=file -DOUT=file.cpp -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from web/index.html; do not edit.\n#include \"api/web_assets.h\"\n\nnamespace {\nconst unsigned char kIndexHtml[] = {${bytes}0x00};\n}\n\nnamespace api {\nstd::string_view IndexHtml() { return {reinterpret_cast<const char*>(kIndexHtml), ${size}}; }\n}  // namespace api\n")
