// The image's coverage of a run, added to an lcov tracefile at the end (--coverage FILE):
// lines, branch directions and functions of the image's sources, merged into what the file
// holds. With BEAMDRAW_COVERAGE_DIR set (a test suite's coverage run) a run without
// --coverage adds to a file of its own in that folder, and an image without a line table
// is simply not measured there.
#pragma once

#include "emu/coverage/image_coverage.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace beamdraw::sim {

class CoverageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CoverageOutput {
public:
    // Null when no coverage is asked for. Throws CoverageError before the run when the file
    // could not take the coverage afterwards, or the image has no line table.
    static std::unique_ptr<CoverageOutput> make(const std::optional<std::filesystem::path>& file,
                                                const emu::ElfImage& image);

    emu::BlockObserver* observer() { return recording_.get(); }
    // Adds the run's coverage to the file (a run that never reached the image adds lines
    // that ran 0 times). Throws CoverageError.
    void write();

private:
    CoverageOutput(std::filesystem::path file, const emu::ElfImage& image);

    std::filesystem::path file_;
    coverage::ImageCoverage coverage_;
    std::unique_ptr<coverage::ImageCoverage::Recording> recording_;
};

}  // namespace beamdraw::sim
