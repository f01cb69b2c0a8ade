#include "standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace beamdraw {

void holdClosedStandardDescriptors() noexcept {
    const int savedErrno = errno;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;  // open
        // The lowest free number is this one: every lower one is open by now.
        const int standIn = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (standIn >= 0 && standIn != fd) ::close(standIn);
    }
    errno = savedErrno;
}

}  // namespace beamdraw
