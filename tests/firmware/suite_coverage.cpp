#include "suite_coverage.h"

#include "emu/coverage/coverage_folder.h"
#include "emu/coverage/image_coverage.h"
#include "emu/coverage/tracefile_store.h"

#include <cerrno>
#include <cstdio>
#include <optional>

namespace beamdraw::test {
namespace {

class ProcessCoverage {
public:
    ProcessCoverage(const emu::ElfImage& image, std::filesystem::path file) : coverage_(image), file_(std::move(file)) {}
    ~ProcessCoverage() {
        if (!coverage_.ranAnything()) return;  // listing the tests, or none ran the image
        try {
            coverage::addToTracefile(file_, coverage_.tracefile());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the suite's coverage of this process is lost: %s\n", e.what());
        }
    }
    coverage::ImageCoverage& coverage() { return coverage_; }

private:
    coverage::ImageCoverage coverage_;
    std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<coverage::BlockRecorder> suiteCoverageRecording(const emu::ElfImage& image) {
    // Made at the first rig, written when the process ends (after the last rig is gone).
    static const std::unique_ptr<ProcessCoverage> process = [&]() -> std::unique_ptr<ProcessCoverage> {
        const auto file = coverage::tracefileFromEnvironment(program_invocation_short_name);
        return file ? std::make_unique<ProcessCoverage>(image, *file) : nullptr;
    }();
    if (!process) return nullptr;
    return process->coverage().record();
}

}  // namespace beamdraw::test
