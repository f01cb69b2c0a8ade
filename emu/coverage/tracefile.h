// An lcov tracefile: per source file its functions, its lines with how often each ran, and
// its branch directions with how often each was taken ("-": the branch itself never ran).
// It is read back and added to, so coverage from many runs adds up in one file.
//
// The test name (TN) says whose coverage it is (the image's build ID): two files of
// different images do not add up, their lines are not the same lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

namespace beamdraw::coverage {

class TracefileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FileCoverage {
    struct Function {
        std::uint32_t line = 0;
        std::uint64_t count = 0;
    };
    // (line, block, branch): block numbers the line's branches, branch 0 is taken, 1 falls through.
    using BranchKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

    std::map<std::string, Function> functions;
    std::map<std::uint32_t, std::uint64_t> lines;
    std::map<BranchKey, std::optional<std::uint64_t>> branches;  // nullopt: "-"

    std::size_t linesHit() const;
    std::size_t branchesHit() const;
};

class Tracefile {
public:
    explicit Tracefile(std::string testName = {}) : testName_(std::move(testName)) {}

    // Throws TracefileError naming `origin`, the line and what is wrong with it.
    static Tracefile parse(std::string_view text, std::string_view origin);
    std::string format() const;

    const std::string& testName() const { return testName_; }
    std::map<std::string, FileCoverage>& files() { return files_; }
    const std::map<std::string, FileCoverage>& files() const { return files_; }

    // Adds the other's counts; throws TracefileError if it is another test's (another image's).
    void merge(const Tracefile& other);

private:
    std::string testName_;
    std::map<std::string, FileCoverage> files_;
};

}  // namespace beamdraw::coverage
