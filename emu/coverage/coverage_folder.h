// Coverage from many processes at once (a test suite): BEAMDRAW_COVERAGE_DIR names a folder
// in which every process that runs an image with coverage on writes a tracefile of its own,
// NAME-PID.info; whoever set the variable merges them afterwards. Unset or empty: nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace beamdraw::coverage {

inline constexpr const char* kCoverageFolderVariable = "BEAMDRAW_COVERAGE_DIR";

// The tracefile this process writes for `program`, if the variable asks for one.
std::optional<std::filesystem::path> tracefileFromEnvironment(std::string_view program);

}  // namespace beamdraw::coverage
