// The image's coverage in its sources' terms: what ran (BlockCounts) told by line, branch
// direction and function, as an lcov tracefile.
//
// A line counts as often as the most-run instruction the line table gives it; a line with
// no instruction (a declaration, a brace the compiler made no code for) is not listed. The
// n-th two-way branch instruction of a line is its block n, with the directions taken (0)
// and fall-through (1); a branch whose instruction never ran shows "-". A function counts
// the runs of its first instruction.
#pragma once

#include "emu/coverage/block_counts.h"
#include "emu/coverage/branch_points.h"
#include "emu/coverage/image_sources.h"
#include "emu/coverage/tracefile.h"

#include <string>

namespace beamdraw::coverage {

Tracefile describeCoverage(const BlockCounts& counts, const ImageSources& sources, const BranchPoints& branches,
                           std::string testName);

}  // namespace beamdraw::coverage
