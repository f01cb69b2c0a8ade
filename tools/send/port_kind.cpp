#include "port_kind.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace beamdraw::send {
namespace {

// Linux's numbers for the slaves of /dev/ptmx (UNIX98_PTY_SLAVE_MAJOR and the seven after it).
constexpr unsigned kFirstPtySlaveMajor = 136, kLastPtySlaveMajor = 143;

}  // namespace

bool isPseudoTerminal(const std::filesystem::path& device) {
    struct stat info{};
    if (::stat(device.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    const unsigned major = ::major(info.st_rdev);
    return major >= kFirstPtySlaveMajor && major <= kLastPtySlaveMajor;
}

}  // namespace beamdraw::send
