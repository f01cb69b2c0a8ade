#include "pty_link.h"

#include "pty_port.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace beamdraw::sim {
namespace {

// Where a symbolic link points, or nothing for anything else (or nothing at all).
std::optional<std::string> linkTarget(const std::filesystem::path& path) {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (length < 0) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(length));
}

// A link a run left behind: to a pseudo-terminal that is gone (numbers are handed out again,
// so one that exists is some program's terminal in use).
bool staleTerminalLink(const std::string& target) {
    struct stat info{};
    return target.rfind("/dev/pts/", 0) == 0 && ::stat(target.c_str(), &info) != 0 && errno == ENOENT;
}

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
    throw PtyError("--pty-link " + path.string() + ": " + why);
}

}  // namespace

PtyLink::PtyLink(std::filesystem::path path, std::string terminal) : path_(std::move(path)), terminal_(std::move(terminal)) {
    struct stat info{};
    if (::lstat(path_.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode))
            refuse(path_, "something other than a link stands there (a file, a folder or a device): the simulator "
                          "makes its link only where nothing stands; give another path or remove it");
        const auto target = linkTarget(path_);
        // A link to this run's own terminal is a killed run's too: the kernel hands out the
        // lowest free number, so the number that run's terminal had is often the one this run got.
        if (!target || (*target != terminal_ && !staleTerminalLink(*target)))
            refuse(path_, "is already a link, to " + target.value_or("?") +
                              (target && target->rfind("/dev/pts/", 0) == 0
                                   ? ", a terminal in use (another simulator's?): stop that one or give another path"
                                   : ", not one a simulator left behind: give another path or remove it"));
        // A run that was killed left it: it points nowhere now.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            refuse(path_, std::string("the stale link cannot be removed (") + std::strerror(errno) + ")");
    }
    if (::symlink(terminal_.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        if (error == EEXIST) refuse(path_, "something was put there meanwhile: give another path");
        if (error == ENOENT) refuse(path_, "its folder does not exist: make it first or give another path");
        refuse(path_, std::string("the link cannot be made (") + std::strerror(error) + ")");
    }
}

PtyLink::~PtyLink() {
    // Only our own: someone may have put something else there since.
    if (linkTarget(path_) == terminal_) ::unlink(path_.c_str());
}

}  // namespace beamdraw::sim
