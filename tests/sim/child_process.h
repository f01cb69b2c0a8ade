// A program run by a test: its standard input, output and error on pipes, and every wait
// bounded by a deadline, so a hung program fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace beamdraw::sim::test {

class ChildProcess {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Throws std::runtime_error if the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();  // a child still running is killed
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void writeInput(std::string_view text);
    void closeInput();
    // The first whole line of standard output that matches, read until the deadline.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches, Deadline deadline);
    // The exit code, once the program has ended before the deadline (-1: killed by a signal).
    std::optional<int> waitForExit(Deadline deadline);
    void signal(int number);

    // The program's peak resident memory, once it has ended.
    long peakResidentKiB() const { return peakResidentKiB_; }
    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_; }

private:
    // Reads what the pipes hold, waiting at most timeoutMs. False once both are closed.
    bool pump(int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1, outPipe_ = -1, errPipe_ = -1;
    std::string out_, err_;
    std::size_t lineStart_ = 0;  // where waitForLine goes on looking
    std::optional<int> exit_;
    long peakResidentKiB_ = 0;
};

struct Finished {
    int exitCode = -1;
    std::string output, errors;
    long peakResidentKiB = 0;
};

// Runs a program to its end (at most `limit`) with nothing on its standard input.
Finished runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20));

inline ChildProcess::Deadline after(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

}  // namespace beamdraw::sim::test
