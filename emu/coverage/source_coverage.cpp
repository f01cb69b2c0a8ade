/*
 * Projects instruction counts onto source lines, branches and functions through the line table;
 * branches and functions at addresses the table does not place are left out of the tracefile.
 */
#include "emu/coverage/source_coverage.h"

#include <algorithm>

namespace beamdraw::coverage {

Tracefile describeCoverage(const BlockCounts& counts, const ImageSources& sources, const BranchPoints& branches,
                           std::string testName) {
    Tracefile tracefile(std::move(testName));
    auto& files = tracefile.files();
    for (const LineRange& range : sources.lines()) {
        std::uint64_t most = 0;
        // Thumb instructions start at even addresses, so steps of two reach each start.
        for (std::uint32_t address = range.begin; address < range.end; address += 2)
            most = std::max(most, counts.executed(address));
        // One line may own several ranges: runs of 3 and 7 give 7, not 10, and a line that never
        // ran is listed with 0.
        std::uint64_t& count = files[sources.files()[range.file]].lines[range.line];
        count = std::max(count, most);
    }

    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> blocksOfLine;  // (file, line): branches so far
    for (std::size_t i = 0; i < branches.points().size(); ++i) {
        const BranchPoint& point = branches.points()[i];
        const LineRange* range = sources.lineAt(point.address);
        if (!range) continue;  // code the line table does not place
        // The value before the increment is the block number, so a line's first branch is block 0.
        const std::uint32_t block = blocksOfLine[{range->file, range->line}]++;
        FileCoverage& file = files[sources.files()[range->file]];
        const bool ran = counts.executed(point.address) > 0;
        // directions() runs parallel to points(), so both share the index i.
        const Directions& directions = counts.directions()[i];
        file.branches[{range->line, block, 0}] = ran ? std::optional(directions.taken) : std::nullopt;
        file.branches[{range->line, block, 1}] = ran ? std::optional(directions.fallThrough) : std::nullopt;
    }

    for (const Function& function : sources.functions()) {
        const LineRange* range = sources.lineAt(function.address);
        if (!range) continue;
        files[sources.files()[range->file]].functions[function.name] = {range->line, counts.executed(function.address)};
    }
    return tracefile;
}

}  // namespace beamdraw::coverage
