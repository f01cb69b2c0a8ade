/*
 * Sums the block counts of any number of recordings under one mutex and turns the sum into a
 * tracefile on request; the image's file is read once, at construction.
 */
#include "emu/coverage/image_coverage.h"

#include "emu/coverage/source_coverage.h"
#include "emu/memory/memory_map.h"

namespace beamdraw::coverage {

std::string testNameOf(const emu::ElfImage& image) {
    return image.buildId().empty() ? "image_without_build_id" : "image_" + image.buildId();
}

// The members build on each other in declaration order: branches_ reads the code in sources_, and
// total_ needs the number of branch points.
ImageCoverage::ImageCoverage(const emu::ElfImage& image)
    : sources_(ImageSources::load(image.path())),
      branches_(sources_.code()),
      testName_(testNameOf(image)),
      total_(emu::memory_map::kSlot.base, emu::memory_map::kSlot.size, branches_.points().size()) {}

void ImageCoverage::add(const BlockCounts& counts) {
    const std::lock_guard lock(mutex_);
    total_.add(counts);
    ran_ = ran_ || counts.ranAnything();
}

bool ImageCoverage::ranAnything() const {
    const std::lock_guard lock(mutex_);
    return ran_;
}

Tracefile ImageCoverage::tracefile() const {
    const std::lock_guard lock(mutex_);
    return describeCoverage(total_, sources_, branches_, testName_);
}

}  // namespace beamdraw::coverage
