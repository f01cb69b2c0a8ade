#include "sender_desk.h"

#include "picture.h"
#include "picture_encoder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace beamdraw::send {
namespace {

// The picture's bytes as a file of their own, in memory: the picture reader reads files.
class MemoryFile {
public:
    explicit MemoryFile(std::string_view bytes) {
        fd_ = ::memfd_create("beamdraw-dropped-picture", MFD_CLOEXEC);
        if (fd_ < 0) throw web::BadCommand(std::string("cannot hold the picture: ") + std::strerror(errno));
        for (std::string_view left = bytes; !left.empty();) {
            const ssize_t written = ::write(fd_, left.data(), left.size());
            if (written <= 0) throw web::BadCommand(std::string("cannot hold the picture: ") + std::strerror(errno));
            left.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

std::string named(std::string text, const std::string& path, std::string_view name) {
    for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + name.size()))
        text.replace(at, path.size(), name);
    return text;
}

}  // namespace

web::Dropped SenderDesk::picture(std::string_view bytes, std::string_view name) const {
    const MemoryFile file(bytes);
    Encoding encoding;
    try {
        encoding = encodePicture(reduce(Picture::load(file.path()), false));
    } catch (const PictureError& error) {
        throw web::BadCommand(named(error.what(), file.path(), name));
    }
    web::Dropped dropped;
    for (std::string& command : encoding.commands) dropped.sends.push_back(paced(std::move(command) + '\0'));
    dropped.notes.push_back(std::to_string(encoding.lines) + " lines and " + std::to_string(encoding.points) +
                            " points in the device's inks");
    return dropped;
}

}  // namespace beamdraw::send
