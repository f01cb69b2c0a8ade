/*
 * Opens a pseudo-terminal pair in raw mode and hands over what clients write to it, one buffer per
 * call. The constructor must make the master non-blocking, because readAvailable() relies on
 * EAGAIN to return when nothing waits.
 */
#include "pty_port.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace beamdraw::sim {
namespace {

// Reads errno, so it must be called directly after the call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw PtyError("pseudo-terminal: " + what + " (" + std::strerror(errno) +
                   "); check that /dev/pts is mounted and that this user may open terminals");
}

}  // namespace

PtyPort::PtyPort() {
    std::array<char, 256> name{};
    if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) fail("openpty failed");
    path_ = name.data();
    // cfmakeraw changes an existing set of flags, so the current settings are read first.
    termios raw{};
    if (::tcgetattr(slave_, &raw) != 0) fail("reading the terminal settings failed");
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave_, TCSANOW, &raw) != 0) fail("setting raw mode failed");
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("making the port non-blocking failed");
    // Without this a program started by exec would inherit both ends and could keep the terminal
    // open.
    if (::fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave_, F_SETFD, FD_CLOEXEC) != 0)
        fail("marking the port close-on-exec failed");
}

PtyPort::~PtyPort() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

// Leaves the vector unchanged when nothing waits; an interrupted read is tried again.
void PtyPort::readAvailable(std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(master_, buffer.data(), buffer.size());
        if (got > 0) {
            // One buffer at a time: what a writer sends faster waits in the terminal.
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
            return;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN: nothing more waits. EIO: no client holds the port (cannot last: we hold it).
        if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO) return;
        fail("reading failed");
    }
}

}  // namespace beamdraw::sim
