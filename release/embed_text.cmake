# Writes OUT, a C++ source defining FUNCTION() as the bytes of IN:
#   cmake -DIN=... -DOUT=... -DFUNCTION=... -DHEADER=... -P embed_text.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.new"
  "// Made by the build with release/embed_text.cmake; never edited.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace {\nconst unsigned char kText[] = {${bytes}0};\n}  // namespace\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "  return {reinterpret_cast<const char*>(kText), sizeof kText - 1};\n}\n")
file(RENAME "${OUT}.new" "${OUT}")
