/*
 * Turns a text of drawing commands and @ directives into a sequence of events (bytes to send,
 * pauses, a press, a rate change), one per meaningful line. Data flows from the stream through
 * readLine, which bounds and checks the raw line, to next, which skips blank lines and # lines and
 * hands the rest to a LineReader, and on to decodeEscapes for the bytes. Errors in the content
 * carry the origin and the line number as a ScriptError. ScriptFile::open runs the whole script
 * through a checking reader first and only then hands out a second reader over the same content,
 * so a bad last line is found before any event is delivered.
 */
#include "script.h"

#include "device_text.h"

#include "common/duration.h"
#include "common/printable.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <unistd.h>

namespace beamdraw::command {
namespace {

// Gives -1 for a character that is no hex digit, which the \x escape also uses to mark a digit
// missing at the end of the text.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes off spaces and tabs only, so a CR at the end must be gone before the call. The result is a
// view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A byte-order mark tells the encoding: UTF-8's is dropped; the others are refused, since
// the script is read as UTF-8 (UTF-16 would go out as garbage, a NUL every other byte).
void dropByteOrderMark(std::string& line, const std::string& origin) {
    // With position 0, rfind tries the start of the line alone and does not search the rest.
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) {
        line.erase(0, 3);
        return;
    }
    // substr stops at the end of a short line, so a line of fewer bytes than the mark compares
    // unequal instead of reading past it.
    const auto starts = [&line](std::string_view mark) { return std::string_view(line).substr(0, mark.size()) == mark; };
    using namespace std::string_view_literals;
    // The order matters: the UTF-32 little-endian mark begins with the two bytes of the UTF-16
    // little-endian one, so the longer has to be tried first. The sv suffix keeps the NULs inside
    // the marks, where a plain C string would end.
    const char* encoding = starts("\0\0\xFE\xFF"sv)   ? "UTF-32 (big-endian)"
                           : starts("\xFF\xFE\0\0"sv) ? "UTF-32 (little-endian)"
                           : starts("\xFE\xFF"sv)     ? "UTF-16 (big-endian)"
                           : starts("\xFF\xFE"sv)     ? "UTF-16 (little-endian)"
                                                      : nullptr;
    if (encoding != nullptr)
        throw ScriptError(origin, 1, std::string("the script is ") + encoding +
                                         " text: save it as UTF-8 (e.g. iconv -f UTF-16 -t UTF-8), the encoding "
                                         "scripts are read in");
}

// Raw control bytes have no place in a script of text lines (a tab only where blanks are
// allowed: see the commands' rule); the escapes are the way to send one.
void refuseRawControls(const std::string& line, const std::string& origin, unsigned number) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        // As unsigned, the bytes from 0x80 up, which make up UTF-8's longer characters, pass the
        // test below; as a signed char they would be negative and be refused as controls.
        const auto c = static_cast<unsigned char>(line[i]);
        // A CR passes only as the last byte, where it belongs to a CR LF line end that next takes
        // off.
        if ((c >= 0x20 && c != 0x7F) || c == '\t' || (c == '\r' && i + 1 == line.size())) continue;
        std::string what = "a raw control byte 0x" + std::string(1, "0123456789ABCDEF"[c >> 4]) +
                           "0123456789ABCDEF"[c & 0xF] + " at column " + std::to_string(i + 1) +
                           ": a script is text; write it as an escape (\\0, \\xHH) where it is meant to be sent";
        // The hint about the encoding appears when at least a third of the line is NUL. Four ASCII
        // letters in UTF-16 give 4 NULs in 8 bytes, and 4 * 3 >= 8 holds; one stray NUL in a line
        // of 20 bytes does not reach it.
        const auto nuls = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\0'));
        if (c == 0 && nuls * 3 >= line.size())
            what += " (the line is " + std::to_string(nuls) + " NUL bytes of " + std::to_string(line.size()) +
                    ": is the script UTF-16 or UTF-32? save it as UTF-8)";
        if (c == '\r') what += " (are the line ends CR alone, as an old Mac wrote them? use LF or CR LF)";
        throw ScriptError(origin, number, what);
    }
}

// Interprets a single line and adds its origin and number to whatever goes wrong. It keeps a
// reference to the origin, so it must not outlive the string it was given; next makes a new one
// for each line it interprets.
class LineReader {
public:
    LineReader(const std::string& origin, unsigned line) : origin_(origin), line_(line) {}

    [[noreturn]] void fail(const std::string& what) const { throw ScriptError(origin_, line_, what); }

    // `column`: where the directive starts in its line (1-based).
    ScriptEvent directive(std::string_view text, std::size_t column) const {
        // Without a blank, space is npos: the name is then the whole text and the argument empty.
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
            // from_chars stops at the first character that is no digit, so the end is compared
            // too: 38400x would otherwise pass as 38400. A sign or a number too large for the
            // field is refused as well.
            const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), event.baud);
            if (argument.empty() || error != std::errc{} || end != argument.data() + argument.size() ||
                event.baud == 0 || event.baud > 10'000'000)
                fail("@baud needs a bit rate from 1 to 10000000, e.g. @baud 38400 (got '" + std::string(argument) +
                     "')");
        } else if (name == "@raw") {
            event.kind = ScriptEvent::Kind::Send;
            // Searched in the text rather than taken from the argument, because the position is
            // needed for error columns. For "@raw  Line(1," at column 1 the blanks are at 4 and 5,
            // start is 6, and the column passed on is 7.
            const std::size_t start = text.find_first_not_of(" \t", name.size());
            if (start != std::string_view::npos) event.bytes = decode(text.substr(start), column + start);
            // Guarantees that a Send event has at least one byte; ScriptFile::open relies on this
            // when it looks at the last one.
            if (event.bytes.empty()) fail("@raw needs the bytes to send, e.g. @raw Line(1,");
        } else {
            fail("unknown directive '" + std::string(name) + "': the directives are @pause DURATION, "
                 "@pause-after-nul DURATION, @press, @baud N and @raw TEXT (a command starting with @ is written \\x40...)");
        }
        return event;
    }

    // Takes the line with its blanks, which are sent as part of the command, so columns count from
    // 1. A \0 escape in the text adds a NUL of its own before the closing one.
    ScriptEvent command(std::string_view text) const {
        ScriptEvent event;
        event.line = line_;
        event.bytes = decode(text, 1);
        event.bytes.push_back('\0');
        return event;
    }

private:
    // Gives the errors of decodeEscapes, which knows columns but no lines, the origin and line
    // number.
    std::string decode(std::string_view text, std::size_t column) const {
        try {
            return decodeEscapes(std::string(text), column);
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
    }

    const std::string& origin_;
    unsigned line_;
};

}  // namespace

ScriptError::ScriptError(const std::string& origin, unsigned line, const std::string& what)
    : std::runtime_error(origin + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what),
      line_(line) {}

// Walks the text once, with typed marking where the plain text not yet converted begins. Each
// backslash first flushes that stretch, then adds its own byte directly, so an escaped byte never
// passes through the conversion for typed text. The column is that of the text's first byte and
// columns count bytes.
std::string decodeEscapes(const std::string& text, std::size_t column) {
    std::string bytes;
    // The text between escapes is what a person typed: UTF-8, turned into the device's
    // bytes by the one rule for texts (what its font cannot show is refused).
    std::size_t typed = 0;
    const auto takeTyped = [&](std::size_t end) {
        if (end == typed) return;
        try {
            bytes += toDeviceText(std::string_view(text).substr(typed, end - typed), Unshowable::Refuse,
                                  column + typed).bytes;
        } catch (const UnshowableText& e) {
            throw std::invalid_argument(std::string(e.what()) + "; write \\xHH to send a byte as it is");
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        takeTyped(i);
        const std::string at = " (column " + std::to_string(column + i) + ")";
        if (i + 1 == text.size())
            throw std::invalid_argument("a backslash ends the line" + at + ": write \\\\ for a backslash itself");
        const char kind = text[++i];
        switch (kind) {
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case 'r': bytes += '\r'; break;
        case '0': bytes += '\0'; break;
        case '\\': bytes += '\\'; break;
        case 'x': {
            // Here i stands on the x. Each digit is looked up only if it lies within the text, so
            // a cut-off \x4 fails with the message below. For \x41 the digits 4 and 1 give 4 * 16
            // + 1 = 65, the letter A.
            const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) throw std::invalid_argument("\\x needs two hex digits, e.g. \\x41 for A" + at);
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            throw std::invalid_argument("unknown escape \\" + printable(std::string_view(&kind, 1)) + at +
                                        ": the escapes are \\n \\t \\r \\\\ \\0 \\xHH");
        }
        // i is on the escape's last character by now, so plain text resumes one behind it.
        typed = i + 1;
    }
    takeTyped(text.size());
    return bytes;
}

// Returns false only when the stream ends before giving a byte. An empty line returns true, and so
// does a last line without a newline. The order of the steps after reading matters: the mark is
// handled before the control check, which would otherwise blame a UTF-16 script's NULs, and a line
// is copied only once it has passed both.
bool ScriptReader::readLine(std::string& line) {
    line.clear();
    std::streambuf* buffer = in_.rdbuf();
    if (buffer == nullptr) return false;
    bool any = false;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) break;
        any = true;
        if (c == '\n') break;
        // Tested before the byte is added: a line of exactly kMaxScriptLine bytes is accepted, and
        // memory stays bounded even when no newline ever comes. The line is not counted yet, hence
        // the + 1 in the error.
        if (line.size() == kMaxScriptLine)
            throw ScriptError(origin_, number_ + 1,
                              "the line is longer than " + std::to_string(kMaxScriptLine) +
                                  " bytes: a command holds at most 1099 bytes; is this a script of commands?");
        line.push_back(static_cast<char>(c));
    }
    if (!any) return false;
    ++number_;
    if (number_ == 1) dropByteOrderMark(line, origin_);
    refuseRawControls(line, origin_, number_);
    if (copy_ != nullptr) {
        // The 1 is the newline written behind each line, also behind a last line that had none.
        copied_ += line.size() + 1;
        if (copied_ > largestCopy_)
            throw ScriptError(origin_, number_,
                              "standard input holds more than " + std::to_string(largestCopy_ >> 20) +
                                  " MiB of script by this line, more than is copied to check it first: give the "
                                  "script as a file, which is checked where it lies");
        copy_->write(line.data(), static_cast<std::streamsize>(line.size())).put('\n');
        if (!*copy_) throw ScriptError(origin_, number_, "cannot keep a copy of standard input: is the disk full?");
    }
    return true;
}

// Returns nothing at the end of the script. The trimmed view only decides what kind of line it is:
// a directive is read from it, while a command is read from the whole line.
std::optional<ScriptEvent> ScriptReader::next() {
    std::string line;
    while (readLine(line)) {
        // Has to come before trim, which leaves a CR standing: a blank line ending in CR LF would
        // otherwise count as a command.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string_view content = trim(line);
        if (content.empty() || content.front() == '#') continue;
        const LineReader reader(origin_, number_);
        ScriptEvent event = content.front() == '@' ? reader.directive(content, line.find_first_not_of(" \t") + 1)
                                                   : reader.command(line);
        addSilence(event);
        return event;
    }
    return std::nullopt;
}

// The pauses, each within range, may still add up to more than any run lasts (and beyond
// what the clock holds): the line that crosses the bound is named.
void ScriptReader::addSilence(const ScriptEvent& event) {
    const auto grow = [this](std::uint64_t picoseconds) {
        silence_ += picoseconds;  // never past 2 * kLongestDuration: no overflow
        if (silence_ > kLongestDuration)
            throw ScriptError(origin_, number_,
                              "the script's pauses add up to more than " + std::to_string(kLongestDuration / kSecond) +
                                  " s by this line, longer than any run may last (0 to " +
                                  std::to_string(kLongestDuration / kSecond) + " s in all): shorten them");
    };
    if (event.kind == ScriptEvent::Kind::Pause) grow(event.picoseconds);
    // Applies to the sends that follow, until the next such directive replaces it.
    if (event.kind == ScriptEvent::Kind::PauseAfterNul) pauseAfterNul_ = event.picoseconds;
    // Counts the NULs and not the events: with 5 ms set, a command with one \0 escape inside holds
    // two NULs and adds 10 ms. A @raw without a NUL adds nothing.
    if (event.kind == ScriptEvent::Kind::Send)
        for (const char byte : event.bytes)
            if (byte == '\0') grow(pauseAfterNul_);
}

// Holds all events in memory, and the first bad line throws, so no partial script is returned.
Script parseScript(std::istream& in, const std::string& origin) {
    Script script;
    script.origin = origin;
    ScriptReader reader(in, origin);
    while (auto event = reader.next()) script.events.push_back(std::move(*event));
    return script;
}

std::unique_ptr<ScriptFile> ScriptFile::open(const std::filesystem::path& path, std::uint64_t largestCopy) {
    std::unique_ptr<ScriptFile> file(new ScriptFile);
    std::string origin = path.string();
    if (path == "-") {
        // Standard input can be read once: it is checked while it is copied, and the copy
        // (a temporary file, gone once closed) is what is sent.
        origin = "stdin";
        const char* folder = std::getenv("TMPDIR");
        // mkstemp writes the name it chose over the X characters, so the string must be writable;
        // the later opens and the unlink use the changed name.
        std::string name = std::string(folder && *folder ? folder : "/tmp") + "/beamdraw-script-XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0) throw ScriptError(origin, 0, "cannot make a temporary copy of standard input in " + name);
        ::close(fd);
        std::ofstream copy(name, std::ios::binary | std::ios::trunc);
        // Both streams must be open before the unlink: the file then stays usable through them
        // without a name, and disappears when they close, also if an error is thrown.
        file->stream_.open(name, std::ios::binary);
        ::unlink(name.c_str());
        if (!copy || !file->stream_) throw ScriptError(origin, 0, "cannot make a temporary copy of standard input");
        ScriptReader check(std::cin, origin, &copy, largestCopy);
        while (auto event = check.next()) {
            if (event->kind != ScriptEvent::Kind::Send) continue;
            file->bytes_ += event->bytes.size();
            // Counts sends whose last byte is NUL, so a @raw that ends in \0 counts as a command
            // too, and NULs further inside do not count extra.
            if (event->bytes.back() == '\0') ++file->commands_;
        }
        // A read that failed ends the stream as its end would: told apart by the C stream
        // beneath (a closed standard input is no empty script).
        if (std::ferror(stdin))
            throw ScriptError(origin, 0, "standard input cannot be read: give the script as a file, or pipe it in");
        // Pushes out what is still buffered, so that a full disk shows in the test below and the
        // reader of the copy finds every line.
        copy.flush();
        if (!copy) throw ScriptError(origin, 0, "cannot keep a copy of standard input: is the disk full?");
    } else {
        std::error_code error;
        // With an error code, status does not throw. A path that does not exist passes both tests
        // below and is reported when opening fails.
        const auto status = std::filesystem::status(path, error);
        if (std::filesystem::is_directory(status))
            throw ScriptError(origin, 0, "is a folder, not a script: give a file of commands");
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
            throw ScriptError(origin, 0, "is not a regular file (a device, a pipe or a socket): give a file of "
                                         "commands, or - to read standard input");
        file->stream_.open(path, std::ios::binary);
        if (!file->stream_)
            throw ScriptError(origin, 0, "cannot be opened: check the script's path and its read permission");
        ScriptReader check(file->stream_, origin);
        while (auto event = check.next()) {
            if (event->kind != ScriptEvent::Kind::Send) continue;
            file->bytes_ += event->bytes.size();
            if (event->bytes.back() == '\0') ++file->commands_;
        }
        // The check left the stream at its end; the reader made below has to start again at the
        // first byte.
        file->stream_.clear();
        file->stream_.seekg(0);
        if (!file->stream_) throw ScriptError(origin, 0, "cannot be read a second time: give a regular file");
    }
    // A fresh reader counts lines and pauses from zero. It works on the stream inside the
    // ScriptFile, so it must not be used after that object is gone.
    file->reader_ = std::make_unique<ScriptReader>(file->stream_, origin);
    return file;
}

ScriptFile::~ScriptFile() = default;

}  // namespace beamdraw::command
