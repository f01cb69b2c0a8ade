/*
 * Builds the tracefile's path from the environment; the process id keeps processes apart that run
 * the same program at once.
 */
#include "emu/coverage/coverage_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace beamdraw::coverage {

std::optional<std::filesystem::path> tracefileFromEnvironment(std::string_view program) {
    const char* folder = std::getenv(kCoverageFolderVariable);
    if (!folder || !*folder) return std::nullopt;
    return std::filesystem::path(folder) / (std::string(program) + "-" + std::to_string(::getpid()) + ".info");
}

}  // namespace beamdraw::coverage
