// The one writer of output files: what it writes where, and what it refuses, with the
// file system looked at afterwards (a link must still be a link, a device a device, a
// protected file unchanged, and no temporary file left anywhere).
#include "common/output_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>

namespace beamdraw {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder of its own, so what entries() lists afterwards is exactly what the test
// and the writer left there. The destructor clears it when the test's scope ends, also after a
// failed ASSERT.
class Scratch {
public:
    Scratch() {
        // mkdtemp fills in the six X in place, so the pattern has to be a writable string that
        // ends with them.
        std::string pattern = (fs::temp_directory_path() / "beamdraw-output-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        // Made in every scratch folder, which is why each list of expected entries contains
        // "elsewhere" even where a case never uses it.
        fs::create_directory(path_ / "elsewhere");
    }
    // remove_all deletes links themselves and does not follow them, so a link to /dev/null or into
    // /proc costs nothing outside the folder.
    ~Scratch() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    fs::path write(const std::string& name, const std::string& text) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // bytes are in the file before its path is handed back. An existing file of that name is
        // truncated.
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }
    // Every entry below the scratch folder, links as links.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // The iterator does not descend through links to folders by default, so a link to
        // "elsewhere" gives one entry and not a second copy of that folder's contents.
        for (const auto& entry : fs::recursive_directory_iterator(path_))
            names.push_back(entry.path().lexically_relative(path_).string());
        // Directory order is unspecified. Sorting makes the result comparable with ==, so the
        // expected lists must be written in sorted order too.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a missing output fails the comparison
// with the expected bytes and needs no check of its own.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// symlink_status looks at the name itself; status would follow the link and report what it leads
// to.
bool isLink(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

struct TargetCase {
    // Becomes part of the generated test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    // Makes the situation; gives the target to write and the protected files.
    std::function<fs::path(const Scratch&, ProtectedFiles&)> make;
    const char* refusal;         // part of the message; nullptr: written
    const char* writtenAt;       // where the bytes must land (below the scratch folder)
    // Includes "elsewhere" and anything make() created, in sorted order. An entry whose file name
    // begins with "link" is also checked to be a link still.
    std::vector<std::string> entriesAfter;  // the scratch folder's entries afterwards
};

class OutputTarget : public ::testing::TestWithParam<TargetCase> {};

// make() builds the situation and fills the guard before the writer runs; afterwards the folder is
// examined the same way whether the write succeeded or threw. A refused case therefore also proves
// that no temporary file stayed behind.
TEST_P(OutputTarget, IsWrittenWhereMeantOrRefusedWithNothingChanged) {
    const TargetCase& c = GetParam();
    Scratch scratch;
    ProtectedFiles guard;
    const fs::path target = c.make(scratch, guard);
    try {
        writeOutputFile(target, "new bytes", &guard);
        // Reached only when nothing was thrown, so a case that names a refusal fails here.
        EXPECT_EQ(c.refusal, nullptr) << "written, though it should be refused";
    } catch (const OutputError& error) {
        // Must be an ASSERT: it leaves the test before find() would be given a null pointer.
        ASSERT_NE(c.refusal, nullptr) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
    // Read at the place named by the case and not through the target, so bytes that landed on the
    // link's own name instead of behind it are noticed.
    if (c.writtenAt) {
        EXPECT_EQ(contents(scratch / c.writtenAt), "new bytes");
    }
    // A copy, because the parameter is const and the device entry may have to be taken out.
    std::vector<std::string> expected = c.entriesAfter;
    // device() makes this node only when it runs as root and mknod succeeds. Otherwise the table's
    // entry for it is dropped; for cases that never list it the erase does nothing.
    if (fs::symlink_status(scratch / "elsewhere/null").type() == fs::file_type::not_found)  // not root: /dev/null
        std::erase(expected, "elsewhere/null");
    else
        EXPECT_TRUE(fs::is_character_file(fs::symlink_status(scratch / "elsewhere/null"))) << "still a device";
    EXPECT_EQ(scratch.entries(), expected) << "links, files and nothing left behind";
    for (const std::string& entry : c.entriesAfter) {
        // rfind with position 0 tests for a prefix. Only the last path component counts, so
        // "elsewhere/link-inner.png" is checked as well.
        if (fs::path(entry).filename().string().rfind("link", 0) == 0) {
            EXPECT_TRUE(isLink(scratch / entry)) << entry << " is no longer a link";
        }
    }
}

// A character device to write at: as root a node of its own in the scratch folder (a
// writer at fault would replace the machine's /dev/null), else /dev/null, which a user
// cannot replace.
fs::path device(const Scratch& s) {
    if (::geteuid() != 0) return "/dev/null";
    const fs::path node = s / "elsewhere/null";
    // mknod can be denied even to user 0, for example in a container without that capability; the
    // case then falls back to the system's device.
    if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) return "/dev/null";
    return node;
}

// The target is stored as given. A relative one is resolved from the folder the link lies in, not
// from the working directory, so "elsewhere/real.png" fits a link directly in the scratch folder.
fs::path link(const Scratch& s, const std::string& name, const fs::path& to) {
    fs::create_symlink(to, s / name);
    return s / name;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, OutputTarget,
    ::testing::Values(
        TargetCase{"NewFile", [](const Scratch& s, ProtectedFiles&) { return s / "out.png"; }, nullptr, "out.png",
                   {"elsewhere", "out.png"}},
        TargetCase{"EarlierFile",
                   [](const Scratch& s, ProtectedFiles&) { return s.write("out.png", "old bytes, longer"); }, nullptr,
                   "out.png", {"elsewhere", "out.png"}},
        // The link stays; the file it leads to is replaced in its own folder.
        TargetCase{"LinkToAFile",
                   [](const Scratch& s, ProtectedFiles&) {
                       s.write("elsewhere/real.png", "old");
                       return link(s, "link.png", "elsewhere/real.png");
                   },
                   nullptr, "elsewhere/real.png", {"elsewhere", "elsewhere/real.png", "link.png"}},
        TargetCase{"ChainOfLinks",
                   [](const Scratch& s, ProtectedFiles&) {
                       s.write("elsewhere/real.png", "old");
                       // This inner link lies in "elsewhere", so its bare "real.png" means the
                       // file beside it, while the outer link is absolute. Resolving the inner one
                       // against the outer link's folder would look for a real.png that is not
                       // there.
                       link(s, "elsewhere/link-inner.png", "real.png");
                       return link(s, "link.png", s / "elsewhere/link-inner.png");
                   },
                   nullptr, "elsewhere/real.png",
                   {"elsewhere", "elsewhere/link-inner.png", "elsewhere/real.png", "link.png"}},
        TargetCase{"DanglingLink",
                   [](const Scratch& s, ProtectedFiles&) { return link(s, "link.png", "elsewhere/none.png"); },
                   "a link to elsewhere/none.png, which does not exist", nullptr, {"elsewhere", "link.png"}},
        TargetCase{"LinkToADevice",
                   [](const Scratch& s, ProtectedFiles&) { return link(s, "link.png", device(s)); },
                   "a link to a character device, not to a regular file", nullptr,
                   {"elsewhere", "elsewhere/null", "link.png"}},
        // /dev/stdout is such a link: as root, renaming onto it replaced it for everyone.
        TargetCase{"LinkToAnOpenDescriptor",
                   [](const Scratch& s, ProtectedFiles&) {
                       // Static, so the pipe is still open when the writer follows the link after
                       // this function has returned, and a repeated run reuses it instead of
                       // opening another.
                       static int pipeEnds[2] = {-1, -1};  // standard output on a pipe, as under a shell's |
                       if (pipeEnds[0] < 0 && ::pipe(pipeEnds) != 0) return fs::path();
                       return link(s, "link.png", "/proc/self/fd/" + std::to_string(pipeEnds[1]));
                   },
                   "a link to a FIFO (named pipe), not to a regular file", nullptr, {"elsewhere", "link.png"}},
        TargetCase{"LinkToAFifo",
                   [](const Scratch& s, ProtectedFiles&) {
                       ::mkfifo((s / "elsewhere/pipe").c_str(), 0600);
                       return link(s, "link.png", "elsewhere/pipe");
                   },
                   "a link to a FIFO (named pipe)", nullptr, {"elsewhere", "elsewhere/pipe", "link.png"}},
        TargetCase{"LinkToAFolder", [](const Scratch& s, ProtectedFiles&) { return link(s, "link.png", "elsewhere"); },
                   "a link to a folder", nullptr, {"elsewhere", "link.png"}},
        TargetCase{"LinkLoop",
                   [](const Scratch& s, ProtectedFiles&) {
                       // The first link points to a name that does not exist yet, which symlinks
                       // allow; the second closes the loop.
                       link(s, "link-b.png", s / "link-a.png");
                       return link(s, "link-a.png", s / "link-b.png");
                   },
                   "loop", nullptr, {"elsewhere", "link-a.png", "link-b.png"}},
        TargetCase{"Device", [](const Scratch& s, ProtectedFiles&) { return device(s); },
                   "a character device, not a regular file", nullptr, {"elsewhere", "elsewhere/null"}},
        TargetCase{"Fifo",
                   [](const Scratch& s, ProtectedFiles&) {
                       ::mkfifo((s / "pipe").c_str(), 0600);
                       return s / "pipe";
                   },
                   "a FIFO (named pipe), not a regular file", nullptr, {"elsewhere", "pipe"}},
        TargetCase{"Folder", [](const Scratch& s, ProtectedFiles&) { return s / "elsewhere"; }, "it is a folder",
                   nullptr, {"elsewhere"}},
        TargetCase{"MissingFolder", [](const Scratch& s, ProtectedFiles&) { return s / "none/out.png"; },
                   "does not exist: create it", nullptr, {"elsewhere"}},
        TargetCase{"AnInput",
                   [](const Scratch& s, ProtectedFiles& guard) {
                       // The label given with the path is what the refusal repeats: "it is the
                       // script".
                       guard.add(s.write("cmds.txt", "ClearLCD\n"), "the script");
                       return s / "cmds.txt";
                   },
                   "it is the script", nullptr, {"cmds.txt", "elsewhere"}},
        TargetCase{"AnInputThroughALink",
                   [](const Scratch& s, ProtectedFiles& guard) {
                       guard.add(s.write("elsewhere/cmds.txt", "ClearLCD\n"), "the script");
                       return link(s, "link.txt", "elsewhere/cmds.txt");
                   },
                   "it is the script", nullptr, {"elsewhere", "elsewhere/cmds.txt", "link.txt"}},
        TargetCase{"AnInputByAnotherName",
                   [](const Scratch& s, ProtectedFiles& guard) {
                       guard.add(s.write("cmds.txt", "ClearLCD\n"), "the script");
                       // A hard link is a second name for the same file, with no link to follow,
                       // so comparing path texts would not find the match. The ".." in the
                       // returned path adds another spelling.
                       fs::create_hard_link(s / "cmds.txt", s / "elsewhere/hard.txt");
                       return s / "elsewhere/../elsewhere/hard.txt";
                   },
                   "it is the script", nullptr, {"cmds.txt", "elsewhere", "elsewhere/hard.txt"}},
        TargetCase{"AnotherOutputNotYetWritten",
                   [](const Scratch& s, ProtectedFiles& guard) {
                       // Nothing exists at this path yet, so there is no file to compare by
                       // identity; "elsewhere/../t.jsonl" has to be recognised as the same place
                       // by its path.
                       guard.add(s / "t.jsonl", "the --trace file");
                       return s / "elsewhere/../t.jsonl";
                   },
                   "it is the --trace file", nullptr, {"elsewhere"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The file replaced keeps its permissions; a new one gets what the umask allows.
TEST(OutputFile, KeepsTheModeOfTheFileItReplaces) {
    Scratch scratch;
    const fs::path target = scratch.write("out.png", "old");
    ::chmod(target.c_str(), 0640);
    writeOutputFile(target, "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // The umask belongs to the whole process, so it is put back before the next ASSERT can leave
    // the test. With 027 a new file's usual 0666 becomes 0640.
    const mode_t mask = ::umask(027);
    writeOutputFile(scratch / "fresh.png", "new");
    ::umask(mask);
    ASSERT_EQ(::stat((scratch / "fresh.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A target that becomes a link while the file is written (someone else's doing) is not
// replaced: the rename would land on the link.
TEST(OutputFile, RefusesATargetThatChangedWhileItWasWritten) {
    Scratch scratch;
    const fs::path target = scratch.write("out.png", "old");
    scratch.write("elsewhere/victim", "victim");
    // The target is still a regular file here, so opening succeeds; only a second look during
    // commit() can notice the swap made below.
    OutputFile file(target);
    file.write("new");
    // The name must be free first, since create_symlink fails on an existing one.
    fs::remove(target);
    fs::create_symlink(scratch / "elsewhere/victim", target);
    try {
        file.commit();
        FAIL() << "committed onto a link made meanwhile";
    } catch (const OutputError& error) {
        EXPECT_NE(std::string(error.what()).find("changed while the file was written"), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(isLink(target));
    // The link surviving is not enough: this shows that the bytes did not go through it either.
    EXPECT_EQ(contents(scratch / "elsewhere/victim"), "victim");
}

TEST(OutputFile, NeverCommittedLeavesNothing) {
    Scratch scratch;
    {
        // The inner block ends the writer's life without a commit, so its destructor has run
        // before the folder is listed. Neither the target nor a temporary file may remain.
        OutputFile file(scratch / "t.jsonl");
        file.stream() << "a line\n";
    }
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"elsewhere"});
}

// A full disk, in a child under a file-size limit: the write fails, the earlier file stays
// as it was, no temporary file is left, and the message says what to do.
TEST(OutputFile, AFullDiskLeavesTheEarlierFileAndSaysWhy) {
    Scratch scratch;
    const fs::path target = scratch.write("out.png", "earlier picture");
    int messages[2];
    ASSERT_EQ(::pipe(messages), 0);
    // The size limit and the ignored signal are process-wide, so they are set in a child and the
    // test program keeps its own. The child reports its message through the pipe.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Beyond this many bytes a write fails. SIGXFSZ is ignored above because by default it
        // would kill the child before it could report the error.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Sent if nothing is thrown, so the parent's checks fail with a readable text.
        std::string said = "no error";
        try {
            OutputFile file(target);
            // 1000 lines of 37 bytes make 37,000, well past the 4096 allowed. The error may
            // surface while streaming or in commit(), and both lie inside the try.
            for (int line = 0; line < 1000; ++line) file.stream() << "a line of the trace, again and again\n";
            file.commit();
        } catch (const OutputError& error) {
            said = error.what();
        }
        // The file-size limit does not apply to pipes. _exit then skips the destructors: the
        // child's copy of scratch would otherwise delete the folder the parent is about to
        // examine.
        [[maybe_unused]] const ssize_t wrote = ::write(messages[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(messages[1]);
    std::string said;
    char buffer[512];
    // Reads until end of file, which comes only when every write end is closed; that is why the
    // parent closed its own first.
    for (ssize_t got; (got = ::read(messages[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
    ::close(messages[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_NE(said.find("ulimit -f"), std::string::npos) << said;
    EXPECT_NE(said.find("the earlier file is left as it was"), std::string::npos) << said;
    EXPECT_EQ(contents(target), "earlier picture");
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"elsewhere", "out.png"}));
}

}  // namespace
}  // namespace beamdraw
