// The kit's version, as every tool's --version and reports give it: the project's version
// and, where the kit was built from a git checkout, what `git describe` said at build time.
// A tool links beamdraw_version and answers --version with versionLine("its-name").
#pragma once

#include <string>
#include <string_view>

namespace beamdraw {

// "0.1.0", or "0.1.0 (git 1aafade-dirty)" when built from a checkout.
std::string kitVersion();

// The first line of `TOOL --version`: "beamdraw-sim 0.1.0 (git 1aafade-dirty)".
std::string versionLine(std::string_view tool);

}  // namespace beamdraw
