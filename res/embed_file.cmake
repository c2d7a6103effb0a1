# Writes a C++ source that holds a file's bytes as a constant array:
#   cmake -DINPUT=file -DOUTPUT=out.cpp -DNAMESPACE=pelorun -DFUNCTION=name -DHEADER=launcher/ui/app_icon.h -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keep the generated file readable in a diff tool.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_file.cmake; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "namespace {\n"
  "constexpr unsigned char bytes[${byte_count}] = {\n  ${bytes}\n};\n"
  "}  // namespace\n\n"
  "std::span<const std::byte> ${FUNCTION}() {\n"
  "  return std::as_bytes(std::span<const unsigned char>(bytes));\n"
  "}\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
