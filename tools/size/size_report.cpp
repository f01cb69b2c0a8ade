/*
 * Turns FileContents into a report, as text through printText or as JSON through printJson. Each
 * walks the files in the order given, writes a file's sections and objects, then what the file
 * takes of the device, and sums the totals on the way. Linked images get addresses and a footprint
 * from footprintOf; object files get neither, since their sections are not placed yet. The text
 * form shortens long object lists and adds a totals table for several files, while the JSON form
 * lists every object and always carries the totals.
 */
#include "size_report.h"

#include "common/build_id.h"
#include "common/printable.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iomanip>

namespace beamdraw::size {
namespace {

constexpr std::size_t kShownObjects = 12;

// At least eight digits, so 0x08006000 keeps its leading zero. The longest result, 16 digits with
// prefix and terminator, takes 19 of the 20 characters.
std::string hex(std::uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

// "name" padded to the column, then the number right-aligned behind it.
void objectLine(std::ostream& out, const std::string& name, std::uint64_t size) {
    out << "    " << std::left << std::setw(34) << name << " " << std::right << std::setw(6) << size << "\n";
}

void printSections(std::ostream& out, const FileContents& file, const TextOptions& options) {
    const bool object = file.kind == FileKind::Object;
    for (const SectionContents& s : file.sections) {
        out << std::left << std::setw(12) << printable(s.name) << " " << std::right << std::setw(6) << s.size
            << " bytes";
        if (!object) out << " at " << hex(s.address);
        out << (s.thread_local_ ? " (thread-local template)" : s.loaded ? "" : " (not loaded)") << "\n";
        for (std::size_t i = 0; i < s.objects.size(); ++i) {
            // Objects come largest first, so the cut hides the smallest. With 15 objects, 12 are
            // shown and the last line sums the other 3; the break leaves only this loop, so the
            // unnamed bytes below are still printed.
            if (!options.all && i == kShownObjects) {
                std::uint64_t rest = 0;
                for (std::size_t j = i; j < s.objects.size(); ++j) rest += s.objects[j].size;
                out << "    ...\n";
                objectLine(out, "(" + std::to_string(s.objects.size() - i) + " more objects)", rest);
                break;
            }
            objectLine(out, printable(s.objects[i].names), s.objects[i].size);
        }
        // Without any object the whole section is room set aside, such as a stack, hence the other
        // label.
        if (const auto unnamed = s.unnamed())
            objectLine(out, s.objects.empty() ? "(reserved, no symbol)" : "(literals, alignment)", unnamed);
    }
}

void printFootprint(std::ostream& out, const FileContents& file) {
    if (file.kind == FileKind::Object) {
        const SizeTotals sums = file.totals();
        out << "\nobject file: " << sums.text << " bytes of code and constants, " << sums.data << " of data, "
            << sums.bss << " zeroed; the link places them (no share of the slot until then)\n";
        return;
    }
    const Footprint used = footprintOf(file);
    // The subtraction is unsigned: an image of 17000 bytes in the slot of 16384 would wrap to a
    // huge number, so the minimum makes it 0 free.
    out << "\napplication slot: " << used.slot << " of " << kSlotSize << " bytes ("
        << (kSlotSize - std::min(used.slot, kSlotSize)) << " free)\nRAM from 0x20000000: " << used.ram << " bytes\n";
    // The note is not loaded: it takes none of the slot's bytes counted above.
    out << describeBuildId(file.buildId) << "\n";
}

void printTotals(std::ostream& out, const std::vector<FileContents>& files) {
    out << "\n" << std::right << std::setw(8) << "text" << std::setw(8) << "data" << std::setw(8) << "bss"
        << std::setw(8) << "total" << "  file\n";
    SizeTotals all;
    // Rows rely on std::right from the header line, which stays in force on the stream; setw has
    // to be repeated because it applies to one output only.
    auto row = [&](const SizeTotals& sums, const std::string& name) {
        out << std::setw(8) << sums.text << std::setw(8) << sums.data << std::setw(8) << sums.bss << std::setw(8)
            << sums.total() << "  " << name << "\n";
    };
    for (const FileContents& file : files) {
        const SizeTotals sums = file.totals();
        row(sums, printable(file.path));
        all += sums;
    }
    row(all, "(all files)");
}

// The flag object says the section comes from an object file, in which case the address keys are
// left out rather than written as zero.
nlohmann::json sectionJson(const SectionContents& s, bool object) {
    nlohmann::json objects = nlohmann::json::array();
    for (const SectionObject& o : s.objects) {
        nlohmann::json entry{{"name", o.names}, {"size", o.size}};
        if (!object) entry["address"] = o.address;  // an object's are offsets in sections of their own
        objects.push_back(std::move(entry));
    }
    nlohmann::json section{{"name", s.name}, {"size", s.size}, {"loaded", s.loaded}, {"writable", s.writable},
                           {"thread_local", s.thread_local_}, {"objects", std::move(objects)},
                           {"unnamed", s.unnamed()}};
    if (!object) section["address"] = s.address;
    return section;
}

nlohmann::json totalsJson(const SizeTotals& sums) {
    return {{"text", sums.text}, {"data", sums.data}, {"bss", sums.bss}, {"total", sums.total()}};
}

}  // namespace

// Sums sections by address. With code of 10000 bytes at 0x08006000, loaded data of 200 and zeroed
// data of 500 in RAM, slot is 10200 and ram 700. The slot's range excludes its end, 0x0800a000. A
// thread-local template counts towards the slot if its address lies there, but never towards RAM.
Footprint footprintOf(const FileContents& image) {
    Footprint used;
    for (const SectionContents& s : image.sections) {
        if (s.address >= kSlotBase && s.address < kSlotBase + kSlotSize) used.slot += s.size;
        if (s.address >= kRamBase && !s.thread_local_) {
            used.ram += s.size;
            if (s.loaded) used.slot += s.size;  // its initial image is in the slot too
        }
    }
    return used;
}

// A single file is printed without a heading or a totals table, since both would only repeat what
// its own part says.
void printText(std::ostream& out, const std::vector<FileContents>& files, const TextOptions& options) {
    const bool several = files.size() > 1;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileContents& file = files[i];
        if (several)
            out << (i ? "\n" : "") << printable(file.path)
                << (file.kind == FileKind::Object ? " (object file):\n" : " (image):\n");
        printSections(out, file, options);
        printFootprint(out, file);
    }
    if (several) printTotals(out, files);
}

void printJson(std::ostream& out, const std::vector<FileContents>& files) {
    nlohmann::json list = nlohmann::json::array();
    SizeTotals all;
    for (const FileContents& file : files) {
        const bool object = file.kind == FileKind::Object;
        nlohmann::json sections = nlohmann::json::array();
        for (const SectionContents& s : file.sections) sections.push_back(sectionJson(s, object));
        nlohmann::json entry{{"file", file.path},
                             {"kind", object ? "object" : "image"},
                             {"sections", std::move(sections)},
                             {"totals", totalsJson(file.totals())}};
        // Consumers must expect slot, ram and build_id to be missing for an object file. The free
        // value is held at 0 for an image larger than the slot, as in the text report.
        if (!object) {
            const Footprint used = footprintOf(file);
            entry["slot"] = {{"used", used.slot}, {"size", kSlotSize}, {"free", kSlotSize - std::min(used.slot, kSlotSize)}};
            entry["ram"] = used.ram;
            entry["build_id"] = file.buildId;
        }
        all += file.totals();
        list.push_back(std::move(entry));
    }
    // Names are the image's bytes: replace what is no UTF-8 rather than fail.
    out << nlohmann::json{{"files", std::move(list)}, {"totals", totalsJson(all)}}.dump(
               2, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
}

}  // namespace beamdraw::size
