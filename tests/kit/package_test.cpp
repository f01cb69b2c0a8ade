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
#include <regex>
#include <string>

namespace beamdraw::sim::test {
namespace {

namespace fs = std::filesystem;

const fs::path kPackage = BEAMDRAW_PACKAGE;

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
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The package's files below root (root/usr/bin, root/usr/share/beamdraw, ...).
fs::path unpack(const TempFolder& folder) {
    const fs::path root = folder.file("root");
    const Finished run = runProgram({DPKG, "-x", kPackage.string(), root.string()});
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
    ASSERT_TRUE(std::regex_search(demo.output, counts, std::regex(R"(commands: (\d+) sent, (\d+) received \(NULs taken\), (\d+) drawn)")))
        << demo.output;
    EXPECT_GT(std::stoi(counts[1]), 100);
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

    const Finished size = runProgram({(usr / "bin/beamdraw-size").string()});
    EXPECT_EQ(size.exitCode, 0) << "beamdraw-size's default image is the installed one: " << size.errors;
    EXPECT_NE(size.output.find("application slot: 3292 of 16384 bytes"), std::string::npos) << size.output;

    const std::string id = emu::ElfImage::load(data / "Beamdraw.elf").buildId();
    ASSERT_EQ(id.size(), 40u);
    for (const char* tool : {"beamdraw-sim", "beamdraw-size"}) {
        const Finished version = runProgram({(usr / "bin" / tool).string(), "--version", (data / "Beamdraw.elf").string()});
        EXPECT_EQ(version.exitCode, 0) << version.errors;
        EXPECT_NE(version.output.find("image: " + (data / "Beamdraw.elf").string() + ", build ID " + id + "\n"),
                  std::string::npos)
            << tool << ":\n" << version.output;
    }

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
    for (const auto& entry : fs::directory_iterator(usr / "bin")) tools.push_back(entry.path().filename().string());
    EXPECT_GE(tools.size(), 2u);
    for (const char* expected : {"beamdraw-sim", "beamdraw-size"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), expected), tools.end()) << expected;
    for (const std::string& tool : tools) {
        const Finished version = runProgram({(usr / "bin" / tool).string(), "--version"});
        EXPECT_EQ(version.exitCode, 0) << tool << ": " << version.errors;
        EXPECT_EQ(version.output.rfind(tool + " " BEAMDRAW_KIT_VERSION, 0), 0u) << version.output;
        const fs::path page = usr / "share/man/man1" / (tool + ".1.gz");
        const std::string text = unzipped(page);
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

TEST(Package, DependsOnTheLibrariesItsProgramsLink) {
    const Finished depends = runProgram({DPKG_DEB, "-f", kPackage.string(), "Depends"});
    ASSERT_EQ(depends.exitCode, 0) << depends.errors;
    for (const char* library : {"libc6", "libstdc++6", "libunicorn2", "libelf1", "libpng16-16", "zlib1g"})
        EXPECT_NE(depends.output.find(library), std::string::npos) << library << " in " << depends.output;
}

}  // namespace
}  // namespace beamdraw::sim::test
