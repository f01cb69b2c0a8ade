/*
 * Gives a test one call that runs a script on the firmware image inside the test process and hands
 * back what the run produced. simulate() writes the script into the caller's TempFolder, fills in
 * a configuration, runs the simulator and gathers its report and printed text in a SimRun. A
 * picture the run wrote can then be loaded with readPng() and compared by screen coordinates. The
 * folder must outlive the reading of such files, because its destructor deletes them.
 */
#include "sim_rig.h"

#include "device/display.h"

#include <png.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace beamdraw::sim::test {

std::filesystem::path firmwarePath() { return std::filesystem::path(BEAMDRAW_FIRMWARE_DIR) / "Beamdraw.elf"; }

TempFolder::TempFolder() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("beamdraw-sim-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    // The error_code overload reports a failure without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempFolder::write(const std::string& name, const std::string& text) const {
    const auto target = file(name);
    std::ofstream out(target, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + target.string());
    return target;
}

Picture readPng(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // Set before PNG_IMAGE_SIZE is used, which works out the buffer size from the format.
    image.format = PNG_FORMAT_RGB;
    Picture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return {};
    return picture;
}

device::Rgb565 Picture::screenPixel(unsigned x, unsigned y) const {
    if (width != 128 || height != 128 || x > 127 || y > 127) return 0x0001;  // no such pixel: matches no colour
    // Screen y counts up from the bottom, PNG rows down from the top: (0, 0) is in row 127, at
    // byte 48768.
    const std::uint8_t* p = &rgb[((127 - y) * 128 + x) * 3];
    return static_cast<device::Rgb565>(((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3));
}

device::Rgb565 SimRun::pixel(unsigned x, unsigned y) const { return display().pixel(x, y); }

SimRun simulate(const TempFolder& folder, const std::string& script, const std::function<void(SimConfig&)>& adjust) {
    SimConfig config;
    config.elf = firmwarePath();
    config.script = folder.write("script.txt", script);
    // Comes after the defaults, so a test can replace even the image and the script.
    if (adjust) adjust(config);
    std::ostringstream progress;
    SimRun run;
    run.simulator = std::make_unique<Simulator>(config, progress);
    run.report = run.simulator->run();
    run.simulator->writeOutputs(run.report);
    run.progress = progress.str();
    std::ostringstream summary;
    printSummary(summary, run.report);
    run.summary = summary.str();
    return run;
}

}  // namespace beamdraw::sim::test
