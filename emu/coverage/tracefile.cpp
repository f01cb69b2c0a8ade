/*
 * Reads, merges and writes lcov tracefiles, held as maps keyed by path, function name, line and
 * branch. Parser walks the text line by line: SF opens a file's record, the tags after it fill
 * that record, and end_of_record closes it. Counts for the same key are added both while parsing
 * and in merge, and they stop at the largest 64-bit value instead of wrapping. Totals are not
 * stored; format works them out from the maps, whose order also makes its output the same for
 * equal content.
 */
#include "emu/coverage/tracefile.h"

#include "common/printable.h"

#include <charconv>
#include <limits>
#include <sstream>
#include <vector>

namespace beamdraw::coverage {
namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    // max - b cannot wrap, so the test is sound for any input: with a = max - 1 and b = 5, a > max
    // - 5 holds and the result is max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An absent count means the branch never ran, which differs from a direction never taken: absent
// plus 0 is 0, and only two absent counts stay absent. The last call picks the plain overload, as
// both arguments are plain numbers.
std::optional<std::uint64_t> saturatingAdd(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return saturatingAdd(*a, *b);
}

// The views point into the caller's text, so a Parser must not outlive it. run uses up the
// position, so each text needs its own Parser.
class Parser {
public:
    Parser(std::string_view text, std::string_view origin) : text_(text), origin_(origin) {}

    Tracefile run() {
        std::optional<std::string> testName;
        std::map<std::string, FileCoverage> files;
        // Points into files; std::map keeps its elements in place when others are added, so the
        // pointer stays valid until end_of_record.
        FileCoverage* record = nullptr;
        while (nextLine()) {
            if (line_.empty()) continue;
            const std::size_t colon = line_.find(':');
            const std::string_view tag = colon == std::string_view::npos ? line_ : line_.substr(0, colon);
            const std::string_view value = colon == std::string_view::npos ? std::string_view{} : line_.substr(colon + 1);
            if (tag == "end_of_record") {
                if (!record) fail("end_of_record without SF: before it");
                record = nullptr;
                continue;
            }
            if (colon == std::string_view::npos) fail("no TAG:VALUE line");
            if (tag == "TN") {
                // A repeated TN is accepted as long as the name is the same, since format writes
                // one per file.
                if (testName && *testName != value)
                    fail("a second test name '" + std::string(value) + "' beside '" + *testName + "'");
                testName = std::string(value);
                continue;
            }
            if (tag == "SF") {
                if (record) fail("SF: inside the record of another file (end_of_record missing)");
                if (value.empty()) fail("SF: without a file name");
                // A path seen before reopens its record, and the new counts add to the old ones.
                record = &files[std::string(value)];
                continue;
            }
            if (!record) fail(std::string(tag) + ": outside a file's record (SF: missing)");
            // A function name may hold commas, so FN and FNDA split only at the first:
            // 12,f(int,int) gives 12 and f(int,int).
            const std::vector<std::string_view> fields = split(value, tag == "FN" || tag == "FNDA" ? 2 : 4);
            if (tag == "DA") {
                // The optional third field, a checksum in lcov's format, is accepted and not kept.
                if (fields.size() < 2 || fields.size() > 3) fail("DA: wants LINE,COUNT");
                auto& count = record->lines[line(fields[0])];
                count = saturatingAdd(count, number(fields[1]));
            } else if (tag == "BRDA") {
                if (fields.size() != 4) fail("BRDA: wants LINE,BLOCK,BRANCH,TAKEN");
                const FileCoverage::BranchKey key{line(fields[0]), index(fields[1]), index(fields[2])};
                const std::optional<std::uint64_t> taken =
                    fields[3] == "-" ? std::nullopt : std::optional<std::uint64_t>(number(fields[3]));
                auto [entry, added] = record->branches.try_emplace(key, taken);
                if (!added) entry->second = saturatingAdd(entry->second, taken);
            } else if (tag == "FN") {
                if (fields.size() != 2 || fields[1].empty()) fail("FN: wants LINE,NAME");
                // FN and FNDA may come in either order, as each creates the entry if needed and
                // sets only its own part.
                record->functions[std::string(fields[1])].line = line(fields[0]);
            } else if (tag == "FNDA") {
                if (fields.size() != 2 || fields[1].empty()) fail("FNDA: wants COUNT,NAME");
                auto& function = record->functions[std::string(fields[1])];
                function.count = saturatingAdd(function.count, number(fields[0]));
            } else if (tag == "FNF" || tag == "FNH" || tag == "LF" || tag == "LH" || tag == "BRF" || tag == "BRH") {
                number(value);  // totals: made anew from the records
            } else {
                fail("unknown tag '" + std::string(tag) + "'");
            }
        }
        if (record) fail("the last record has no end_of_record");
        for (const auto& [file, coverage] : files)
            for (const auto& [name, function] : coverage.functions)
                if (function.line == 0) {
                    lineNumber_ = 0;
                    fail("FNDA: for '" + name + "' in " + file + " has no FN: line");
                }
        Tracefile result(testName.value_or(""));
        result.files() = std::move(files);
        return result;
    }

private:
    bool nextLine() {
        if (position_ >= text_.size()) return false;
        std::size_t end = text_.find('\n', position_);
        // A last line without a newline runs to the end of the text; end + 1 then lies past it and
        // the next call stops.
        if (end == std::string_view::npos) end = text_.size();
        line_ = text_.substr(position_, end - position_);
        if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
        position_ = end + 1;
        ++lineNumber_;
        return true;
    }

    static std::vector<std::string_view> split(std::string_view value, std::size_t most) {
        std::vector<std::string_view> fields;
        // Leaves room for the rest as the last field: with most = 4, the value 1,2,3,4,5 gives 1,
        // 2, 3 and 4,5. An empty value gives one empty field.
        while (fields.size() + 1 < most) {
            const std::size_t comma = value.find(',');
            if (comma == std::string_view::npos) break;
            fields.push_back(value.substr(0, comma));
            value.remove_prefix(comma + 1);
        }
        fields.push_back(value);
        return fields;
    }

    std::uint64_t number(std::string_view text) {
        std::uint64_t value = 0;
        // from_chars stops at the first character that is no digit, so the end must be checked:
        // 12x reads as 12 but is refused. A value too large for 64 bits sets error.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc{} || end != text.data() + text.size())
            fail("'" + std::string(text) + "' is no count");
        return value;
    }
    std::uint32_t index(std::string_view text) {
        const std::uint64_t value = number(text);
        if (value > std::numeric_limits<std::uint32_t>::max()) fail("'" + std::string(text) + "' is too large");
        return static_cast<std::uint32_t>(value);
    }
    std::uint32_t line(std::string_view text) {
        const std::uint32_t value = index(text);
        if (value == 0) fail("line 0 is no line");
        return value;
    }

    [[noreturn]] void fail(const std::string& what) const {
        std::string where(origin_);
        if (lineNumber_ > 0) where += ":" + std::to_string(lineNumber_);
        // What it quotes of the file is made safe to print: a binary file's escape sequences stay off the terminal.
        throw TracefileError(where + ": " + printable(what));
    }

    std::string_view text_;
    std::string_view origin_;
    std::string_view line_;
    std::size_t position_ = 0;
    std::size_t lineNumber_ = 0;
};

}  // namespace

std::size_t FileCoverage::linesHit() const {
    std::size_t hit = 0;
    for (const auto& [line, count] : lines) hit += count > 0;
    return hit;
}

std::size_t FileCoverage::branchesHit() const {
    std::size_t hit = 0;
    // A branch that never ran has no count and is no hit, though format still includes it in BRF.
    for (const auto& [key, taken] : branches) hit += taken.value_or(0) > 0;
    return hit;
}

Tracefile Tracefile::parse(std::string_view text, std::string_view origin) { return Parser(text, origin).run(); }

std::string Tracefile::format() const {
    std::ostringstream out;
    for (const auto& [path, file] : files_) {
        out << "TN:" << testName_ << "\nSF:" << path << "\n";
        std::size_t functionsHit = 0;
        for (const auto& [name, function] : file.functions) out << "FN:" << function.line << "," << name << "\n";
        for (const auto& [name, function] : file.functions) {
            out << "FNDA:" << function.count << "," << name << "\n";
            functionsHit += function.count > 0;
        }
        out << "FNF:" << file.functions.size() << "\nFNH:" << functionsHit << "\n";
        for (const auto& [key, taken] : file.branches) {
            const auto& [line, block, branch] = key;
            out << "BRDA:" << line << "," << block << "," << branch << ",";
            if (taken)
                out << *taken << "\n";
            else
                out << "-\n";
        }
        out << "BRF:" << file.branches.size() << "\nBRH:" << file.branchesHit() << "\n";
        for (const auto& [line, count] : file.lines) out << "DA:" << line << "," << count << "\n";
        out << "LF:" << file.lines.size() << "\nLH:" << file.linesHit() << "\nend_of_record\n";
    }
    return out.str();
}

void Tracefile::merge(const Tracefile& other) {
    // An account with neither files nor a name is neutral: adding it changes nothing, and adding
    // to it takes over the other's name. The name check throws before any count is touched.
    if (other.files_.empty() && other.testName_.empty()) return;
    if (files_.empty() && testName_.empty())
        testName_ = other.testName_;
    else if (other.testName_ != testName_)
        throw TracefileError("coverage of '" + other.testName_ + "' cannot be added to coverage of '" + testName_ +
                             "': they are of different images");
    for (const auto& [path, theirs] : other.files_) {
        FileCoverage& ours = files_[path];
        for (const auto& [name, function] : theirs.functions) {
            auto& mine = ours.functions[name];
            mine.line = function.line;
            mine.count = saturatingAdd(mine.count, function.count);
        }
        for (const auto& [line, count] : theirs.lines) ours.lines[line] = saturatingAdd(ours.lines[line], count);
        for (const auto& [key, taken] : theirs.branches) {
            auto [entry, added] = ours.branches.try_emplace(key, taken);
            if (!added) entry->second = saturatingAdd(entry->second, taken);
        }
    }
}

}  // namespace beamdraw::coverage
