/*
 * Reads the console blocks of a Markdown text into transcripts in one pass over its lines, and
 * decides whether a line of real output is the line such a block shows. While parsing, a shown
 * line, an exit code or a gdb command belongs to the step opened last, so the order within the
 * block decides what goes where. The matcher builds a regular expression from the shown line piece
 * by piece, and reports which number stood in each port's place.
 */
#include "transcript.h"

#include <regex>
#include <sstream>

namespace beamdraw::readme {
namespace {

// More than one byte in UTF-8, so the matcher compares and skips by its size rather than by one
// char.
constexpr std::string_view kAnyText = "…";

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// In the replacement, $& is the matched character and the backslash before it is literal: "a.b"
// becomes "a\.b".
std::string escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

std::vector<Transcript> transcriptsOf(const std::string& markdown) {
    std::vector<Transcript> transcripts;
    std::istringstream lines(markdown);
    bool inBlock = false, inOther = false;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Blocks of other languages are tracked too; otherwise their closing fence would look like
        // the opening of a new block.
        if (!inBlock && !inOther && startsWith(line, "```")) {
            if (line == "```console") {
                inBlock = true;
                // The line after the fence, counted from 1.
                transcripts.push_back({number + 1, {}});
            } else {
                inOther = true;
            }
            continue;
        }
        if (line == "```") {
            inBlock = inOther = false;
            continue;
        }
        if (!inBlock) continue;
        std::vector<Step>& steps = transcripts.back().steps;
        if (startsWith(line, "$ ")) {
            Step step;
            step.command = line.substr(2);
            // The size check leaves a command that is nothing but " &" as it is; "sleep 5 &"
            // becomes "sleep 5" in the background.
            if (step.command.size() > 2 && step.command.compare(step.command.size() - 2, 2, " &") == 0) {
                step.background = true;
                step.command.resize(step.command.size() - 2);
            }
            steps.push_back(step);
        } else if (steps.empty() || line.empty() || line == kAnyText) {
            continue;  // a blank line or an elision shows nothing to look for
        } else if (startsWith(line, "(gdb) ")) {
            // From here until the next "$ " line, shown lines belong to this gdb command and not
            // to the step itself.
            steps.back().gdb.push_back({line.substr(6), {}});
        } else if (std::smatch exit; std::regex_match(line, exit, std::regex(R"(\[exit ([0-9]+)\])"))) {
            // The exit code goes to the step even when gdb commands came in between.
            steps.back().exitCode = std::stoi(exit[1]);
        } else if (!steps.back().gdb.empty()) {
            steps.back().gdb.back().shows.push_back(line);
        } else {
            steps.back().shows.push_back(line);
        }
    }
    return transcripts;
}

// The whole output line must match: with port 3333, "on 3333: …" becomes "on ([0-9]+): .*".
bool showsLine(const std::string& shown, const std::string& line, const std::vector<std::string>& ports,
               std::vector<std::pair<std::string, std::string>>* found) {
    // The README's line as a pattern: … any text, a port any number.
    std::string pattern;
    std::vector<std::string> captured;
    std::size_t at = 0;
    while (at < shown.size()) {
        if (shown.compare(at, kAnyText.size(), kAnyText) == 0) {
            pattern += ".*";
            at += kAnyText.size();
            continue;
        }
        bool port = false;
        // The first listed number found at this place wins. An empty one is passed over, as it
        // would match everywhere without moving on.
        for (const std::string& number : ports)
            if (!number.empty() && shown.compare(at, number.size(), number) == 0) {
                pattern += "([0-9]+)";
                captured.push_back(number);
                at += number.size();
                port = true;
                break;
            }
        if (port) continue;
        pattern += escaped(std::string(1, shown[at]));
        ++at;
    }
    std::smatch match;
    if (!std::regex_match(line, match, std::regex(pattern))) return false;
    // Ports are the pattern's sole groups, so captured[i] pairs with group i + 1. Nothing is added
    // when the line does not match.
    if (found)
        for (std::size_t i = 0; i < captured.size(); ++i) found->emplace_back(captured[i], match[i + 1].str());
    return true;
}

}  // namespace beamdraw::readme
