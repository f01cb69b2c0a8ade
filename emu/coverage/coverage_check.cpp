/*
 * Parses a list of excused lines and branch directions, then judges tracefiles against it. Both
 * checkers walk the files under one folder, cut each path down to a name relative to it, and ask a
 * Matcher for the entry excusing each line and direction; a judge lambda sorts the outcome into
 * the verdict. The Matcher also remembers which entries were used, so the leftovers can be
 * reported, which works only after the last file has been walked. totalsOf counts without a list.
 */
#include "emu/coverage/coverage_check.h"

#include "common/printable.h"

#include <charconv>
#include <map>
#include <sstream>

namespace beamdraw::coverage {
namespace {

// A carriage return is stripped at the back only, so a list with CRLF line ends parses like one
// with LF.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Cuts the word off the front of text and leaves the rest there. Once text is used up the word is
// empty, which the parser's checks refuse.
std::string_view nextWord(std::string_view& text) {
    text = trim(text);
    const std::size_t end = text.find_first_of(" \t");
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

// The whole text must be digits: "12x" stops short of the end, while "", "-3" and a number too
// large for 32 bits give an error. Zero is refused too, as lines count from 1.
bool readNumber(std::string_view text, std::uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size() && value > 0;
}

// The slash keeps a prefix test from matching a sibling: "/a/src" becomes "/a/src/", which
// "/a/src2/x.cpp" does not start with.
std::string folderWithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

std::string directionName(std::uint32_t block, std::uint32_t way) {
    return "branch " + std::to_string(block) + (way == 0 ? "/taken" : "/falls");
}

// Holds the entries by reference, so the list must outlive it; used runs parallel to entries.
struct Matcher {
    const std::vector<UnreachableEntry>& entries;
    std::vector<bool> used = std::vector<bool>(entries.size(), false);

    // The entry excusing this line (block: nullopt) or this direction, if any.
    const UnreachableEntry* find(const std::string& file, std::uint32_t line, std::optional<std::pair<std::uint32_t, std::uint32_t>> branch) {
        // The first fitting entry in list order wins and alone is marked. With "a.cpp:10-12 all"
        // ahead of "a.cpp:11 line", the second is never returned and ends up among the unused
        // ones.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const UnreachableEntry& e = entries[i];
            if (e.file != file || line < e.first || line > e.last) continue;
            // Passed over without being marked: a condition entry excuses nothing, so its line
            // still has to run.
            if (e.what == UnreachableEntry::What::Condition) continue;
            const bool fits = e.what == UnreachableEntry::What::All ||
                              (!branch && e.what == UnreachableEntry::What::Line) ||
                              (branch && e.what == UnreachableEntry::What::Branch && e.block == branch->first &&
                               e.way == branch->second);
            if (!fits) continue;
            used[i] = true;
            return &e;
        }
        return nullptr;
    }
    // A condition entry needs only its line to be there.
    void findCondition(const std::string& file, std::uint32_t line) {
        // There is no early return: overlapping condition entries that cover the line are all
        // marked.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const UnreachableEntry& e = entries[i];
            if (e.what == UnreachableEntry::What::Condition && e.file == file && line >= e.first && line <= e.last)
                used[i] = true;
        }
    }
};

}  // namespace

// An entry reads as place, kind, a direction for branch only, and the reason, taken off the line
// in that order. One bad line abandons the whole list by exception.
std::vector<UnreachableEntry> parseUnreachableList(std::string_view text, std::string_view origin) {
    std::vector<UnreachableEntry> entries;
    std::size_t number = 0;
    for (std::size_t position = 0; position < text.size();) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        ++number;
        // A # cuts the line wherever it stands, so a reason cannot contain one.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        if (trim(line).empty()) continue;
        // What it quotes of the list is made safe to print, as the tracefile's own errors are.
        const auto fail = [&](const std::string& what) {
            throw TracefileError(std::string(origin) + ":" + std::to_string(number) + ": " + printable(what));
        };
        UnreachableEntry entry;
        entry.listLine = number;
        const std::string_view place = nextWord(line);
        // The last colon splits, so a file name may hold colons itself.
        const std::size_t colon = place.rfind(':');
        if (colon == std::string_view::npos || colon == 0) fail("'" + std::string(place) + "' is no FILE:LINE");
        entry.file = std::string(place.substr(0, colon));
        const std::string_view lines = place.substr(colon + 1);
        const std::size_t dash = lines.find('-');
        // Without a dash both ends read the same text: "40" gives 40 to 40, "210-223" gives 210 to
        // 223, and "223-210" fails the order test.
        if (!readNumber(lines.substr(0, dash), entry.first) ||
            !readNumber(dash == std::string_view::npos ? lines : lines.substr(dash + 1), entry.last) ||
            entry.last < entry.first)
            fail("'" + std::string(lines) + "' is no line or range of lines");
        const std::string_view what = nextWord(line);
        if (what == "line") {
            entry.what = UnreachableEntry::What::Line;
        } else if (what == "all") {
            entry.what = UnreachableEntry::What::All;
        } else if (what == "condition") {
            entry.what = UnreachableEntry::What::Condition;
        } else if (what == "branch") {
            entry.what = UnreachableEntry::What::Branch;
            const std::string_view direction = nextWord(line);
            const std::size_t slash = direction.find('/');
            const std::string_view way = slash == std::string_view::npos ? "" : direction.substr(slash + 1);
            std::uint32_t block = 0;
            const std::string_view blockText = direction.substr(0, slash);
            // Not readNumber, which refuses zero: block 0 is valid here.
            const auto [at, error] = std::from_chars(blockText.data(), blockText.data() + blockText.size(), block);
            if (blockText.empty() || error != std::errc{} || at != blockText.data() + blockText.size() ||
                (way != "taken" && way != "falls"))
                fail("'" + std::string(direction) + "' is no branch direction: give BLOCK/taken or BLOCK/falls");
            if (entry.first != entry.last) fail("a branch direction belongs to one line");
            entry.block = block;
            entry.way = way == "taken" ? 0 : 1;
        } else {
            fail("'" + std::string(what) + "': say line, branch B/taken, branch B/falls, all or condition");
        }
        entry.reason = std::string(trim(line));
        if (entry.reason.empty()) fail("say why it cannot run on the device");
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Judges each line and direction of the files under the folder, run or not; files elsewhere in the
// tracefile are skipped and get no totals.
CoverageVerdict checkCoverage(const Tracefile& coverage, const std::string& folder,
                              const std::vector<UnreachableEntry>& unreachable) {
    const std::string root = folderWithSlash(folder);
    CoverageVerdict verdict;
    Matcher matcher{unreachable};
    for (const auto& [path, file] : coverage.files()) {
        if (path.rfind(root, 0) != 0) continue;
        const std::string name = path.substr(root.size());
        Totals totals;
        // Two of the four cases are problems: neither run nor excused, and both run and excused. A
        // range marked all is thus reported once for each line or direction in it that ran.
        const auto judge = [&](bool ran, const UnreachableEntry* excused, const std::string& what) {
            if (excused) ++totals.listed;
            if (!ran && !excused)
                verdict.problems.push_back(name + ":" + what + " never ran in the suite: add a test that runs it, "
                                                               "or list why it cannot run on the device");
            if (ran && excused)
                verdict.problems.push_back(name + ":" + what + " ran, but the list (line " +
                                           std::to_string(excused->listLine) + ") calls it unreachable: " +
                                           "take it off the list");
        };
        for (const auto& [line, count] : file.lines) {
            ++totals.lines;
            totals.linesRun += count > 0;
            // Marked whatever the count is, since a condition entry only needs its line to exist.
            matcher.findCondition(name, line);
            judge(count > 0, matcher.find(name, line, std::nullopt), std::to_string(line) + " (line)");
        }
        for (const auto& [key, taken] : file.branches) {
            const auto& [line, block, way] = key;
            ++totals.branches;
            // A direction without a count is taken as not run, the same as a count of zero.
            totals.branchesRun += taken.value_or(0) > 0;
            judge(taken.value_or(0) > 0, matcher.find(name, line, std::pair(block, way)),
                  std::to_string(line) + " (" + directionName(block, way) + ")");
        }
        verdict.files.emplace_back(name, totals);
    }
    for (std::size_t i = 0; i < unreachable.size(); ++i)
        if (!matcher.used[i])
            verdict.problems.push_back("the list's line " + std::to_string(unreachable[i].listLine) + " (" +
                                       unreachable[i].file + ":" + std::to_string(unreachable[i].first) +
                                       ") names no line or branch direction of the image: correct or remove it");
    return verdict;
}

// Measures other against what reference ran. The files come from reference alone, so one that only
// other has is left out.
CoverageVerdict compareCoverage(const Tracefile& reference, const Tracefile& other, const std::string& folder,
                                const std::vector<UnreachableEntry>& outOfReach) {
    const std::string root = folderWithSlash(folder);
    CoverageVerdict verdict;
    Matcher matcher{outOfReach};
    for (const auto& [path, file] : reference.files()) {
        if (path.rfind(root, 0) != 0) continue;
        const std::string name = path.substr(root.size());
        const auto theirs = other.files().find(path);
        // A file that other lacks is read as this empty one, so what the reference ran in it
        // counts as missed. It must live as long as ran, which may refer to it.
        const FileCoverage empty;
        const FileCoverage& ran = theirs == other.files().end() ? empty : theirs->second;
        Totals totals;
        // An excused miss keeps its reason in the verdict and a wrong entry lands in listWrong, so
        // problems holds plain misses only. What ran and is not excused leaves no message.
        const auto judge = [&](bool theyRan, const UnreachableEntry* excused, const std::string& what) {
            if (excused) ++totals.listed;
            if (theyRan && excused)
                verdict.listWrong.push_back(name + ":" + what + " ran, but the list (line " +
                                            std::to_string(excused->listLine) + ") says nothing reaches it: " +
                                            "take it off the list");
            else if (!theyRan && excused)
                verdict.excused.push_back(name + ":" + what + ": " + excused->reason);
            else if (!theyRan)
                verdict.problems.push_back(name + ":" + what);
        };
        for (const auto& [line, count] : file.lines) {
            // Skipped before the matcher is asked, so an entry whose lines and directions the
            // reference never ran stays unused and is reported below.
            if (count == 0) continue;
            ++totals.lines;
            const auto found = ran.lines.find(line);
            const bool theyRan = found != ran.lines.end() && found->second > 0;
            totals.linesRun += theyRan;
            judge(theyRan, matcher.find(name, line, std::nullopt), std::to_string(line) + " (line)");
        }
        for (const auto& [key, taken] : file.branches) {
            if (taken.value_or(0) == 0) continue;
            const auto& [line, block, way] = key;
            ++totals.branches;
            const auto found = ran.branches.find(key);
            const bool theyRan = found != ran.branches.end() && found->second.value_or(0) > 0;
            totals.branchesRun += theyRan;
            judge(theyRan, matcher.find(name, line, std::pair(block, way)),
                  std::to_string(line) + " (" + directionName(block, way) + ")");
        }
        verdict.files.emplace_back(name, totals);
    }
    for (std::size_t i = 0; i < outOfReach.size(); ++i)
        if (!matcher.used[i])
            verdict.listWrong.push_back("the list's line " + std::to_string(outOfReach[i].listLine) + " (" +
                                        outOfReach[i].file + ":" + std::to_string(outOfReach[i].first) +
                                        ") names nothing the reference ran: correct or remove it");
    return verdict;
}

// The prefix is plain text, not a folder: "stm32" takes in "stm32f10x/rcc.cpp" as well as
// "stm32.cpp", and an empty one the whole folder. listed stays 0.
Totals totalsOf(const Tracefile& coverage, const std::string& folder, const std::string& prefix) {
    const std::string root = folderWithSlash(folder);
    Totals totals;
    for (const auto& [path, file] : coverage.files()) {
        if (path.rfind(root + prefix, 0) != 0) continue;
        totals.lines += file.lines.size();
        totals.linesRun += file.linesHit();
        totals.branches += file.branches.size();
        totals.branchesRun += file.branchesHit();
    }
    return totals;
}

}  // namespace beamdraw::coverage
