#include "common/kit_files.h"

#include <system_error>

namespace beamdraw {

std::filesystem::path kitDataFile(std::string_view name) {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without /proc, a path that cannot exist, so the error names what was looked for.
    if (error) program = "/proc/self/exe";
    return (program.parent_path() / BEAMDRAW_DATA_FROM_BIN / name).lexically_normal();
}

}  // namespace beamdraw
