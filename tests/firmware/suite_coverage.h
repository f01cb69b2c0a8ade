// The image's coverage of a whole test process, for the suite's coverage run: with
// BEAMDRAW_COVERAGE_DIR set, every rig records what the image ran into one account of the
// process, added to PROGRAM-PID.info in that folder when the process ends.
#pragma once

#include "emu/coverage/block_counts.h"
#include "emu/loader/elf_image.h"

#include <memory>

namespace beamdraw::test {

// A block observer for one machine on `image` (the one image every rig of the process runs),
// or for a run of paths one after another (BlockRecorder::restart); null when the suite
// measures no coverage.
std::unique_ptr<coverage::BlockRecorder> suiteCoverageRecording(const emu::ElfImage& image);

}  // namespace beamdraw::test
