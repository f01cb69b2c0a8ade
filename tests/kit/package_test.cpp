// The Debian package as a user installs it, unpacked with dpkg -x into a scratch folder:
// its simulator draws from its own image and scripts, its tools find their data beside
// themselves (never in the build tree), each answers --version and has a manual page, and
// its dependencies are the libraries its programs link.
#include "child_process.h"
#include "sim_rig.h"

#include "emu/loader/elf_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>

namespace beamdraw::sim::test {
namespace {

namespace fs = std::filesystem;

// Unpacks the built package afresh for each test that looks at its files, runs the programs found
// there and compares their output, exit codes and manual pages with what is expected. The tests
// share only this path and the helpers, so one may delete files from its own unpacked tree without
// disturbing another. Help is checked in two steps: expectKitWords() judges its wording, then
// expectHelpInPage() looks up its lines in the page, which unzipped() and plainText() have reduced
// to running text. The dependency test reads the package's control data and unpacks nothing.
const fs::path kPackage = BEAMDRAW_PACKAGE;

// Returns an empty string when the file cannot be opened, so a missing page shows up in the
// callers as text not found. gzread gives 0 at the end and a negative count on an error; both end
// the loop, and what was read until then is kept.
std::string unzipped(const fs::path& path) {
    std::string text;
    if (gzFile file = gzopen(path.c_str(), "rb")) {
        char buffer[4096];
        int count = 0;
        while ((count = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
        gzclose(file);
    }
    return text;
}

std::string upper(std::string text) {
    // The cast to unsigned char matters: toupper is undefined for a negative value other than EOF,
    // which a plain char above 127 can be.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The package's files below root (root/usr/bin, root/usr/share/beamdraw, ...).
fs::path unpack(const TempFolder& folder) {
    const fs::path root = folder.file("root");
    const Finished run = runProgram({DPKG, "-x", kPackage.string(), root.string()});
    // Throws because gtest's ASSERT macros work only in functions returning void; the exception
    // fails the calling test before it looks for files that were not unpacked.
    if (run.exitCode != 0) throw std::runtime_error("dpkg -x " + kPackage.string() + " failed: " + run.errors);
    return root / "usr";
}

TEST(Package, ItsSimulatorDrawsTheDemoAndTheReferenceScene) {
    TempFolder folder;
    const fs::path usr = unpack(folder);
    const fs::path sim = usr / "bin/beamdraw-sim", data = usr / "share/beamdraw";

    const Finished demo = runProgram({sim.string(), (data / "Beamdraw.elf").string(), (data / "demo.txt").string(),
                                      "--png", folder.file("demo.png").string()});
    ASSERT_EQ(demo.exitCode, 0) << demo.errors;
    std::smatch counts;
    // The three captures are the counts sent, received and drawn. They point into demo.output,
    // which therefore has to outlive them unchanged.
    ASSERT_TRUE(std::regex_search(demo.output, counts, std::regex(R"(commands: (\d+) sent, (\d+) received \(NULs taken\), (\d+) drawn)")))
        << demo.output;
    EXPECT_GT(std::stoi(counts[1]), 100);
    // Both comparisons are made on the digits as text. Equal counts mean that no command was lost
    // between sending and receiving, or between receiving and drawing.
    EXPECT_EQ(counts[1], counts[2]);
    EXPECT_EQ(counts[1], counts[3]);
    EXPECT_NE(demo.output.find("0 lost to overrun, 0 garbled"), std::string::npos) << demo.output;
    EXPECT_EQ(readPng(folder.file("demo.png")).width, 128u);

    const Finished scene = runProgram({sim.string(), (data / "Beamdraw.elf").string(),
                                       (fs::path(SIM_TEST_DATA) / "scene.txt").string(), "--png",
                                       folder.file("scene.png").string()});
    ASSERT_EQ(scene.exitCode, 0) << scene.errors;
    const Picture reference = readPng(fs::path(SIM_TEST_DATA) / "scene.png");
    ASSERT_EQ(reference.width, 128u);
    EXPECT_EQ(readPng(folder.file("scene.png")).rgb, reference.rgb) << "the unpacked kit draws the reference scene";
}

TEST(Package, ItsToolsFindTheirDataBesideThemselvesAndNameWhatIsMissing) {
    TempFolder folder;
    const fs::path usr = unpack(folder);
    const fs::path data = usr / "share/beamdraw";
    const std::string script = folder.write("cmds.txt", "Print(1,1,x)\n").string();

    // Run without arguments, so the program has to find its image by itself.
    const Finished size = runProgram({(usr / "bin/beamdraw-size").string()});
    EXPECT_EQ(size.exitCode, 0) << "beamdraw-size's default image is the installed one: " << size.errors;
    const Finished sim = runProgram({(usr / "bin/beamdraw-sim").string(), script});
    EXPECT_EQ(sim.exitCode, 0) << "beamdraw-sim SCRIPT runs the installed image: " << sim.errors;
    EXPECT_NE(sim.output.find("image: " + (data / "Beamdraw.elf").string() + ", build ID"), std::string::npos)
        << sim.output;
    EXPECT_NE(size.output.find("application slot: 3292 of 16384 bytes"), std::string::npos) << size.output;

    const std::string id = emu::ElfImage::load(data / "Beamdraw.elf").buildId();
    // A build ID of 20 bytes written in hex has 40 digits. The test stops here on any other
    // length, since the searches below are built from this string.
    ASSERT_EQ(id.size(), 40u);
    for (const char* tool : {"beamdraw-sim", "beamdraw-size"}) {
        const Finished version = runProgram({(usr / "bin" / tool).string(), "--version", (data / "Beamdraw.elf").string()});
        EXPECT_EQ(version.exitCode, 0) << version.errors;
        EXPECT_NE(version.output.find("image: " + (data / "Beamdraw.elf").string() + ", build ID " + id + "\n"),
                  std::string::npos)
            << tool << ":\n" << version.output;
    }

    // The deletions come last because they spoil the unpacked tree for the runs above. The font
    // goes first, while the image is still there, so that exit code 8 can be told from the 3 of a
    // missing image.
    fs::remove(data / "Lat15-VGA8.psf.gz");
    const Finished noFont = runProgram({(usr / "bin/beamdraw-sim").string(), (data / "Beamdraw.elf").string(), script});
    EXPECT_EQ(noFont.exitCode, 8);
    EXPECT_NE(noFont.errors.find((data / "Lat15-VGA8.psf.gz").string()), std::string::npos) << noFont.errors;

    fs::remove(data / "Beamdraw.elf");
    const Finished noImage = runProgram({(usr / "bin/beamdraw-size").string()});
    EXPECT_EQ(noImage.exitCode, 3);
    EXPECT_NE(noImage.errors.find((data / "Beamdraw.elf").string()), std::string::npos) << noImage.errors;
}

TEST(Package, EveryToolAnswersVersionAndHasAManualPage) {
    TempFolder folder;
    const fs::path usr = unpack(folder);
    std::vector<std::string> tools;
    // Read from the folder rather than listed, so a program added to the package is held to the
    // checks below without a change here.
    for (const auto& entry : fs::directory_iterator(usr / "bin")) tools.push_back(entry.path().filename().string());
    EXPECT_GE(tools.size(), 2u);
    for (const char* expected : {"beamdraw-sim", "beamdraw-size"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), expected), tools.end()) << expected;
    for (const std::string& tool : tools) {
        const Finished version = runProgram({(usr / "bin" / tool).string(), "--version"});
        EXPECT_EQ(version.exitCode, 0) << tool << ": " << version.errors;
        // rfind with position 0 tries only the start of the text, so a result of 0 means the
        // output begins with the tool's name, a blank and the version.
        EXPECT_EQ(version.output.rfind(tool + " " BEAMDRAW_KIT_VERSION, 0), 0u) << version.output;
        const fs::path page = usr / "share/man/man1" / (tool + ".1.gz");
        const std::string text = unzipped(page);
        // The title line carries the name in capitals: for beamdraw-sim the search is for .TH
        // BEAMDRAW-SIM. A page that could not be opened is empty and fails here too.
        EXPECT_NE(text.find(".TH " + upper(tool)), std::string::npos) << page << " is no manual page";
        // Made from the built program's --help: a default shown there must not be a build path.
        const Finished help = runProgram({(usr / "bin" / tool).string(), "--help"});
        for (const std::string& shown : {text, help.output})
            EXPECT_EQ(shown.find(BEAMDRAW_BUILD_ROOT), std::string::npos) << tool << " names the build folder:\n"
                                                                          << shown;
    }
    for (const char* file : {"Beamdraw.elf", "Beamdraw.bin", "Beamdraw.hex", "Beamdraw.map", "Application.o", "demo.txt"})
        EXPECT_TRUE(fs::is_regular_file(usr / "share/beamdraw" / file)) << file;
}

// A manual page's text as its reader sees it: requests and font changes taken out, escapes
// resolved, blanks joined.
std::string plainText(const std::string& roff) {
    // Works line by line first, since a request counts only at the start of a line, and resolves
    // escapes afterwards on the joined text. A line .B \-\-png thus becomes \-\-png and then
    // --png.
    std::string text;
    std::istringstream lines(roff);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".\\\"", 0) == 0) continue;  // a comment
        if (!line.empty() && line[0] == '.') {
            const auto blank = line.find(' ');
            if (blank == std::string::npos) continue;  // .TP, .PP
            line = line.substr(blank + 1);             // .SH NAME, .B text
        }
        text += line + " ";
    }
    // Applied in this order over the whole text. The \e entry comes after the other escapes, so
    // the backslash it produces is not taken for the start of one of them: \efB ends as \fB and
    // not as nothing. Each search resumes behind the replacement, which is never scanned again by
    // the same entry.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\-", "-"}, {"\\fB", ""}, {"\\fR", ""},
                                   {"\\fI", ""}, {"\\fP", ""}, {"\\,", ""}, {"\\/", ""}, {"\\&", ""},
                                   {"\\(aq", "'"}, {"\\e", "\\"}, {"\"", ""}})
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

std::string joinedBlanks(const std::string& text) {
    // A leading run of blanks shrinks to one but is not removed, so an indented help line still
    // begins with a blank. A line of blanks alone becomes empty.
    std::string joined = std::regex_replace(text, std::regex("\\s+"), " ");
    return joined == " " ? "" : joined;
}

// Every line a program's --help shows is in its manual page, word for word: the generator
// dropped and mangled nothing. Headings become the page's sections, the usage its synopsis.
// A help in the kit's own words: none of the option library's notation, and the exit codes
// once, in the program's help (a subcommand's points there).
void expectKitWords(const std::string& help, const std::string& who, bool subcommand) {
    for (const char* notation : {"{false}", "{true}", "UINT", "REQUIRED", "Print this help message", "TEXT:"})
        EXPECT_EQ(help.find(notation), std::string::npos) << who << " shows '" << notation << "':\n" << help;
    // Catches repeat counts such as (2x) or TEXT x 2, where the second alternative matches from
    // the last capital letter on.
    EXPECT_FALSE(std::regex_search(help, std::regex("\\([0-9]+x\\)|[A-Z] x [0-9]+\\b"))) << who << ":\n" << help;
    std::size_t tables = 0;
    for (auto at = help.find("Exit codes:"); at != std::string::npos; at = help.find("Exit codes:", at + 1)) ++tables;
    EXPECT_EQ(tables, subcommand ? 0u : 1u) << who << ": the exit codes once, in the program's help";
}

void expectHelpInPage(const std::string& help, const fs::path& page, const std::string& who) {
    const std::string text = plainText(unzipped(page));
    // An unreadable page arrives here as empty text. The assertion leaves only this function; the
    // calling test goes on with its next page.
    ASSERT_FALSE(text.empty()) << page << " is missing";
    std::istringstream lines(help);
    unsigned checked = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string words = joinedBlanks(line);
        // A heading starts in the first column and ends in a colon, like Subcommands:. The test
        // for an empty line comes first because back() needs at least one character.
        const bool heading = !line.empty() && line[0] != ' ' && line.back() == ':';
        if (words.empty() || words == " " || heading || line.rfind("Usage:", 0) == 0) continue;
        // Drops the one blank left of the indentation: "  --png FILE   text" was joined to " --png
        // FILE text" and is searched as "--png FILE text".
        std::string wanted = words.front() == ' ' ? words.substr(1) : words;
        EXPECT_NE(text.find(wanted), std::string::npos) << who << "'s page " << page.filename() << " lacks: " << wanted;
        ++checked;
    }
    // Keeps a help that is empty, or whose lines were nearly all skipped, from passing without a
    // real comparison.
    EXPECT_GT(checked, 5u) << who;
}

TEST(Package, ItsHelpsAndManualPagesHoldEverySubcommandAndOptionInTheKitsWords) {
    TempFolder folder;
    const fs::path usr = unpack(folder);
    const fs::path pages = usr / "share/man/man1";
    unsigned subcommandPages = 0;
    for (const auto& entry : fs::directory_iterator(usr / "bin")) {
        const std::string tool = entry.path().filename().string();
        const Finished help = runProgram({entry.path().string(), "--help"});
        ASSERT_EQ(help.exitCode, 0) << tool;
        expectKitWords(help.output, tool, false);
        expectHelpInPage(help.output, pages / (tool + ".1.gz"), tool);
        // A page for each subcommand, as git has them.
        const auto list = help.output.find("\nSubcommands:\n");
        if (list == std::string::npos) continue;
        // 14 is the length of the heading searched for above, its two line breaks included, so the
        // stream starts at the first subcommand.
        std::istringstream subcommands(help.output.substr(list + 14));
        // The list ends at the first line not indented by two blanks, such as the empty line
        // before another section.
        for (std::string line; std::getline(subcommands, line) && line.rfind("  ", 0) == 0;) {
            // The name runs from column 2 to the next blank. For "  dump  text" that blank is at
            // 6, so 6 - 2 = 4 characters are taken. With no blank after the name, the huge count
            // takes the rest of the line.
            const std::string sub = line.substr(2, line.find(' ', 2) - 2);
            const Finished subHelp = runProgram({entry.path().string(), sub, "--help"});
            ASSERT_EQ(subHelp.exitCode, 0) << tool << " " << sub;
            expectKitWords(subHelp.output, tool + " " + sub, true);
            expectHelpInPage(subHelp.output, pages / (tool + "-" + sub + ".1.gz"), tool + " " + sub);
            // Searches the raw page, as plainText() would have taken out the .BR request that
            // marks the reference.
            EXPECT_NE(unzipped(pages / (tool + ".1.gz")).find(".BR " + tool + "-" + sub), std::string::npos)
                << tool << "'s page names " << sub << "'s under SEE ALSO";
            ++subcommandPages;
        }
    }
    // Also guards the parsing above: were the heading never found, no subcommand would be visited
    // and the loop would pass with nothing checked.
    EXPECT_GE(subcommandPages, 7u) << "beamdraw-send's subcommands";
}

// The documents Debian expects of a package, in the form its tools read.
TEST(Package, CarriesItsCopyrightChangelogAndReadme) {
    TempFolder folder;
    const fs::path doc = unpack(folder) / "share/doc/beamdraw";
    std::ifstream copyright(doc / "copyright");
    std::string first;
    std::getline(copyright, first);
    EXPECT_EQ(first, "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        << "machine-readable";
    const std::string changelog = unzipped(doc / "changelog.gz");
    // Only the very start of the changelog is compared, so an entry for this version further down
    // does not satisfy it.
    EXPECT_EQ(changelog.rfind("beamdraw (" BEAMDRAW_KIT_VERSION ") ", 0), 0u) << "its newest entry is this version";
    EXPECT_TRUE(fs::is_regular_file(doc / "README.md"));
}

TEST(Package, DependsOnTheLibrariesItsProgramsLink) {
    // Asks for a single control field, whose value dpkg-deb prints without unpacking the files.
    const Finished depends = runProgram({DPKG_DEB, "-f", kPackage.string(), "Depends"});
    ASSERT_EQ(depends.exitCode, 0) << depends.errors;
    // Looks for each name as a substring, so a version condition after it, or a longer package
    // name such as libelf1t64, matches as well.
    for (const char* library : {"libc6", "libstdc++6", "libunicorn2", "libelf1", "libpng16-16", "zlib1g"})
        EXPECT_NE(depends.output.find(library), std::string::npos) << library << " in " << depends.output;
}

}  // namespace
}  // namespace beamdraw::sim::test
