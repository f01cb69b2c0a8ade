// Lines, branch directions and functions of the fixture image after known runs, against
// what its source shows (the lines are found by their "@@ NAME" marks in the source).
#include "emu/coverage/image_coverage.h"

#include "emu/machine/machine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace beamdraw::coverage {
namespace {

// The folder comes from a macro that the build has to define; the name is joined to it as it
// stands.
std::filesystem::path fixture(const char* name) { return std::filesystem::path(BEAMDRAW_COVERAGE_FIXTURES) / name; }

// NAME -> line number, from the fixture's source.
std::map<std::string, std::uint32_t> markedLines() {
    // A source that cannot be opened raises no error here: the loop ends at once, the map stays
    // empty, and lines.at() then throws std::out_of_range in the tests that use a mark.
    std::ifstream in(BEAMDRAW_COVERAGE_FIXTURE_SOURCE);
    std::map<std::string, std::uint32_t> lines;
    std::string text;
    // Numbers start at 1, as source lines do in a line table. The name is all that follows "@@ "
    // up to the line's end, trailing blanks included, so nothing else may stand behind a mark; a
    // name marked twice keeps its last line.
    for (std::uint32_t number = 1; std::getline(in, text); ++number)
        if (const auto mark = text.find("@@ "); mark != std::string::npos) lines[text.substr(mark + 3)] = number;
    return lines;
}

// Answers each service call with 0 and leaves guest memory alone, so the counts depend on the
// fixture's own code.
class QuietHost : public emu::HostServices {
public:
    std::uint32_t call(const emu::ServiceCall&, emu::GuestMemory&) override { return 0; }
};

// googletest builds a new fixture object for each test, so counts add up over the run() calls of
// one test and start from nothing in the next.
class FixtureCoverage : public testing::Test {
protected:
    // Runs each (function, argument) on one machine.
    void run(std::initializer_list<std::pair<const char*, std::uint32_t>> calls) {
        // Declared before the machine and so destroyed after it: the machine is given a bare
        // pointer to the recording, which must outlive it.
        auto recording = coverage.record();
        emu::MachineOptions options;
        options.blocks = recording.get();
        emu::Machine machine(image, host, options);
        for (const auto& [function, argument] : calls) machine.call(machine.symbolAddress(function), {argument});
        // Drops the cached tracefile, so that the next file() takes in this run too.
        traced.reset();
    }
    // The coverage told once after the last run.
    const FileCoverage& file() {
        // The reference returned points into traced, so it must not be kept across a run() or a
        // traced.reset().
        if (!traced) {
            traced = coverage.tracefile();
            EXPECT_EQ(traced->files().size(), 1u);
        }
        return traced->files().begin()->second;
    }
    // A mark without an instruction fails the expectation but yields 0, so the rest of the test
    // still runs; a mark missing from the source throws instead.
    std::uint64_t line(const char* mark) {
        const auto found = file().lines.find(lines.at(mark));
        EXPECT_NE(found, file().lines.end()) << mark << " holds an instruction";
        return found == file().lines.end() ? 0 : found->second;
    }
    using Branch = std::optional<std::uint64_t>;
    // Gives (taken, fell through), stored under ways 0 and 1 of the line's block. An empty value
    // means the branch was not reached, which differs from 0, reached but not gone that way.
    std::pair<Branch, Branch> branch(const char* mark, std::uint32_t block = 0) {
        const std::uint32_t at = lines.at(mark);
        const auto& branches = file().branches;
        EXPECT_TRUE(branches.count({at, block, 0}) && branches.count({at, block, 1})) << mark << " is a branch";
        const auto get = [&](std::uint32_t way) { return branches.count({at, block, way}) ? branches.at({at, block, way}) : Branch{}; };
        return {get(0), get(1)};
    }

    // Members are initialised in the order declared, so the image must stay ahead of the coverage
    // built from it.
    emu::ElfImage image = emu::ElfImage::load(fixture("coverage_fixture.elf"));
    QuietHost host;
    ImageCoverage coverage{image};
    std::map<std::string, std::uint32_t> lines = markedLines();
    std::optional<Tracefile> traced;
};

TEST_F(FixtureCoverage, CountsLinesAndBothDirectionsOfEachBranch) {
    run({{"choose", 5}, {"choose", 0}, {"choose", 0}});
    EXPECT_EQ(line("choose_compare"), 3u);
    EXPECT_EQ(line("choose_nonzero"), 1u);
    EXPECT_EQ(line("choose_zero"), 2u);
    EXPECT_EQ(branch("choose_branch"), std::pair(Branch(2), Branch(1))) << "beq taken twice (0), fell through once";
    // line() fails for a line that is absent, so this also shows that code which did not run is
    // listed with a count of 0.
    EXPECT_EQ(line("never_compare"), 0u);
    EXPECT_EQ(branch("never_branch"), std::pair(Branch{}, Branch{})) << "a branch that never ran is '-'";
    EXPECT_EQ(file().functions.at("choose").count, 3u);
    EXPECT_EQ(file().functions.at("choose").line, lines.at("choose_compare"));
    EXPECT_EQ(file().functions.at("never_called").count, 0u);
}

// With 3 as argument the cbz sees 3, 2, 1 and 0: four tests, three falling through into the body
// and the last one taken.
TEST_F(FixtureCoverage, CountsALoopAndItsCompareAndBranch) {
    run({{"count_down", 3}});
    EXPECT_EQ(line("count_start"), 1u);
    EXPECT_EQ(line("count_test"), 4u);
    EXPECT_EQ(line("count_body"), 3u);
    EXPECT_EQ(line("count_done"), 1u);
    EXPECT_EQ(branch("count_test"), std::pair(Branch(1), Branch(3))) << "cbz taken at the end only";
}

// The call with 7 returns early; those with 0 and 3 go on to call choose, hence 2 at the call and
// one pass each way in choose's branch.
TEST_F(FixtureCoverage, TellsAConditionalReturnAndFollowsACall) {
    run({{"early_return", 7}, {"early_return", 0}, {"early_return", 3}});
    EXPECT_EQ(line("early_compare"), 3u);
    EXPECT_EQ(branch("early_return"), std::pair(Branch(1), Branch(2))) << "bxeq lr under IT: returned once";
    EXPECT_EQ(line("early_call"), 2u);
    EXPECT_EQ(line("early_after_call"), 2u) << "the call returned behind itself";
    EXPECT_EQ(branch("choose_branch"), std::pair(Branch(1), Branch(1))) << "choose(0) and choose(3) from the call";
}

TEST_F(FixtureCoverage, KeepsLiteralPoolsOutOfTheCode) {
    run({{"load_constant", 0}});
    EXPECT_EQ(line("constant_load"), 1u);
    // The line must be absent altogether; a count of 0 would report the pool as code that did not
    // run.
    EXPECT_EQ(file().lines.count(lines.at("constant_pool")), 0u) << "the pool is no line of code";
    for (const auto& [key, taken] : file().branches)
        EXPECT_NE(std::get<0>(key), lines.at("constant_load")) << "the pool's 0xd0fe words are no branches";
}

TEST_F(FixtureCoverage, ListsEveryBranchOfTheImageOnce) {
    // No function is called, so the branches listed come from the image itself and not from what
    // ran.
    run({});
    std::map<std::uint32_t, unsigned> waysPerLine;
    for (const auto& [key, taken] : file().branches) ++waysPerLine[std::get<0>(key)];
    const std::map<std::uint32_t, unsigned> expected{{lines.at("choose_branch"), 2}, {lines.at("count_test"), 2},
                                                     {lines.at("early_return"), 2}, {lines.at("never_branch"), 2}};
    EXPECT_EQ(waysPerLine, expected) << "b 1b, bl and bx lr are no two-way branches";
}

TEST_F(FixtureCoverage, AddsUpMachinesAndPassesReportedAtOnce) {
    run({{"choose", 0}});
    run({{"choose", 0}});
    EXPECT_EQ(line("choose_zero"), 2u) << "two machines, one account";

    // A loop fast-forwarded: its blocks reported once each with the passes accounted.
    const emu::Symbol countDown = *image.symbol("count_down");
    // The symbol of a Thumb function has bit 0 set, while blocks are reported at their even
    // address.
    const std::uint32_t start = countDown.value & ~1u;
    {
        auto recording = coverage.record();
        // A report holds an address, a size and passes but no direction, so the order of these
        // calls matters: the block told next shows which way the cbz went. The test line gets 1 +
        // 40 + 1 = 42, the body 1 + 40 = 41, and the branch 41 falls through and 1 taken.
        recording->onBlock(start, 4, 1);        // movs; cbz (falls through)
        recording->onBlock(start + 4, 6, 1);    // subs; adds; b
        recording->onBlock(start + 2, 2, 40);   // cbz, 40 passes back from the b
        recording->onBlock(start + 4, 6, 40);   // fell through each time
        recording->onBlock(start + 2, 2, 1);    // cbz once more: taken
        recording->onBlock(start + 10, 4, 1);   // mov; bx lr
    }
    // Needed by hand, since run() is not used here and the check of choose_zero has already cached
    // a tracefile.
    traced.reset();
    EXPECT_EQ(line("count_test"), 42u);
    EXPECT_EQ(line("count_body"), 41u);
    EXPECT_EQ(branch("count_test"), std::pair(Branch(1), Branch(41)));
}

TEST(ImageCoverage, RefusesAnImageWithoutLines) {
    const auto image = emu::ElfImage::load(fixture("without_lines.elf"));
    // Caught by hand rather than with EXPECT_THROW, because the message has to tell the user how
    // to build the image.
    try {
        ImageCoverage coverage(image);
        FAIL() << "accepted an image without a line table";
    } catch (const SourcesError& e) {
        EXPECT_NE(std::string(e.what()).find("no DWARF line table: build the image with -g"), std::string::npos)
            << e.what();
    }
}

TEST(ImageCoverage, NamesTheImageByItsBuildId) {
    const auto image = emu::ElfImage::load(fixture("coverage_fixture.elf"));
    // Without this, an empty build ID would pass the comparison below as plain "image_".
    ASSERT_FALSE(image.buildId().empty());
    EXPECT_EQ(testNameOf(image), "image_" + image.buildId());
}

}  // namespace
}  // namespace beamdraw::coverage
