// The images a run's slot holds: the one the run started with, and each put there later, by
// --reload from the image file or by a debugger's `load`. Each goes into the machine
// (Machine::rewriteSlot), is named for the summary by its build ID (or, for bytes no file is
// known for, by a digest of the slot) and announced on the run's output.
#pragma once

#include "flash_programmer.h"
#include "image_reload.h"
#include "run_report.h"

#include "emu/loader/elf_image.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace beamdraw::emu {
class Machine;
}

namespace beamdraw::sim {

class SlotImages {
public:
    // file: the image file the run started with (the one a load is matched against).
    SlotImages(emu::ElfImage first, std::filesystem::path file, std::ostream& out)
        : current_(std::move(first)), file_(std::move(file)), firstBuildId_(current_.buildId()), out_(out) {}

    const std::string& firstBuildId() const { return firstBuildId_; }
    // The first kFirstKept images put in the slot since, and the last; those between are
    // counted only (a session of thousands of loads holds its summary, and memory, to these).
    static constexpr std::size_t kFirstKept = 16;
    const std::vector<LaterImage>& later() const { return later_; }
    std::uint64_t leftOut() const { return leftOut_; }

    // A debugger's load programmed the slot: the machine runs it from now on.
    void flashed(emu::Machine& machine, const FlashedSlot& slot, std::uint64_t now);
    // --reload: true if a new complete image went into the slot (the application is to start anew).
    bool reloadIfDue(emu::Machine& machine, ImageReload& reload, std::uint64_t now);
    // The application's first handler call since: how long after its file's write that came.
    void handlerCallBegins();

private:
    emu::ElfImage current_;  // what the slot holds (or held last, for bytes no file matches)
    std::filesystem::path file_;
    std::string firstBuildId_;
    std::ostream& out_;
    std::vector<LaterImage> later_;
    std::uint64_t leftOut_ = 0;
    void remember(LaterImage later);
    std::optional<std::chrono::system_clock::time_point> reloadWrittenAt_;
};

}  // namespace beamdraw::sim
