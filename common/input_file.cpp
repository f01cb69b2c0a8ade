/*
 * Reads whole inputs into memory under a byte limit and reports trouble as InputFileError with a
 * reason. readRegularFile opens first, then judges kind and size on the open descriptor, then
 * reads to the end while still enforcing the limit. readStandardInput applies the limit alone, so
 * pipes and terminals are accepted there. nonRegularKind asks about a path without opening it and
 * shares the wording of kindOf.
 */
#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace beamdraw {
namespace {

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Owns a file descriptor and closes it on scope exit, also when one of the checks throws. Copying
// is deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> nonRegularKind(const std::filesystem::path& path) {
    struct stat info {};
    // A failing stat gives nothing whatever the cause, so the caller learns of that problem when
    // it opens the file.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
    return kindOf(info.st_mode);
}

std::vector<char> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    using Reason = InputFileError::Reason;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused right after.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) throw InputFileError(Reason::CannotOpen, std::strerror(errno));
    struct stat info {};
    // fstat looks at the opened file, not at the path again, so kind and size belong to what is
    // read even if the path is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0) throw InputFileError(Reason::ReadFailed, std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw InputFileError(Reason::NotRegular, "it is " + kindOf(info.st_mode) + ", not a regular file");
    const auto tooLarge = [&] {
        return InputFileError(Reason::TooLarge, "it holds more than " + std::to_string(maxBytes) + " bytes");
    };
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) throw tooLarge();

    // The size is read again as the bytes come: the file may be growing.
    std::vector<char> bytes(static_cast<std::size_t>(info.st_size) + 1);
    // The buffer is one byte larger than the reported size: a file that has not grown leaves room
    // for the read that returns 0, and no resize is needed.
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > maxBytes) throw tooLarge();
            // Growth stops at maxBytes + 1, the one extra byte being the proof of excess. With a
            // limit of 100 and a reported size of 60, the buffer goes from 61 to 101; if that
            // fills too, the check above throws.
            bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
        }
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        // A signal interrupted the read before any data came; try again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw InputFileError(Reason::ReadFailed, std::strerror(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > maxBytes) throw tooLarge();
    bytes.resize(filled);
    return bytes;
}

std::vector<char> readStandardInput(std::size_t maxBytes) {
    using Reason = InputFileError::Reason;
    std::vector<char> bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw InputFileError(Reason::ReadFailed, std::strerror(errno));
        if (got == 0) return bytes;
        // Checked before the append, so the vector does not grow past maxBytes.
        if (bytes.size() + static_cast<std::size_t>(got) > maxBytes)
            throw InputFileError(Reason::TooLarge, "it holds more than " + std::to_string(maxBytes) + " bytes");
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

}  // namespace beamdraw
