// Where a program of the kit finds the kit's data (the console font, the firmware image,
// the example scripts): in share/beamdraw beside its own bin folder, found from the
// program's own path. An installed kit (PREFIX/bin, PREFIX/share/beamdraw) therefore never
// reads from the folder it was built in, and the build tree (build/bin, build/share/beamdraw)
// is laid out the same way.
#pragma once

#include <filesystem>
#include <string_view>

namespace beamdraw {

// PREFIX/share/beamdraw/NAME for the running program PREFIX/bin/TOOL (whether or not the
// file exists: the caller says which file it could not find).
std::filesystem::path kitDataFile(std::string_view name);

}  // namespace beamdraw
