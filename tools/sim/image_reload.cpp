/*
 * Turns inotify events on the image's folders into a freshly loaded image for the caller. poll()
 * limits how often it looks, has changed() drain the queued events, and loads the file only when
 * one of them names it. A folder that vanishes has its descriptor set to -1, and later looks try
 * to watch it again. Events are consumed as they are read, so an image that fails to load is not
 * tried again until another event arrives.
 */
#include "image_reload.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>

namespace beamdraw::sim {
namespace {

constexpr std::uint32_t kComplete = IN_CLOSE_WRITE | IN_MOVED_TO;
// The folder itself removed or moved away: its watch is over.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// Falls back to the present time when stat fails, as when the file was removed just after its
// event.
std::chrono::system_clock::time_point modified(const std::filesystem::path& path) {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

}  // namespace

ImageReload::ImageReload(std::filesystem::path image, std::ostream& out) : image_(std::move(image)), out_(out) {
    // Non-blocking, because changed() reads until the queue is empty and would otherwise stall the
    // run there.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0)
        throw ImageReloadError(std::string("--reload: cannot watch files: ") + std::strerror(errno));
    // With a link, two names are watched: the link itself, which may be replaced, and its target,
    // which may be rewritten.
    std::vector<std::filesystem::path> names{image_};
    std::error_code error;
    if (std::filesystem::is_symlink(image_, error)) {
        const auto target = std::filesystem::weakly_canonical(image_, error);
        if (!error) names.push_back(target);
    }
    for (const auto& name : names) {
        // A bare name such as app.elf has no parent path, so the current folder is watched.
        const auto folder = name.has_parent_path() ? name.parent_path() : std::filesystem::path(".");
        const int watch = ::inotify_add_watch(inotify_, folder.c_str(), kComplete | IN_DELETE_SELF | IN_MOVE_SELF);
        if (watch < 0) {
            // Kept before close(), which may overwrite errno. The descriptor is closed by hand
            // because a constructor that throws gets no destructor call.
            const std::string why = std::strerror(errno);
            ::close(inotify_);
            throw ImageReloadError("--reload: cannot watch the folder '" + folder.string() + "' of the image: " + why);
        }
        watches_.push_back({folder, name.filename().string(), watch});
    }
}

// The watch is set before the file is looked for, so a file finished between the two steps still
// leaves an event.
bool ImageReload::rewatch(Watch& watch) {
    watch.descriptor = ::inotify_add_watch(inotify_, watch.folder.c_str(), kComplete | IN_DELETE_SELF | IN_MOVE_SELF);
    if (watch.descriptor < 0) return false;
    out_ << "reload: the folder '" << watch.folder.string() << "' is back; watching it again" << std::endl;
    std::error_code error;
    return std::filesystem::exists(watch.folder / watch.name, error);  // written while nobody watched
}

ImageReload::~ImageReload() {
    if (inotify_ >= 0) ::close(inotify_);
}

bool ImageReload::changed() {
    bool seen = false;
    for (Watch& watch : watches_)
        if (watch.descriptor < 0 && rewatch(watch)) seen = true;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(inotify_, buffer.data(), buffer.size());
        if (got <= 0) break;  // EAGAIN: nothing more for now
        for (ssize_t at = 0; at < got;) {
            // Records vary in length: a header, then len bytes of name padded with zeros, at which
            // the string stops.
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            const std::string name = event->len > 0 ? event->name : "";
            for (Watch& watch : watches_) {
                // No break after a match: two names in one folder share one descriptor, and both
                // entries must see the event.
                if (event->wd != watch.descriptor) continue;
                if (name == watch.name && (event->mask & kComplete)) seen = true;
                if (event->mask & kFolderGone) {
                    // A folder moved away is still watched where it went: not the image's any more.
                    if (event->mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_, watch.descriptor);
                    watch.descriptor = -1;
                    out_ << "reload: the folder '" << watch.folder.string()
                         << "' of the image went away; it is watched again once it is back" << std::endl;
                }
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return seen;
}

std::optional<ImageReload::NewImage> ImageReload::poll(const std::function<bool(const emu::ElfImage&)>& running) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook_ < kLookInterval) return std::nullopt;
    lastLook_ = now;
    if (!changed()) return std::nullopt;
    // Read before loading, so a write during the load cannot give the older contents a newer time.
    const auto written = modified(image_);
    try {
        emu::ElfImage image = emu::ElfImage::load(image_);
        if (running(image)) {
            out_ << "reload: " << image_.string() << " was written again, unchanged; the running image goes on"
                 << std::endl;
            return std::nullopt;
        }
        return NewImage{std::move(image), written};
    } catch (const emu::ImageError& e) {
        out_ << "reload: " << image_.string() << " is not a complete image (" << e.what()
             << "); the running image goes on" << std::endl;
        return std::nullopt;
    }
}

}  // namespace beamdraw::sim
