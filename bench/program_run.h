// Runs a program to its end for a benchmark figure: what it printed, its exit code, its
// wall time and its peak resident memory. Every run is bounded: past the limit the program
// is killed and the run counts as failed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace beamdraw::bench {

struct ProgramRun {
    int exitCode = -1;  // -1: killed (by the limit or a signal)
    std::string output;
    std::string errors;
    double wallSeconds = 0;
    long peakResidentKiB = 0;
};

// Throws std::runtime_error if the program cannot be started.
ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::seconds limit);

}  // namespace beamdraw::bench
