// make flash's script: the image is checked against the application slot before anything
// runs, DRY_RUN prints the exact command, and without it that very command runs. A
// stand-in openocd on the PATH records what it was given; no device is touched.
#include "child_process.h"
#include "sim_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace beamdraw::sim::test {
namespace {

namespace fs = std::filesystem;

// Gives a test its own temporary folder with a fake openocd in bin, which the script finds first
// because flash() puts that folder at the head of PATH. A test makes an image of a chosen size
// with image(), hands its path to flash() and judges the exit code and the printed text. The fake
// creates the file at calls when it runs, so a missing file there means no programmer was started.
struct FlashRig {
    TempFolder folder;
    // Built from folder, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    fs::path calls = folder.file("openocd-args");

    FlashRig() {
        fs::create_directory(folder.file("bin"));
        const fs::path fake = folder.file("bin/openocd");
        // The fake writes one argument per line, so the test can see where each begins and ends.
        // The temporary stream closes at the end of this statement, before anything runs the
        // script.
        std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << calls.string() << "'\n";
        fs::permissions(fake, fs::perms::owner_all);
    }
    fs::path image(std::size_t bytes) const {
        const fs::path path = folder.file("Beamdraw.bin");
        std::ofstream(path, std::ios::binary) << std::string(bytes, '\x5a');
        return path;
    }
    Finished flash(const fs::path& bin, bool dryRun) const {
        std::vector<std::string> argv{"/usr/bin/env", "PATH=" + folder.file("bin").string() + ":/usr/bin:/bin"};
        // Set to empty rather than left out, so a DRY_RUN inherited from the caller's environment
        // cannot turn a real run into a dry one.
        argv.push_back(dryRun ? "DRY_RUN=1" : "DRY_RUN=");
        argv.insert(argv.end(), {BEAMDRAW_FLASH_SCRIPT, bin.string()});
        return runProgram(argv);
    }
    bool openocdRan() const { return fs::exists(calls); }
};

TEST(Flash, DryRunPrintsTheExactCommandAndWritesNothing) {
    FlashRig rig;
    const fs::path bin = rig.image(16384);  // a full slot still fits
    const Finished run = rig.flash(bin, true);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output, "openocd -f interface/stlink.cfg -f target/stm32f1x.cfg -c 'program {" + bin.string() +
                              "} 0x08006000 verify reset exit'\n");
    EXPECT_FALSE(rig.openocdRan());
}

TEST(Flash, WithoutDryRunRunsThatCommand) {
    FlashRig rig;
    const fs::path bin = rig.image(3292);
    const Finished run = rig.flash(bin, false);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    std::ifstream in(rig.calls);
    const std::string args{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The program argument arrives as one line and without the quotes of the printed command,
    // which are there for a shell to take off.
    EXPECT_EQ(args, "-f\ninterface/stlink.cfg\n-f\ntarget/stm32f1x.cfg\n-c\nprogram {" + bin.string() +
                        "} 0x08006000 verify reset exit\n");
}

TEST(Flash, AnImageThatDoesNotFitTheSlotIsRefusedBeforeAnythingRuns) {
    for (const bool dryRun : {true, false}) {
        FlashRig rig;
        // One byte past the largest size and one below the smallest. The check after this loop
        // covers both sizes and the missing file, as they share one rig.
        for (const std::size_t bytes : {std::size_t{16385}, std::size_t{0}}) {
            const Finished run = rig.flash(rig.image(bytes), dryRun);
            EXPECT_EQ(run.exitCode, 1) << bytes;
            EXPECT_NE(run.errors.find(std::to_string(bytes) + " bytes; the application slot at 0x08006000 holds "
                                                              "1..16384: nothing written"),
                      std::string::npos)
                << run.errors;
            EXPECT_EQ(run.output, "") << "no command for an image that does not fit";
        }
        const Finished missing = rig.flash(rig.folder.file("none.bin"), dryRun);
        EXPECT_EQ(missing.exitCode, 1);
        EXPECT_NE(missing.errors.find("none.bin is missing"), std::string::npos) << missing.errors;
        EXPECT_FALSE(rig.openocdRan());
    }
}

}  // namespace
}  // namespace beamdraw::sim::test
