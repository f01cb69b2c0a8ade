/*
 * Measures which parts of the image a run executes and merges the result into a tracefile once the
 * run is over. make() settles the file, from the option or else from the environment, and turns
 * what goes wrong for a named file into a CoverageError. The recording then observes the run
 * through observer(), and write() has to commit it before the tracefile is taken from coverage_.
 */
#include "coverage_output.h"

#include "emu/coverage/coverage_folder.h"
#include "emu/coverage/tracefile_store.h"

namespace beamdraw::sim {

// The members are initialised in declaration order, which must stay as it is: recording_ is made
// by coverage_, and is destroyed before it.
CoverageOutput::CoverageOutput(std::filesystem::path file, const emu::ElfImage& image)
    : file_(std::move(file)), coverage_(image), recording_(coverage_.record()) {}

std::unique_ptr<CoverageOutput> CoverageOutput::make(const std::optional<std::filesystem::path>& file,
                                                     const emu::ElfImage& image) {
    if (!file) {
        const auto suiteFile = coverage::tracefileFromEnvironment("beamdraw-sim");
        if (!suiteFile) return nullptr;
        try {
            return std::unique_ptr<CoverageOutput>(new CoverageOutput(*suiteFile, image));
        } catch (const coverage::SourcesError&) {
            return nullptr;  // an image the suite runs for other reasons (no line table)
        }
    }
    try {
        coverage::checkTracefileTarget(*file, coverage::testNameOf(image));
        return std::unique_ptr<CoverageOutput>(new CoverageOutput(*file, image));
    } catch (const coverage::TracefileStoreError& e) {
        throw CoverageError(e.what());
    } catch (const coverage::SourcesError& e) {
        throw CoverageError("--coverage: " + std::string(e.what()));
    }
}

void CoverageOutput::write() {
    recording_->commit();
    try {
        coverage::addToTracefile(file_, coverage_.tracefile());
    } catch (const coverage::TracefileStoreError& e) {
        throw CoverageError(e.what());
    }
}

}  // namespace beamdraw::sim
