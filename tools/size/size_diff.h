// What changed in bytes between two builds of a file, section by section and, inside each
// section, object by object (matched by name), growth first: a change's cost in the slot
// in one command, as bloaty's diff gives it. Unchanged sections and objects are left out.
#pragma once

#include "section_report.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace beamdraw::size {

struct SizeChange {
    std::string name;
    std::optional<std::uint64_t> before;  // empty: not there before (new)
    std::optional<std::uint64_t> after;   // empty: gone
    std::int64_t delta() const;
};

struct SectionChange {
    SizeChange section;
    std::vector<SizeChange> objects;  // growth first, then shrinkage, each largest first
};

struct SizeDiff {
    std::string before, after;            // the two files' paths
    std::vector<SectionChange> sections;  // changed ones, growth first
    std::optional<SizeChange> slot, ram;  // two images: their share of the device
    SizeChange total;                     // text + data + bss
};

SizeDiff diffFiles(const FileContents& before, const FileContents& after);

void printDiffText(std::ostream& out, const SizeDiff& diff);
void printDiffJson(std::ostream& out, const SizeDiff& diff);

}  // namespace beamdraw::size
