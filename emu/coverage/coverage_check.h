// The coverage an account must reach: every line and branch direction of the application's
// own sources ran, or is listed with the reason it cannot run on this device.
//
// The list has one entry a line (# starts a comment), the file relative to the sources'
// folder, the line or lines, what of them, and why:
//   Application.cpp:210-223 all        MsgVersion: nothing in the image calls it
//   stm32f10x/usart.cpp:40 branch 0/taken   the application never disables the USART
//   stm32f10x/rcc.cpp:18 line          ...
// "branch B/taken" and "branch B/falls" are the two directions of the line's branch B (lcov's
// block B, branches 0 and 1), "line" the line itself, "all" every line and direction there.
// "condition" names a line whose condition the compiler made into conditional instructions
// (an IT block, no branch): the line counts as run whether or not its effect happened, so
// the list says which effect cannot happen on the device; only the line's existence is
// checked.
#pragma once

#include "emu/coverage/tracefile.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::coverage {

struct UnreachableEntry {
    enum class What { Line, Branch, All, Condition } what = What::Line;
    std::string file;
    std::uint32_t first = 0, last = 0;
    std::uint32_t block = 0, way = 0;  // What::Branch
    std::string reason;
    std::size_t listLine = 0;
};

// Throws TracefileError naming origin:line and what is wrong.
std::vector<UnreachableEntry> parseUnreachableList(std::string_view text, std::string_view origin);

struct Totals {
    std::size_t lines = 0, linesRun = 0;
    std::size_t branches = 0, branchesRun = 0;  // directions
    std::size_t listed = 0;                      // lines and directions the list excuses
};

struct CoverageVerdict {
    std::vector<std::string> problems;  // empty: every line and direction is run or excused
    std::vector<std::string> excused;   // compareCoverage: what the list excused, with why
    std::vector<std::string> listWrong; // compareCoverage: where the list is wrong
    std::vector<std::pair<std::string, Totals>> files;  // by path relative to the sources' folder
};

// Checks the sources under `folder` (an absolute path as the tracefile names them).
CoverageVerdict checkCoverage(const Tracefile& coverage, const std::string& folder,
                              const std::vector<UnreachableEntry>& unreachable);

// How much of what one account ran (the suite's) another ran too (a fuzzing campaign's):
// per file, Totals::lines and branches count what the reference ran, linesRun and
// branchesRun what of that the other ran; `problems` names each line and direction missed.
// `outOfReach` (the list's format) names what the other cannot run, and why (a function the
// suite calls directly that no input reaches): missed, it goes to `excused` and Totals::
// listed instead; run by the other after all, or naming nothing the reference ran, it goes
// to `listWrong`, so the list never goes stale.
CoverageVerdict compareCoverage(const Tracefile& reference, const Tracefile& other, const std::string& folder,
                                const std::vector<UnreachableEntry>& outOfReach = {});

// Lines and directions of the files whose path (relative to `folder`) starts with `prefix`.
Totals totalsOf(const Tracefile& coverage, const std::string& folder, const std::string& prefix);

}  // namespace beamdraw::coverage
