/*
 * Turns script text into a list of events and hands it back whole. loadScript picks the stream,
 * parseScript walks it line by line, and a LineReader made for each line with content turns it
 * into one ScriptEvent. Bad escapes and durations surface as std::invalid_argument, which knows no
 * place, so the LineReader rethrows them as ScriptError with origin and line. The first bad line
 * ends the parse: a caller gets the full list or an exception.
 */
#include "script.h"

#include "common/duration.h"

#include <charconv>
#include <fstream>
#include <iostream>

namespace beamdraw::sim {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result is a view into the caller's text and is valid only while that text is; blanks alone
// give an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

class LineReader {
public:
    LineReader(std::string origin, unsigned line) : origin_(std::move(origin)), line_(line) {}

    // [[noreturn]] lets decode() end in a catch block that calls this, with no return value behind
    // it.
    [[noreturn]] void fail(const std::string& what) const { throw ScriptError(origin_, line_, what); }

    ScriptEvent directive(std::string_view text) const {
        const std::size_t space = text.find_first_of(" \t");
        const std::string_view name = text.substr(0, space);
        const std::string_view argument = space == std::string_view::npos ? "" : trim(text.substr(space));
        ScriptEvent event;
        event.line = line_;
        if (name == "@pause" || name == "@pause-after-nul") {
            event.kind = name == "@pause" ? ScriptEvent::Kind::Pause : ScriptEvent::Kind::PauseAfterNul;
            try {
                event.picoseconds = parseDuration(argument);
            } catch (const std::invalid_argument& e) {
                fail(std::string(name) + " needs a duration: " + e.what());
            }
        } else if (name == "@press") {
            if (!argument.empty()) fail("@press takes nothing after it (got '" + std::string(argument) + "')");
            event.kind = ScriptEvent::Kind::Press;
        } else if (name == "@baud") {
            event.kind = ScriptEvent::Kind::Baud;
            const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), event.baud);
            // from_chars stops at the first character that is no digit, so the end is checked too:
            // 38400x yields 38400 but leaves the x, and is refused.
            if (argument.empty() || error != std::errc{} || end != argument.data() + argument.size() ||
                event.baud == 0 || event.baud > 10'000'000)
                fail("@baud needs a bit rate from 1 to 10000000, e.g. @baud 38400 (got '" + std::string(argument) +
                     "')");
        } else if (name == "@raw") {
            event.kind = ScriptEvent::Kind::Send;
            // Blanks between the name and the text are skipped; a leading blank that must be sent
            // is written \x20.
            const std::size_t start = text.find_first_not_of(" \t", name.size());
            event.bytes = decode(start == std::string_view::npos ? "" : text.substr(start));
            if (event.bytes.empty()) fail("@raw needs the bytes to send, e.g. @raw Line(1,");
        } else {
            fail("unknown directive '" + std::string(name) + "': the directives are @pause DURATION, "
                 "@pause-after-nul DURATION, @press, @baud N and @raw TEXT (a command starting with @ is written \\x40...)");
        }
        return event;
    }

    ScriptEvent command(std::string_view text) const {
        ScriptEvent event;
        event.line = line_;
        event.bytes = decode(text);
        // Added after decoding, so a \0 inside the text makes two commands in one event: A\0B
        // becomes A, NUL, B, NUL.
        event.bytes.push_back('\0');
        return event;
    }

private:
    std::string decode(std::string_view text) const {
        try {
            return decodeEscapes(std::string(text));
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
    }

    std::string origin_;
    unsigned line_;
};

}  // namespace

ScriptError::ScriptError(const std::string& origin, unsigned line, const std::string& what)
    : std::runtime_error(origin + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what),
      line_(line) {}

std::string decodeEscapes(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (i + 1 == text.size())
            throw std::invalid_argument("a backslash ends the line: write \\\\ for a backslash itself");
        const char kind = text[++i];
        switch (kind) {
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case 'r': bytes += '\r'; break;
        case '0': bytes += '\0'; break;
        case '\\': bytes += '\\'; break;
        case 'x': {
            // A digit beyond the end of the text counts as -1, so a line ending in \x4 is refused,
            // not read past its end.
            const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            // i is the zero-based index of the x, which equals the one-based column of its
            // backslash; for @raw it counts from the start of the bytes.
            if (high < 0 || low < 0)
                throw std::invalid_argument("\\x needs two hex digits, e.g. \\x41 for A (column " +
                                            std::to_string(i) + ")");
            bytes += static_cast<char>(high * 16 + low);
            // \x41 gave 4 * 16 + 1 = 65; this skips both digits, and the loop's ++i leaves the
            // last one.
            i += 2;
            break;
        }
        default:
            throw std::invalid_argument(std::string("unknown escape \\") + kind + " (column " + std::to_string(i) +
                                        "): the escapes are \\n \\t \\r \\\\ \\0 \\xHH");
        }
    }
    return bytes;
}

Script parseScript(std::istream& in, const std::string& origin) {
    Script script;
    script.origin = origin;
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string_view content = trim(line);
        if (content.empty() || content.front() == '#') continue;
        const LineReader reader(origin, number);
        // The trimmed text decides the kind, so an indented @ is a directive too, while a command
        // gets the untrimmed line and keeps its blanks.
        script.events.push_back(content.front() == '@' ? reader.directive(content) : reader.command(line));
    }
    // getline stops at a normal end of input too; bad() singles out a read error, which struck the
    // line after the last one counted.
    if (in.bad()) throw ScriptError(origin, number + 1, "reading failed: check that the script is a readable file");
    return script;
}

Script loadScript(const std::filesystem::path& path) {
    if (path == "-") return parseScript(std::cin, "stdin");
    std::error_code error;
    // On Linux an ifstream can open a folder and fail only when read, so that is ruled out first;
    // a missing path gives false here and fails at the open below.
    if (std::filesystem::is_directory(path, error))
        throw ScriptError(path.string(), 0, "is a folder, not a script: give a file of commands");
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ScriptError(path.string(), 0, "cannot be opened: check the script's path and its read permission");
    return parseScript(file, path.string());
}

}  // namespace beamdraw::sim
