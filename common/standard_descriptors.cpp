#include "standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace beamdraw {

bool holdClosedStandardDescriptors() noexcept {
    const int savedErrno = errno;
    bool held = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;  // open
        // The lowest free number is this one: every lower one is open by now.
        const int standIn = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (standIn != fd) {
            if (standIn >= 0) ::close(standIn);
            held = false;
        }
    }
    errno = savedErrno;
    return held;
}

}  // namespace beamdraw
