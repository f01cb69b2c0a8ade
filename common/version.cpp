/*
 * Joins the build-time version macros into one string; an empty git description drops the
 * parenthesis, and versionLine() puts the tool's name in front.
 */
#include "common/version.h"

#include "common/kit_version.h"  // generated at build time

namespace beamdraw {

std::string kitVersion() {
    const std::string_view describe = BEAMDRAW_GIT_DESCRIBE;
    std::string text = BEAMDRAW_KIT_VERSION;
    if (!describe.empty()) text += " (git " + std::string(describe) + ")";
    return text;
}

std::string versionLine(std::string_view tool) { return std::string(tool) + " " + kitVersion(); }

}  // namespace beamdraw
