#include "port.h"

#include "send_error.h"
#include "stop_signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace beamdraw::send {
namespace {

std::string reason(int error) { return std::strerror(error); }

bool isVanished(int error) { return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE; }

// A port's rate may be off by this much and still carry the link (the receiver samples
// each bit in its middle; about 5 % would garble).
constexpr double kRateTolerance = 0.02;

}  // namespace

SendError SerialPort::inUse(std::string_view how) const {
    return SendError(ExitCode::PortBusy, path_ + " is in use: another program " + std::string(how) +
                                             " (another beamdraw-send, sending or serving; a stopped one, which "
                                             "keeps the port: fg it or end it; a terminal program). `fuser -v " +
                                             path_ + "` names it: end it first, or give another port");
}

SerialPort::SerialPort(const std::filesystem::path& path, std::uint32_t baud, StopSignals& stops,
                       std::uint64_t writeTimeoutPicoseconds)
    : path_(path.string()), stops_(stops), writeTimeoutMs_(writeTimeoutPicoseconds / 1'000'000'000) {
    // Non-blocking: opening must not wait for a carrier, and a write must not hang.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENXIO || error == ENODEV)
            throw SendError(ExitCode::NoDevice, path_ + ": no such device: is the adapter plugged in? Give the port "
                                                        "with --device or BEAMDRAW_PORT (e.g. /dev/ttyUSB0)");
        if (error == EACCES || error == EPERM)
            throw SendError(ExitCode::PermissionDenied,
                            path_ + ": permission denied: add yourself to the port's group (often dialout) and "
                                    "log in again, or check the device's mode");
        if (error == EBUSY) throw inUse("holds it for itself");  // exclusive mode (TIOCEXCL)
        if (error == EISDIR)  // it is there, and no port
            throw SendError(ExitCode::NotATerminal,
                            path_ + " is a folder, not a serial port: give the serial device, e.g. /dev/ttyUSB0");
        throw SendError(ExitCode::NoDevice, path_ + ": cannot be opened: " + reason(error));
    }
    if (!::isatty(fd_)) {
        ::close(fd_);
        fd_ = -1;
        throw SendError(ExitCode::NotATerminal,
                        path_ + " is not a serial port (not a terminal): give the serial device, e.g. /dev/ttyUSB0");
    }
    // One sender at a time: the bytes of two would interleave into commands neither sent.
    // The lock is flock(2)'s, on the port itself, as some terminal programs take it (those
    // that keep a lock file in /var/lock instead go unseen); it goes with the port when the
    // sender ends, however it ends. A port that cannot be locked at all is used as before.
    // A port another program holds in exclusive mode opens for root all the same: refused too.
    int exclusive = 0;
    const bool heldForItself = ::ioctl(fd_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    if (heldForItself || (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)) {
        ::close(fd_);
        fd_ = -1;
        throw inUse(heldForItself ? "holds it for itself" : "holds its lock");
    }
    if (!saved_.save(fd_)) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw SendError(ExitCode::NotATerminal, path_ + ": its terminal settings cannot be read: " + reason(error));
    }
    baud_ = baud;
    try {
        setUp();
    } catch (...) {
        saved_.restore(fd_);
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    // Ctrl-Z: the port is put back while the sender is stopped, and set up again after.
    stops_.onSuspend([this] { suspend(); }, [this] { resume(); });
}

SerialPort::~SerialPort() {
    stops_.onSuspend({}, {});
    if (fd_ < 0) return;
    // What was not sent by now (a stop, an error) is dropped: closing a port with bytes
    // queued would wait for them, for as long as the port takes nothing.
    ::tcflush(fd_, TCOFLUSH);
    saved_.restore(fd_);
    ::close(fd_);
}

void SerialPort::setUp() {
    termios raw{};
    if (::tcgetattr(fd_, &raw) == 0) {
        ::cfmakeraw(&raw);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
        raw.c_cflag |= CS8 | CLOCAL | CREAD;
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(fd_, TCSANOW, &raw);
    }
    setBaud(baud_);
}

// What was written leaves first (for a moment at most: a stalled port would hold the
// suspension up), so the rate does not change under bytes still going out.
void SerialPort::suspend() {
    const auto start = std::chrono::steady_clock::now();
    int queued = 0;
    while (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
        ::usleep(1000);
    saved_.restore(fd_);
}

// Set up as at the start; a rate the port no longer takes shows at the next write.
void SerialPort::resume() {
    try {
        setUp();
    } catch (const SendError& error) {
        resumeFailure_ = error.what();
    }
}

void SerialPort::setBaud(std::uint32_t baud) {
    baud_ = baud;
    const RateResult result = setArbitraryRate(fd_, baud);
    if (!result.set)
        throw SendError(ExitCode::RateRefused, path_ + " refused " + std::to_string(baud) + " baud (" +
                                                   reason(result.error) +
                                                   "): the adapter must support arbitrary rates (termios2 BOTHER)");
    const double off = std::abs(static_cast<double>(result.readBack) - baud) / baud;
    if (result.readBack == 0 || off > kRateTolerance)
        throw SendError(ExitCode::RateRefused, path_ + " was asked for " + std::to_string(baud) + " baud but reports " +
                                                   std::to_string(result.readBack) +
                                                   ": the device would read garbage; use an adapter that can do " +
                                                   std::to_string(baud));
    if (result.readBack != baud)
        warnings_.push_back(path_ + " runs at " + std::to_string(result.readBack) + " baud, not " +
                            std::to_string(baud) + " (close enough for the link)");
}

void SerialPort::vanished(int error) const {
    throw SendError(ExitCode::DeviceVanished,
                    path_ + " went away while sending (" + reason(error) + "): is the adapter still plugged in?");
}

void SerialPort::write(std::string_view bytes) {
    auto lastProgress = std::chrono::steady_clock::now();
    const std::size_t whole = bytes.size();
    while (!bytes.empty()) {
        if (resumeFailure_) throw SendError(ExitCode::RateRefused, *resumeFailure_ + " (after the send was resumed)");
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));  // a short write: the rest goes next
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        const int error = written < 0 ? errno : EAGAIN;
        if (error == EINTR) continue;
        if (isVanished(error)) vanished(error);
        if (error != EAGAIN && error != EWOULDBLOCK)
            throw SendError(ExitCode::WriteFailed, path_ + ": writing failed: " + reason(error));
        // A stop finishes a command while the port takes it; a port that takes nothing
        // more is not waited on.
        if (stops_.stopped())
            throw SendError(ExitCode::Interrupted,
                            "stopped by " + StopSignals::name(stops_.signal()) + " while " + path_ +
                                " took no bytes: " + std::to_string(bytes.size()) + " of the command's " +
                                std::to_string(whole) +
                                " bytes were not sent (the device keeps the rest as the start of its next "
                                "command); the port's settings are restored");
        const auto waited = std::chrono::steady_clock::now() - lastProgress;
        if (waited >= std::chrono::milliseconds(writeTimeoutMs_))
            throw SendError(ExitCode::WriteFailed,
                            path_ + " took no byte for " + std::to_string(writeTimeoutMs_) + " ms with " +
                                std::to_string(bytes.size()) +
                                " bytes still to write: is the port held by flow control or by another program?");
        pollfd watch[2] = {{fd_, POLLOUT, 0}, {stops_.fd(), POLLIN, 0}};
        const int ready = ::poll(watch, 2, 50);
        if (ready > 0 && (watch[0].revents & (POLLHUP | POLLERR | POLLNVAL))) vanished(EIO);
    }
}

void SerialPort::drain() {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
            if (isVanished(errno)) vanished(errno);
            break;
        }
        if (queued <= 0) break;
        if (stops_.stopped()) return;  // what is still queued is dropped when the port closes
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(writeTimeoutMs_))
            throw SendError(ExitCode::WriteFailed, path_ + ": " + std::to_string(queued) + " bytes did not leave in " +
                                                       std::to_string(writeTimeoutMs_) + " ms");
        ::usleep(200);
    }
    if (::tcdrain(fd_) != 0 && isVanished(errno)) vanished(errno);
}

void StandardOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // Written only once it can take bytes, a pipe's worth at a time, so that a reader
        // that stops reading never holds a stop signal up.
        pollfd watch[2] = {{STDOUT_FILENO, POLLOUT, 0}, {stops_.fd(), POLLIN, 0}};
        if (::poll(watch, 2, 100) < 0 && errno != EINTR) break;
        if (stops_.stopped())
            throw SendError(ExitCode::Interrupted, "stopped by " + StopSignals::name(stops_.signal()) + " with " +
                                                       std::to_string(bytes.size()) +
                                                       " bytes not written to standard output");
        if (!(watch[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        throw SendError(ExitCode::OutputFailed,
                        std::string("standard output cannot be written: ") + reason(written < 0 ? errno : EIO));
    }
}

void StandardOutput::drain() {}

}  // namespace beamdraw::send
