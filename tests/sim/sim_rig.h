// Runs the simulator in-process on the real image for one test: a script written to a
// temporary folder, a configuration the test may adjust, and what came out.
#pragma once

#include "run_report.h"
#include "sim_config.h"
#include "simulator.h"

#include "device/colour.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace beamdraw::sim::test {

std::filesystem::path firmwarePath();

// A folder of its own for one test, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }
    // Writes the text to a file in the folder and gives its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

struct SimRun {
    std::unique_ptr<Simulator> simulator;
    RunReport report;
    std::string progress;  // what the run printed ("menu: ...", echoed commands)
    std::string summary;

    const device::Display& display() const { return simulator->display(); }
    device::Rgb565 pixel(unsigned x, unsigned y) const;
};

// Runs `script` on the image; `adjust` may change the configuration first. The outputs
// (picture, trace) are written when the configuration names them.
SimRun simulate(const TempFolder& folder, const std::string& script,
                const std::function<void(SimConfig&)>& adjust = {});

// A PNG picture as 8-bit RGB, rows top to bottom; empty if it cannot be read.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // The screen pixel (x, y) of a picture at scale 1, as 5-6-5.
    device::Rgb565 screenPixel(unsigned x, unsigned y) const;
};
Picture readPng(const std::filesystem::path& path);

// 5-6-5 colours as the screen holds them.
inline constexpr device::Rgb565 kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kBlack = 0x0000, kWhite = 0xFFFF;

}  // namespace beamdraw::sim::test
