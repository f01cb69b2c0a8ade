// --reload: watches the image file for a new version while the run goes on. The folder is
// watched (inotify), not the file, so a file written in place, replaced by a rename or made
// anew is seen, each once it is complete: closed after writing, or renamed into place. A
// file that is not then a complete image (half written, truncated, not for the slot) is
// reported and left; the running image goes on, and the next write is looked at again.
// If the image path is a symbolic link, the folder of the file it names is watched too. A
// folder that goes away (a clean rebuild removes the build folder) is watched again once it
// is back, and the image looked at then.
#pragma once

#include "emu/loader/elf_image.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::sim {

class ImageReloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ImageReload {
public:
    // How often poll() reads the watch: a reload is never more than this late.
    static constexpr auto kLookInterval = std::chrono::milliseconds(2);

    struct NewImage {
        emu::ElfImage image;
        std::chrono::system_clock::time_point written;  // the file's modification time
    };

    // Reports on `out` ("reload: ..."). Throws ImageReloadError if the folder cannot be watched.
    ImageReload(std::filesystem::path image, std::ostream& out);
    ~ImageReload();
    ImageReload(const ImageReload&) = delete;
    ImageReload& operator=(const ImageReload&) = delete;

    // Between handler calls: a new complete image, if one has appeared since the last call and
    // is not the one running (`running` says whether it is). Looks at most every kLookInterval
    // of wall time.
    std::optional<NewImage> poll(const std::function<bool(const emu::ElfImage&)>& running);

private:
    struct Watch {
        std::filesystem::path folder;
        std::string name;  // the file looked for in it
        int descriptor = -1;  // -1 while the folder is gone
    };

    bool changed();
    // Watches the folder again if it is back; true if the file looked for is there.
    bool rewatch(Watch& watch);

    std::filesystem::path image_;
    std::ostream& out_;
    int inotify_ = -1;
    std::vector<Watch> watches_;
    std::chrono::steady_clock::time_point lastLook_{};
};

}  // namespace beamdraw::sim
