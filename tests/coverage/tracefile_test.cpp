// lcov tracefiles: read back what is written, add counts up ("-" is no count), refuse what
// is no tracefile or another image's; on disk, merged into, through links, whole.
#include "emu/coverage/tracefile.h"
#include "emu/coverage/tracefile_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace beamdraw::coverage {
namespace {

Tracefile sample(std::uint64_t runs, std::optional<std::uint64_t> taken) {
    Tracefile t("image_ab12");
    FileCoverage& f = t.files()["/src/Application.cpp"];
    f.functions["Application_Handler"] = {10, runs};
    f.lines[10] = runs;
    f.lines[11] = 0;
    f.branches[{11, 0, 0}] = taken;
    // Both ways are empty or both are counted: a branch that was not reached has no count for
    // either direction.
    f.branches[{11, 0, 1}] = taken ? std::optional<std::uint64_t>(runs) : std::nullopt;
    return t;
}

TEST(Tracefile, WritesTheRecordsLcovReads) {
    EXPECT_EQ(sample(3, 2).format(),
              "TN:image_ab12\nSF:/src/Application.cpp\nFN:10,Application_Handler\nFNDA:3,Application_Handler\n"
              "FNF:1\nFNH:1\nBRDA:11,0,0,2\nBRDA:11,0,1,3\nBRF:2\nBRH:2\nDA:10,3\nDA:11,0\nLF:2\nLH:1\n"
              "end_of_record\n");
    // Ways without a count are written as "-"; they still count as found in BRF but not as hit in
    // BRH.
    EXPECT_NE(sample(0, std::nullopt).format().find("BRDA:11,0,0,-\nBRDA:11,0,1,-\nBRF:2\nBRH:0\n"), std::string::npos);
}

TEST(Tracefile, ReadsBackWhatItWrites) {
    const Tracefile written = sample(3, 2);
    const Tracefile read = Tracefile::parse(written.format(), "t.info");
    EXPECT_EQ(read.testName(), "image_ab12");
    // Comparing the formatted text covers the lines, functions and branches in one go.
    EXPECT_EQ(read.format(), written.format());
}

// The line and the function get 3 + 4 + 0 = 7. Way 1 of the branch is empty, then 4, then empty
// again, which makes 4: an empty value neither erases a count nor adds to it.
TEST(Tracefile, AddsCountsUp) {
    Tracefile total = sample(3, std::nullopt);
    total.merge(sample(4, 1));
    total.merge(sample(0, std::nullopt));
    const FileCoverage& f = total.files().at("/src/Application.cpp");
    EXPECT_EQ(f.lines.at(10), 7u);
    EXPECT_EQ(f.functions.at("Application_Handler").count, 7u);
    EXPECT_EQ(f.branches.at({11, 0, 0}), std::optional<std::uint64_t>(1)) << "'-' and 1 is 1";
    EXPECT_EQ(f.branches.at({11, 0, 1}), std::optional<std::uint64_t>(4));

    // This starts one below the largest 64-bit value; adding 5 would wrap round to 3, so the sum
    // has to stop at the top instead.
    Tracefile huge = sample(~std::uint64_t{0} - 1, 1);
    huge.merge(sample(5, 1));
    EXPECT_EQ(huge.files().at("/src/Application.cpp").lines.at(10), ~std::uint64_t{0}) << "stays at the top";
}

TEST(Tracefile, RefusesAnotherImagesCoverage) {
    Tracefile total = sample(1, 1);
    Tracefile other("image_cd34");
    // The source path is the same as in the sample, so the test name is what sets the two accounts
    // apart.
    other.files()["/src/Application.cpp"].lines[10] = 1;
    EXPECT_THROW(total.merge(other), TracefileError);
    Tracefile empty;
    empty.merge(other);
    EXPECT_EQ(empty.testName(), "image_cd34") << "an empty account takes the first image's name";
}

TEST(Tracefile, ReadsWhatLcovWritesToo) {
    // lcov -a: totals, a checksum behind a line count, several records, CR LF line ends.
    const Tracefile t = Tracefile::parse("TN:image_ab12\r\nSF:/a.cpp\r\nDA:1,2,deadbeef\r\nLF:1\r\nLH:1\r\n"
                                         "end_of_record\r\nTN:image_ab12\nSF:/b.cpp\nFNDA:1,f\nFN:3,f\nend_of_record\n",
                                         "lcov.info");
    EXPECT_EQ(t.files().at("/a.cpp").lines.at(1), 2u);
    // The FNDA: record comes before its FN: here, so a count without a function cannot be refused
    // at the moment it is read.
    EXPECT_EQ(t.files().at("/b.cpp").functions.at("f").line, 3u);
}

// The name becomes the end of the test's name, so it must be unique and hold just letters, digits
// and underscores. The message is a part of the expected text and may leave out the file and line.
struct BadCase {
    const char* name;
    const char* text;
    const char* message;
};

class BadTracefiles : public testing::TestWithParam<BadCase> {};

TEST_P(BadTracefiles, AreRefusedWithTheLineAndWhy) {
    try {
        Tracefile::parse(GetParam().text, "x.info");
        FAIL() << "accepted";
    } catch (const TracefileError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Most messages carry the line number, counted from 1. The tag with control bytes must come out
// with each such byte written as \xHH, so that printing the error cannot drive a terminal. A
// record without its end shows only when the text runs out.
INSTANTIATE_TEST_SUITE_P(
    Tracefile, BadTracefiles,
    testing::Values(BadCase{"prose", "hello world\n", "x.info:1: no TAG:VALUE line"},
                    BadCase{"unknown_tag", "SF:/a\nXY:1\nend_of_record\n", "x.info:2: unknown tag 'XY'"},
                    BadCase{"binary_tag_quoted_printable", "SF:/a\n\x1b[2J\x9b:1\nend_of_record\n",
                            "x.info:2: unknown tag '\\x1B[2J\\x9B'"},
                    BadCase{"line_outside_a_record", "DA:1,1\n", "x.info:1: DA: outside a file's record"},
                    BadCase{"record_not_ended", "SF:/a\nDA:1,1\n", "the last record has no end_of_record"},
                    BadCase{"nested_record", "SF:/a\nSF:/b\n", "x.info:2: SF: inside the record of another file"},
                    BadCase{"negative_count", "SF:/a\nDA:1,-1\nend_of_record\n", "x.info:2: '-1' is no count"},
                    BadCase{"line_zero", "SF:/a\nDA:0,1\nend_of_record\n", "line 0 is no line"},
                    BadCase{"short_branch", "SF:/a\nBRDA:1,0,1\nend_of_record\n", "BRDA: wants LINE,BLOCK,BRANCH,TAKEN"},
                    BadCase{"two_test_names", "TN:a\nTN:b\n", "x.info:2: a second test name 'b' beside 'a'"},
                    BadCase{"count_without_function", "SF:/a\nFNDA:1,f\nend_of_record\n", "has no FN: line"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// Gives each test an empty folder of its own, named by process and test, so that test processes
// running side by side do not meet in it.
class TracefileOnDisk : public testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("beamdraw-tracefile-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process ID can come round again, so remains of an earlier run that was cut short are
        // cleared first.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Follows links, and gives an empty string for a file that cannot be opened.
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path folder;
};

TEST_F(TracefileOnDisk, MergesIntoWhatIsThere) {
    const auto file = folder / "run.info";
    addToTracefile(file, sample(3, 2));
    addToTracefile(file, sample(4, 1));
    EXPECT_EQ(Tracefile::parse(read(file), "run.info").files().at("/src/Application.cpp").lines.at(10), 7u);
    EXPECT_EQ(entries(), std::vector<std::string>{"run.info"}) << "nothing left beside it";
}

TEST_F(TracefileOnDisk, WritesTheTargetOfALinkAndKeepsTheLink) {
    std::filesystem::create_directories(folder / "real");
    const auto target = folder / "real" / "run.info";
    addToTracefile(target, sample(1, 1));
    // The link's target is relative, so it must be resolved from the link's own folder, not from
    // the working directory. Putting a new file in place of the link's path would turn the link
    // into a regular file and leave the target at 1 instead of 1 + 2 = 3.
    std::filesystem::create_symlink("real/run.info", folder / "link.info");
    addToTracefile(folder / "link.info", sample(2, 1));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.info"));
    EXPECT_EQ(Tracefile::parse(read(target), "run.info").files().at("/src/Application.cpp").lines.at(10), 3u);

    // The target does not exist yet, though its folder does: the path has to be resolved without
    // the file being there.
    std::filesystem::create_symlink("real/new.info", folder / "dangling.info");
    addToTracefile(folder / "dangling.info", sample(5, 1));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "real" / "new.info")) << "the link's target is made";
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "dangling.info"));
}

TEST_F(TracefileOnDisk, KeepsItsPermissions) {
    const auto file = folder / "run.info";
    addToTracefile(file, sample(1, 1));
    // Read and write for the owner and read for the group (0640) differ from the 0600 or 0644 a
    // new file commonly gets, so a rewrite that does not carry the mode over shows up.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    addToTracefile(file, sample(1, 1));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
}

TEST_F(TracefileOnDisk, RefusesWhatItMustNotReplace) {
    const auto fifo = folder / "fifo.info";
    // Opening a FIFO to read normally blocks until a writer comes, so the kind of file has to be
    // found out before it is opened, or this test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto prose = folder / "notes.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is examined.
    std::ofstream(prose) << "my notes\n";
    const auto other = folder / "other.info";
    addToTracefile(other, Tracefile::parse("TN:image_cd34\nSF:/a\nDA:1,1\nend_of_record\n", "x"));
    // A link to itself, which no amount of following resolves.
    std::filesystem::create_symlink("loop.info", folder / "loop.info");

    const struct {
        std::filesystem::path file;
        const char* message;
    } cases[] = {
        {fifo, "it is a FIFO (named pipe), not a regular file"},
        {folder, "not a regular file"},
        {prose, "it holds no lcov tracefile"},
        {other, "they are of different images: name another file"},
        {folder / "missing" / "run.info", "does not exist: create it or write elsewhere"},
        {folder / "loop.info", "its symbolic links go round in a loop"},
    };
    for (const auto& c : cases) {
        // Each target goes through the check alone and then through the write itself; both must
        // refuse it with the same words.
        for (const bool before : {true, false}) {
            try {
                if (before)
                    checkTracefileTarget(c.file, "image_ab12");
                else
                    addToTracefile(c.file, sample(1, 1));
                // Unlike FAIL(), this does not leave the test, so the remaining cases are still
                // tried.
                ADD_FAILURE() << c.file << " accepted";
            } catch (const TracefileStoreError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
    }
    // Two refusals later the user's text is unchanged.
    EXPECT_EQ(read(prose), "my notes\n");
    // These pass by not throwing: a new name in an existing folder, and a file that already holds
    // the same image's coverage.
    checkTracefileTarget(folder / "new.info", "image_ab12");
    checkTracefileTarget(other, "image_cd34");
}

// Each add reads the file, merges and writes it back. If two writers both read 7, both would write
// 8 and one count would be lost, so 8 threads of 5 adds reach 40 just when the adds take turns.
TEST_F(TracefileOnDisk, WritersAtOnceAllAddTheirCounts) {
    const auto file = folder / "run.info";
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&] {
            for (int j = 0; j < 5; ++j) addToTracefile(file, sample(1, 1));
        });
    // All threads must be joined before the file is read, and destroying one still joinable would
    // end the program.
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(Tracefile::parse(read(file), "run.info").files().at("/src/Application.cpp").lines.at(10), 40u);
    EXPECT_EQ(entries(), std::vector<std::string>{"run.info"});
}

}  // namespace
}  // namespace beamdraw::coverage
