// beamdraw-size as a user runs it, on the real image and its object file: totals that
// agree with arm-none-eabi-size, symbols that agree with arm-none-eabi-nm (demangled), an
// object reported as an object, JSON that adds up, a diff of two builds object by object
// with the growth first, and errors that name the program and the true cause.
#include "child_process.h"
#include "size_diff.h"
#include "sim_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace beamdraw::size {
namespace {

using sim::test::after;
using sim::test::ChildProcess;
using sim::test::Finished;
using sim::test::runProgram;
using sim::test::TempFolder;

// Runs the size program as a child process and checks its exit code, standard output and standard
// error. The expected figures come from the GNU Arm tools run on the same files, from sums within
// the report itself, or from figures and symbol names written into the tests, which hold for one
// particular firmware image. Helpers turn tool output into rows and maps, and grownImage patches a
// copy of the image so that a diff has known changes. One test skips the program and calls
// diffFiles on hand-made contents; the fault cases share one parameterised test body.
const std::string kSize = BEAMDRAW_SIZE;
const std::string kImage = std::string(BEAMDRAW_FIRMWARE_DIR) + "/Beamdraw.elf";
const std::string kObject = std::string(BEAMDRAW_FIRMWARE_DIR) + "/Application.o";

// A newline at the end of the text adds no empty last element, so a header and one row count as
// exactly two lines. Empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// arm-none-eabi-size's Berkeley row of a file: text, data, bss.
std::vector<std::uint64_t> berkeley(const std::string& file) {
    const Finished size = runProgram({ARM_SIZE, file});
    const auto rows = lines(size.output);
    // This check lets the function go on, so the at(1) below matters: with no second line it
    // throws and fails the test instead of reading outside the vector.
    EXPECT_EQ(rows.size(), 2u) << size.output;
    std::istringstream row(rows.at(1));
    std::uint64_t text = 0, data = 0, bss = 0;
    row >> text >> data >> bss;
    return {text, data, bss};
}

TEST(SizeTool, SeveralFilesEndWithTotalsThatAgreeWithArmNoneEabiSize) {
    const Finished run = runProgram({kSize, kImage, kObject});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto image = berkeley(kImage), object = berkeley(kObject);
    // The match keeps iterators into the searched string, so it is run.output, which lives to the
    // end of the test, and not a temporary.
    std::smatch row;
    for (const auto& [file, expected] : {std::pair{kImage, image}, std::pair{kObject, object}}) {
        ASSERT_TRUE(std::regex_search(run.output, row,
                                      std::regex(R"(\n\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)  )" + file + "\n")))
            << file << " has no totals row:\n" << run.output;
        EXPECT_EQ((std::vector<std::uint64_t>{std::stoull(row[1]), std::stoull(row[2]), std::stoull(row[3])}), expected);
        // The fourth column must be the sum of the other three.
        EXPECT_EQ(std::stoull(row[4]), expected[0] + expected[1] + expected[2]);
    }
    ASSERT_TRUE(std::regex_search(run.output, row, std::regex(R"(\n\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)  \(all files\)\n)")));
    EXPECT_EQ(std::stoull(row[1]), image[0] + object[0]);
    EXPECT_EQ(std::stoull(row[4]), image[0] + image[1] + image[2] + object[0] + object[1] + object[2]);
    // The first and the last occurrence are the same position when the text appears no more than
    // once, although two files were given.
    EXPECT_EQ(run.output.find("application slot:"), run.output.rfind("application slot:"))
        << "only the image takes a share of the slot";
}

// Every sized function and variable of the object, as arm-none-eabi-nm lists it demangled.
std::map<std::string, std::uint64_t> nmSymbols(const std::string& file) {
    // The options drop undefined symbols, add the size column and demangle the names, so that
    // names compare directly with those in the report.
    const Finished nm = runProgram({ARM_NM, "--defined-only", "-S", "-C", file});
    std::map<std::string, std::uint64_t> symbols;
    // A symbol without a size has no second hexadecimal field and does not match. The letters
    // admit code, data, zeroed and read-only symbols, global in upper case and local in lower
    // case; weak ones (W) are left out. The size is hexadecimal, so 0000001c is stored as 28.
    const std::regex entry(R"(^[0-9a-f]+ ([0-9a-f]+) [TtDdBbRr] (.*)$)");
    for (const std::string& line : lines(nm.output)) {
        std::smatch match;
        if (std::regex_match(line, match, entry)) symbols[match[2]] = std::stoull(match[1], nullptr, 16);
    }
    return symbols;
}

TEST(SizeTool, ReportsAnObjectFileAsAnObjectWithItsDemangledSymbols) {
    const Finished run = runProgram({kSize, kObject});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output.find("application slot"), std::string::npos) << "an object has no place in the slot yet";
    EXPECT_EQ(run.output.find(" at 0x"), std::string::npos) << "nor addresses";
    EXPECT_NE(run.output.find("object file: "), std::string::npos) << run.output;
    const auto symbols = nmSymbols(kObject);
    // Without a minimum, an nm run that listed nothing would let the loop below pass with nothing
    // compared.
    ASSERT_GE(symbols.size(), 6u);
    EXPECT_TRUE(symbols.count("(anonymous namespace)::ReadNumber(char*, char const*)")) << "nm demangles it so";
    // Demangled names are full of regex characters, so each is escaped first: ReadNumber(char*,
    // char const*) becomes ReadNumber\(char\*, char const\*\). The size must stand between blanks
    // and the line end, so 28 is not found inside 128.
    for (const auto& [name, size] : symbols)
        EXPECT_TRUE(std::regex_search(run.output, std::regex("\n    " + std::regex_replace(name, std::regex(R"([()*\[\].+?^$|\\])"), R"(\$&)") +
                                                             R"( +)" + std::to_string(size) + "\n")))
            << name << " (" << size << " bytes) is not listed:\n" << run.output;
}

TEST(SizeTool, JsonHoldsEverySectionAndAddsUp) {
    const Finished run = runProgram({kSize, "--format", "json", kImage, kObject});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // The parser throws on anything before or after the document, so this also proves that
    // standard output holds JSON alone.
    const auto report = nlohmann::json::parse(run.output);
    ASSERT_EQ(report["files"].size(), 2u);
    const auto& image = report["files"][0];
    EXPECT_EQ(image["kind"], "image");
    EXPECT_EQ(image["slot"]["used"], 3292) << "as the README's size table";
    // With 3292 bytes used, 13092 must be free.
    EXPECT_EQ(image["slot"]["used"].get<std::uint64_t>() + image["slot"]["free"].get<std::uint64_t>(), 16384u);
    // Forty hexadecimal digits are a build ID of 20 bytes.
    EXPECT_EQ(image["build_id"].get<std::string>().size(), 40u);
    EXPECT_EQ(report["files"][1]["kind"], "object");
    EXPECT_FALSE(report["files"][1].contains("slot"));
    std::uint64_t total = 0;
    for (const auto& file : report["files"]) {
        std::uint64_t sections = 0;
        for (const auto& section : file["sections"]) {
            // The sums are checked from the inside out: objects plus the unnamed rest make a
            // section, sections make a file, files make the grand total. A byte counted twice or
            // dropped shows up at the level where it went wrong.
            std::uint64_t named = 0;
            for (const auto& object : section["objects"]) named += object["size"].get<std::uint64_t>();
            EXPECT_EQ(named + section["unnamed"].get<std::uint64_t>(), section["size"].get<std::uint64_t>())
                << section["name"];
            sections += section["size"].get<std::uint64_t>();
        }
        EXPECT_EQ(sections, file["totals"]["total"].get<std::uint64_t>()) << file["file"];
        total += sections;
    }
    EXPECT_EQ(report["totals"]["total"], total);
}

// Binary mode and stream buffer iterators keep each byte as it is, with no newline translation and
// no skipped blanks. A file that cannot be opened gives an empty vector.
std::vector<char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the value out because an offset in the file need not be aligned for T. The bytes are
// taken in the host's order, which must be the file's, and nothing checks the range: offset plus
// the size of T must lie within bytes.
template <typename T>
T at(const std::vector<char>& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// A second build of the image, made by editing the first one's tables: one function 8
// bytes larger (its section's literals 8 smaller), the zeroed data 4 bytes larger.
std::string grownImage(const TempFolder& folder) {
    auto bytes = bytesOf(kImage);
    // Offsets in the 32-bit ELF header: 32 holds the file position of the section header table, 48
    // the number of its entries, and 50, read next, the index of the section that holds the
    // section names. Each section header takes 40 bytes.
    const auto sections = at<std::uint32_t>(bytes, 32), count = std::uint32_t{at<std::uint16_t>(bytes, 48)};
    const auto names = sections + 40u * at<std::uint16_t>(bytes, 50);
    const auto nameTable = at<std::uint32_t>(bytes, names + 16);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t header = sections + 40u * i;
        // A section header starts with the offset of its name in the name table, and the name ends
        // at its zero byte.
        const std::string name(bytes.data() + nameTable + at<std::uint32_t>(bytes, header));
        if (name == ".bss") {
            // The size field is at 20 in a section header. Zeroed data takes no bytes in the file,
            // so a larger size needs nothing moved.
            const auto grown = at<std::uint32_t>(bytes, header + 20) + 4;
            std::memcpy(bytes.data() + header + 20, &grown, 4);
        }
        if (at<std::uint32_t>(bytes, header + 4) != 2) continue;  // SHT_SYMTAB
        const auto table = at<std::uint32_t>(bytes, header + 16), size = at<std::uint32_t>(bytes, header + 20);
        // A symbol table's header holds, at 24, the index of the section with its symbol names,
        // which is a different table from the section names above.
        const auto strings = sections + 40u * at<std::uint32_t>(bytes, header + 24);
        const auto stringTable = at<std::uint32_t>(bytes, strings + 16);
        // A 32-bit symbol entry is 16 bytes, with its name offset at 0 and its size at 8.
        for (std::uint32_t symbol = table; symbol < table + size; symbol += 16)
            if (std::string(bytes.data() + stringTable + at<std::uint32_t>(bytes, symbol)) == "Application_Handler") {
                // Only the symbol grows, not its section, so the diff must take the 8 bytes from
                // the part of .text that no symbol names.
                const auto grown = at<std::uint32_t>(bytes, symbol + 8) + 8;
                std::memcpy(bytes.data() + symbol + 8, &grown, 4);
            }
    }
    const auto path = folder.file("grown.elf");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // another process opens the file.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

TEST(SizeTool, DiffShowsTwoBuildsObjectByObjectGrowthFirst) {
    TempFolder folder;
    const std::string grown = grownImage(folder);
    const Finished run = runProgram({kSize, "--diff", kImage, grown});
    // Builds that differ are a normal result, so the exit code is still 0.
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto shown = lines(run.output);
    std::vector<std::string> changes;  // name and change, in the order shown
    // Picks the rows that end in "old -> new" and passes over headings. The second column may be
    // blank, and the name is matched lazily so that it can hold blanks, as "(literals, alignment,
    // reserved)" does, yet stops before the old size.
    const std::regex change(R"(^\s*([+-]\d+|0)\s+\S*\s+(.*?)\s+\d+ -> \d+$)");
    for (const std::string& line : shown) {
        std::smatch match;
        if (std::regex_match(line, match, change)) changes.push_back(match[2].str() + " " + match[1].str());
    }
    // The section .text is listed although its own change is 0, because +8 and -8 inside it cancel
    // out. Zeroed data takes RAM but no room in the slot, hence slot 0, RAM +4 and a total of +4.
    const std::vector<std::string> expected{
        ".bss +4", "(literals, alignment, reserved) +4",              // the section that grew, first
        ".text 0", "Application_Handler +8", "(literals, alignment, reserved) -8",  // one grew, one shrank
        "application slot 0", "RAM +4", "text + data + bss +4"};
    EXPECT_EQ(changes, expected) << run.output;

    const Finished json = runProgram({kSize, "-f", "json", "--diff", kImage, grown});
    ASSERT_EQ(json.exitCode, 0) << json.errors;
    const auto diff = nlohmann::json::parse(json.output);
    EXPECT_EQ(diff["ram"]["delta"], 4);
    // Index 1 is .text, since the JSON keeps the order of the text report, with .bss first.
    EXPECT_EQ(diff["sections"][1]["objects"][0]["name"], "Application_Handler");
    EXPECT_EQ(diff["sections"][1]["objects"][0]["delta"], 8);

    const Finished same = runProgram({kSize, "--diff", kImage, kImage});
    EXPECT_NE(same.output.find("no section and no object changed in size"), std::string::npos) << same.output;
}

// Aliases come and go between builds (another C library gives memmove no __aeabi names):
// an object is matched by its first name, so it shows as grown, not as gone and new.
TEST(SizeDiff, MatchesAnObjectByItsFirstNameWhateverItsAliases) {
    // The local name after means the second build here and hides the deadline function of the same
    // name.
    FileContents before, after;
    // The sizes fill their sections: 52 + 8 = 60 before, 252 after. Matching memmove across the
    // builds gives 252 - 52 = 200, while gone has no partner and keeps an empty after.
    before.sections = {{".text", 0x08006010, 60, true, false, false, {{"memmove=__aeabi_memmove", 0x08006010, 52}, {"gone", 0, 8}}}};
    after.sections = {{".text", 0x08006010, 252, true, false, false, {{"memmove", 0x08006010, 252}}}};
    const SizeDiff diff = diffFiles(before, after);
    ASSERT_EQ(diff.sections.size(), 1u);
    ASSERT_EQ(diff.sections[0].objects.size(), 2u);
    EXPECT_EQ(diff.sections[0].objects[0].name, "memmove");
    EXPECT_EQ(diff.sections[0].objects[0].delta(), 200);
    EXPECT_EQ(diff.sections[0].objects[1].name, "gone");
    EXPECT_FALSE(diff.sections[0].objects[1].after.has_value());
}

TEST(SizeTool, ReadsStandardInputForDash) {
    ChildProcess size({kSize, "-", kObject});
    const auto image = bytesOf(kImage);
    // The length is passed along because an ELF image contains zero bytes, at which a C string
    // would end.
    size.writeInput(std::string_view(image.data(), image.size()));
    // End of input is what tells a reader of a pipe that the file is complete; with the pipe left
    // open it could wait until the deadline.
    size.closeInput();
    ASSERT_EQ(size.waitForExit(after(std::chrono::seconds(20))), 0) << size.errors();
    EXPECT_NE(size.output().find("standard input (image):"), std::string::npos) << size.output();
    EXPECT_NE(size.output().find("application slot: 3292 of 16384 bytes"), std::string::npos);
}

// One bad command line and what must come of it. The name becomes part of the test's name, so it
// must be unique and made of letters and digits.
struct Fault {
    const char* name;
    // A function rather than a list, because some cases must first create a file, and the folder
    // for it exists only while the test runs.
    std::function<std::vector<std::string>(const TempFolder&)> arguments;
    int exitCode;
    const char* says;
};

class SizeFaults : public ::testing::TestWithParam<Fault> {};

// Each fault has its own exit code and a message that names the program and the cause.
TEST_P(SizeFaults, NameTheProgramAndTheTrueCause) {
    TempFolder folder;
    std::vector<std::string> argv{kSize};
    for (const std::string& argument : GetParam().arguments(folder)) argv.push_back(argument);
    const Finished run = runProgram(argv);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.errors;
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(run.errors.rfind("beamdraw-size: ", 0), 0u) << run.errors;
    EXPECT_NE(run.errors.find(GetParam().says), std::string::npos) << run.errors;
    // Whatever reads the output of a failed run must not receive part of a report.
    EXPECT_TRUE(run.output.empty()) << run.output;
}

// The cases fix the exit codes: 2 for a wrong command line, 3 for a file that is not there, 4 for
// one that is no ELF file or not for 32-bit ARM, and 5 for an image without symbols.
INSTANTIATE_TEST_SUITE_P(
    SizeTool, SizeFaults,
    ::testing::Values(
        Fault{"Stripped",
              [](const TempFolder& folder) {
                  // The stripped copy goes to a file of its own, since the other tests still need
                  // the symbols in kImage.
                  const std::string stripped = folder.file("stripped.elf").string();
                  runProgram({ARM_STRIP, "-o", stripped, kImage});
                  return std::vector<std::string>{stripped};
              },
              5, "stripped"},
        Fault{"HostProgram", [](const TempFolder&) { return std::vector<std::string>{"/bin/true"}; }, 4,
              "not for the device's 32-bit ARM"},
        Fault{"NoElf",
              [](const TempFolder& folder) { return std::vector<std::string>{folder.write("a.txt", "Print\n").string()}; },
              4, "is not an ELF file"},
        Fault{"Missing", [](const TempFolder& folder) { return std::vector<std::string>{folder.file("no.elf").string()}; },
              3, "No such file"},
        Fault{"UnknownOption", [](const TempFolder&) { return std::vector<std::string>{"--bogus"}; }, 2,
              "unexpected argument: --bogus"},
        Fault{"DiffOfOne", [](const TempFolder&) { return std::vector<std::string>{"--diff", kImage}; }, 2,
              "--diff needs 2 values"},
        Fault{"DiffOfThree", [](const TempFolder&) { return std::vector<std::string>{"--diff", kImage, kImage, kImage}; }, 2,
              "--diff takes 2 values (got 3)"},
        Fault{"UnknownFormat", [](const TempFolder&) { return std::vector<std::string>{"-f", "yaml", kImage}; }, 2,
              "'yaml' is no format"},
        Fault{"StandardInputTwice", [](const TempFolder&) { return std::vector<std::string>{"--diff", "-", "-"}; }, 2,
              "standard input can be read once"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace beamdraw::size
