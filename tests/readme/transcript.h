// The README's runnable examples: its ```console blocks, each a session as a user would
// type it and what it shows, so the suite can run it and the README cannot drift from the
// programs.
//
//   $ COMMAND            a shell command (run in a scratch copy of the checkout's layout)
//   $ COMMAND &          the same, left running in the background (one at a time)
//   $ wait               the background command has ended (what follows is what it showed)
//   $ kill -INT %1       a signal for the background command
//   (gdb) COMMAND        a command for the gdb-multiarch above it, which runs in batch mode
//   [exit N]             the command above ends with exit code N (otherwise 0)
//   anything else        a line the command above shows, in this order; … stands for any text
//
// Ports named with --gdb PORT or --serve PORT are free ones in the run: the README's number
// stands for the one the program prints.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace beamdraw::readme {

struct GdbCommand {
    std::string command;
    std::vector<std::string> shows;
};

struct Step {
    std::string command;              // as the README has it, without "$ " and " &"
    bool background = false;
    std::vector<std::string> shows;   // the lines it shows, in order
    std::vector<GdbCommand> gdb;      // for gdb-multiarch: its commands
    std::optional<int> exitCode;      // [exit N]
};

struct Transcript {
    int line = 0;  // where the block begins in the README
    std::vector<Step> steps;
};

// How a test names its block (GoogleTest would print the object's bytes).
inline void PrintTo(const Transcript& transcript, std::ostream* os) {
    *os << "the block at line " << transcript.line;
}

// Every ```console block of a Markdown text.
std::vector<Transcript> transcriptsOf(const std::string& markdown);

// Whether an output line is the line a transcript shows: … stands for any text; `ports`
// are numbers that stand for any port (the number matched is put into `found`).
bool showsLine(const std::string& shown, const std::string& line, const std::vector<std::string>& ports,
               std::vector<std::pair<std::string, std::string>>* found = nullptr);

}  // namespace beamdraw::readme
