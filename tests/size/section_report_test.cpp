// beamdraw-size's accounting on the real image: every allocated section is split into
// named objects and the rest, with nothing counted twice.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>

#include "section_report.h"

namespace beamdraw::size {
namespace {

const std::string kImage = std::string(BEAMDRAW_FIRMWARE_DIR) + "/Beamdraw.elf";

const SectionContents* Find(const std::vector<SectionContents>& sections, const std::string& name) {
    for (const auto& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

TEST(SectionReport, AccountsForEveryByteOfTheImage) {
    const auto sections = readSections(kImage);
    for (const char* name : {".isr_vector", ".text", ".data", ".bss", "._usrstack"})
        ASSERT_NE(Find(sections, name), nullptr) << name;
    for (const auto& s : sections) {
        const auto named = std::accumulate(s.objects.begin(), s.objects.end(), std::uint64_t{0},
                                           [](std::uint64_t sum, const SectionObject& o) { return sum + o.size; });
        EXPECT_EQ(named + s.unnamed(), s.size) << s.name << ": objects overlap or overflow the section";
    }
    const auto* data = Find(sections, ".data");
    ASSERT_FALSE(data->objects.empty());
    EXPECT_EQ(data->objects.front().names, "gCommand");
    EXPECT_EQ(data->objects.front().size, 1100u);
    EXPECT_EQ(Find(sections, ".isr_vector")->objects.front().names, "ApplicationItem");
    EXPECT_FALSE(Find(sections, "._usrstack")->loaded);
}

TEST(SectionReport, AliasesAreOneObject) {
    const auto sections = readSections(kImage);
    for (const auto& o : Find(sections, ".text")->objects)
        if (o.names.find("memmove") != std::string::npos) {
            EXPECT_NE(o.names.find('='), std::string::npos) << "memmove and its __aeabi aliases share one address";
            return;
        }
    ADD_FAILURE() << "memmove not found";
}

TEST(SectionReport, RefusesWhatIsNotAnImage) {
    EXPECT_THROW(readSections("/nonexistent/Beamdraw.elf"), ImageReadError);
    const std::string text = ::testing::TempDir() + "/not-an-image.txt";
    std::ofstream(text) << "hello\n";
    EXPECT_THROW(readSections(text), ImageReadError);
}

std::vector<char> imageBytes() {
    std::ifstream in(kImage, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string writeTemp(const std::string& name, const std::vector<char>& bytes) {
    const std::string path = ::testing::TempDir() + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::uint32_t word(const std::vector<char>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

struct RefusedInput {
    const char* name;
    std::function<std::string()> path;
    const char* says;
};

class RefusedInputs : public ::testing::TestWithParam<RefusedInput> {};

// Devices and FIFOs are refused before a byte is read: /dev/zero would fill the memory and
// a FIFO would wait for a writer for ever.
TEST_P(RefusedInputs, AreRefusedWithTheReason) {
    const RefusedInput& c = GetParam();
    try {
        readSections(c.path());
        FAIL() << "read " << c.path();
    } catch (const ImageReadError& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    SectionReport, RefusedInputs,
    ::testing::Values(
        RefusedInput{"Folder", [] { return ::testing::TempDir(); }, "a directory"},
        RefusedInput{"Device", [] { return std::string("/dev/zero"); }, "a character device"},
        RefusedInput{"Fifo",
                     [] {
                         const std::string path = ::testing::TempDir() + "/image.fifo";
                         ::unlink(path.c_str());
                         ::mkfifo(path.c_str(), 0600);
                         return path;
                     },
                     "a FIFO"},
        RefusedInput{"HugeFile",
                     [] {
                         const std::string path = ::testing::TempDir() + "/huge.elf";
                         std::filesystem::resize_file(writeTemp("huge.elf", imageBytes()), 64u << 20);
                         return path;
                     },
                     "more than"},
        RefusedInput{"Truncated",
                     [] {
                         auto bytes = imageBytes();
                         bytes.resize(40);
                         return writeTemp("truncated.elf", bytes);
                     },
                     "Beamdraw.elf"},
        // Cut inside the section table at its end: damaged, not "stripped".
        RefusedInput{"CutShort",
                     [] {
                         auto bytes = imageBytes();
                         bytes.resize(word(bytes, 32) + 10);  // e_shoff
                         return writeTemp("cut-short.elf", bytes);
                     },
                     "is cut short or damaged: its section table ends at byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every byte of the section header table damaged in turn (names, types, links, offsets,
// sizes): each read ends in a report or an ImageReadError, never in a crash, an uncaught
// exception or a leak (the sanitizer build checks the last).
TEST(SectionReport, SurvivesEveryDamagedSectionHeaderByte) {
    const auto good = imageBytes();
    ASSERT_GT(good.size(), 52u);
    const std::size_t table = word(good, 32);  // e_shoff
    const std::size_t count = static_cast<std::uint16_t>(word(good, 48));  // e_shnum
    ASSERT_LE(table + count * 40, good.size());
    const std::string path = ::testing::TempDir() + "/damaged.elf";
    for (std::size_t at = table; at < table + count * 40; ++at) {
        for (const char value : {'\xff', '\x7f'}) {
            auto bytes = good;
            bytes[at] = value;
            writeTemp("damaged.elf", bytes);
            try {
                readSections(path);
            } catch (const ImageReadError&) {
            }
        }
    }
}

// The report is the program's whole work: one standard output did not take is a failure
// (exit 4), not a success. The shell only redirects; timeout bounds the run.
TEST(SizeProgram, AReportThatCannotBeWrittenIsAFailure) {
    const auto run = [](const std::string& arguments) {
        const int status = std::system(("timeout -k 5 20 " + std::string(BEAMDRAW_SIZE) + " " + arguments).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(kImage + " >/dev/null"), 0);
    // Said once, with the cause.
    const auto errors = std::filesystem::temp_directory_path() / ("beamdraw-size-errors-" + std::to_string(::getpid()));
    EXPECT_EQ(run(kImage + " >/dev/full 2>" + errors.string()), 7);
    std::ifstream said(errors);
    const std::string all{std::istreambuf_iterator<char>(said), std::istreambuf_iterator<char>()};
    std::filesystem::remove(errors);
    EXPECT_EQ(all, "beamdraw-size: standard output could not be written: No space left on device\n");
    EXPECT_EQ(run("--all " + kImage + " >/dev/full 2>/dev/null"), 7);
    EXPECT_EQ(run("--help >/dev/full 2>/dev/null"), 7);
}

}  // namespace
}  // namespace beamdraw::size
