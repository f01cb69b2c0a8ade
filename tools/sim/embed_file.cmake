# Writes a C++ source holding a file's bytes, so the program carries the file and needs no
# data folder for it. Run by the build: cmake -DINPUT=... -DOUTPUT=... -DFUNCTION=NAME
# -P embed_file.cmake; the source defines std::string_view beamdraw::sim::NAME().
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${name} by embed_file.cmake: do not edit.
#include <string_view>

namespace beamdraw::sim {
namespace {
const unsigned char kBytes[] = {${bytes}};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }

}  // namespace beamdraw::sim
")
# Only a changed file is replaced, so an unchanged input rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
