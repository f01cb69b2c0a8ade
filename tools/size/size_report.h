// beamdraw-size's reports: what each file holds, section by section and object by object,
// with the image's share of the application slot and of RAM, as text for a person or as
// JSON for a program; several files end with their totals.
#pragma once

#include "section_report.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace beamdraw::size {

inline constexpr std::uint64_t kSlotBase = 0x08006000, kSlotSize = 0x4000;
inline constexpr std::uint64_t kRamBase = 0x20000000;

// What a linked image takes of the device: the slot holds its code, constants and the
// initial image of its data; RAM its data, zeroed data and reserved room.
struct Footprint {
    std::uint64_t slot = 0;
    std::uint64_t ram = 0;
};
Footprint footprintOf(const FileContents& image);

struct TextOptions {
    bool all = false;  // every object, not only the largest of each section
};

void printText(std::ostream& out, const std::vector<FileContents>& files, const TextOptions& options);
void printJson(std::ostream& out, const std::vector<FileContents>& files);

}  // namespace beamdraw::size
