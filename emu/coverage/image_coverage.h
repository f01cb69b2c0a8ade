// Coverage of one image over any number of machines: each machine gets a Recording as its
// block observer (MachineOptions::blocks), which adds its counts here when it ends (or
// when asked to, while its machine lives on); the sum is told as an lcov tracefile of the
// image's sources.
//
// Recordings may run on several threads at once; each counts by itself and adds its counts
// under a lock when it is destroyed, so the hot path shares nothing.
#pragma once

#include "emu/coverage/block_counts.h"
#include "emu/coverage/branch_points.h"
#include "emu/coverage/image_sources.h"
#include "emu/coverage/tracefile.h"
#include "emu/loader/elf_image.h"

#include <memory>
#include <mutex>
#include <string>

namespace beamdraw::coverage {

// The tracefile's test name for an image: its build ID, so that coverage of another build
// is never added to it.
std::string testNameOf(const emu::ElfImage& image);

class ImageCoverage {
public:
    // Reads the image's file for its line table and code. Throws SourcesError.
    explicit ImageCoverage(const emu::ElfImage& image);

    class Recording : public BlockRecorder {
    public:
        explicit Recording(ImageCoverage& owner) : BlockRecorder(owner.branches_), owner_(owner) {}
        ~Recording() override { commit(); }
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;
        // Adds what ran so far to the owner's account and counts on from zero.
        void commit() {
            owner_.add(counts());
            counts().clear();
        }

    private:
        ImageCoverage& owner_;
    };
    // For one machine; it must end before this does.
    std::unique_ptr<Recording> record() { return std::make_unique<Recording>(*this); }

    // What the recordings that ended so far ran.
    Tracefile tracefile() const;
    const std::string& testName() const { return testName_; }
    // Whether any recording that ended ran a block.
    bool ranAnything() const;

private:
    void add(const BlockCounts& counts);

    ImageSources sources_;
    BranchPoints branches_;
    std::string testName_;
    mutable std::mutex mutex_;
    BlockCounts total_;
    bool ran_ = false;
};

}  // namespace beamdraw::coverage
