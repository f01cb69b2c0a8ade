// beamdraw-size: accounts for every byte of the image's allocated sections, object by
// object, and for how much of the application slot and of RAM the image takes.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/printable.h"
#include "section_report.h"

#include "common/build_id.h"
#include "common/kit_files.h"
#include "common/version.h"

namespace {

constexpr std::uint64_t kSlotBase = 0x08006000, kSlotSize = 0x4000;
constexpr std::uint64_t kRamBase = 0x20000000;

enum ExitCode { kOk = 0, kInternal = 1, kUsage = 2, kUnreadable = 3, kOutputFailed = 4 };

void Print(const std::vector<beamdraw::size::SectionContents>& sections, bool all) {
    std::uint64_t slot = 0, ram = 0;
    for (const auto& s : sections) {
        std::printf("%-12s %6llu bytes at 0x%08llx%s\n", beamdraw::printable(s.name).c_str(), static_cast<unsigned long long>(s.size),
                    static_cast<unsigned long long>(s.address),
                    s.thread_local_ ? " (thread-local template)" : s.loaded ? "" : " (not loaded)");
        std::size_t shown = 0;
        for (const auto& o : s.objects) {
            if (!all && shown++ == 12) {
                std::printf("    %-34s\n", "...");
                break;
            }
            std::printf("    %-34s %6llu\n", beamdraw::printable(o.names).c_str(), static_cast<unsigned long long>(o.size));
        }
        if (!all && s.objects.size() > 12) {
            std::uint64_t rest = 0;
            for (std::size_t i = 12; i < s.objects.size(); ++i) rest += s.objects[i].size;
            std::printf("    %-34s %6llu\n", ("(" + std::to_string(s.objects.size() - 12) + " more objects)").c_str(),
                        static_cast<unsigned long long>(rest));
        }
        if (const auto unnamed = s.unnamed())
            std::printf("    %-34s %6llu\n", s.objects.empty() ? "(reserved, no symbol)" : "(literals, alignment)",
                        static_cast<unsigned long long>(unnamed));

        if (s.address >= kSlotBase && s.address < kSlotBase + kSlotSize) slot += s.size;
        if (s.address >= kRamBase && !s.thread_local_) {
            ram += s.size;
            if (s.loaded) slot += s.size;  // its initial image is in the slot too
        }
    }
    std::printf("\napplication slot: %llu of %llu bytes (%llu free)\nRAM from 0x20000000: %llu bytes\n",
                static_cast<unsigned long long>(slot), static_cast<unsigned long long>(kSlotSize),
                static_cast<unsigned long long>(kSlotSize - std::min(slot, kSlotSize)),
                static_cast<unsigned long long>(ram));
}

}  // namespace

static int report(int argc, char** argv) {
    CLI::App app{"Accounts for every byte of a Beamdraw image's sections.", "beamdraw-size"};
    // Without a path: the image installed with the kit, beside this program.
    std::string elf = beamdraw::kitDataFile("Beamdraw.elf").string();
    bool all = false, version = false;
    app.add_option("ELF", elf,
                   "linked image (default: the kit's Beamdraw.elf in share/beamdraw beside the bin folder of "
                   "beamdraw-size)");
    app.add_flag("--all", all, "list every object, not only the 12 largest of each section");
    app.add_flag("--version", version, "print the kit's version (with ELF also the image's build ID) and stop");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kOk : kUsage;
    }
    const bool named = app.count("ELF") > 0;
    if (version && !named) {
        std::cout << beamdraw::versionLine("beamdraw-size") << "\n";
        return kOk;
    }
    if (!named && !std::filesystem::exists(elf)) {
        std::cerr << "beamdraw-size: no image given, and the kit's own image " << elf
                  << " is missing (is the kit installed?): give the image's path, e.g. build/firmware/Beamdraw.elf\n";
        return kUnreadable;
    }
    try {
        const auto sections = beamdraw::size::readSections(elf);
        const std::string buildId = beamdraw::describeBuildId(beamdraw::buildIdOf(elf));
        if (version) {
            std::cout << beamdraw::versionLine("beamdraw-size") << "\nimage: " << elf << ", " << buildId << "\n";
            return kOk;
        }
        Print(sections, all);
        // The note is not loaded: it takes none of the slot's bytes counted above.
        std::printf("%s\n", buildId.c_str());
    } catch (const beamdraw::size::ImageReadError& e) {
        std::cerr << "beamdraw-size: " << e.what() << "\n";
        return kUnreadable;
    } catch (const std::exception& e) {
        std::cerr << "beamdraw-size: unexpected error: " << e.what() << "\n";
        return kInternal;
    }
    return kOk;
}

// The report is what the program is for: one that did not reach standard output (a full
// disk, a closed pipe) is a failure.
int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    errno = 0;
    const int code = report(argc, argv);
    std::cout.flush();
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout) return code;
    std::cerr << "beamdraw-size: standard output could not be written (" << std::strerror(errno != 0 ? errno : EIO)
              << "): the report is incomplete\n";
    return code == kOk ? kOutputFailed : code;
}
