#include "sim_rig.h"

#include "device/display.h"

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

device::Rgb565 SimRun::pixel(unsigned x, unsigned y) const { return display().pixel(x, y); }

SimRun simulate(const TempFolder& folder, const std::string& script, const std::function<void(SimConfig&)>& adjust) {
    SimConfig config;
    config.elf = firmwarePath();
    config.script = folder.write("script.txt", script);
    if (adjust) adjust(config);
    std::ostringstream progress;
    SimRun run;
    run.simulator = std::make_unique<Simulator>(config, progress);
    run.report = run.simulator->run();
    run.simulator->writeOutputs();
    run.progress = progress.str();
    std::ostringstream summary;
    printSummary(summary, run.report);
    run.summary = summary.str();
    return run;
}

}  // namespace beamdraw::sim::test
