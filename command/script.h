// The command script: what a sender transmits, one command a line. The simulator's
// script sender and beamdraw-send read the same format with this one parser.
//
//   Print(10,20,Hello)      a command: the line's bytes, then a NUL
//   # a comment             (lines whose first non-blank character is #; blank lines too)
//   @pause 50ms             the sender stays silent for that long
//   @pause-after-nul 5ms    from here on it pauses that long behind each NUL (instead of
//                           the pause worked out from what the command draws; 0: none)
//   @press                  the device's button is pushed once everything before is sent
//   @baud 38400             the sender's bit rate from here on
//   @raw Line(1,            bytes without the NUL (a command the sender breaks off)
//
// Escapes in commands and @raw: \n \t \r \\ \0 \xHH (two hex digits); a line that must
// start with @ or # writes it as \x40 or \x23. A line is taken as it stands otherwise,
// blanks included; only a CR before the line end is dropped. Columns in messages count
// from 1.
//
// A script is read as it is sent (ScriptReader, one event at a time), so a long script
// costs no more memory than its longest line; ScriptFile checks the whole file first,
// storing nothing, so a bad line stops a run before anything is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::command {

// A line the script cannot be read from: the message starts "origin:line: " (just
// "origin: " when the whole file cannot be read).
class ScriptError : public std::runtime_error {
public:
    ScriptError(const std::string& origin, unsigned line, const std::string& what);
    unsigned line() const { return line_; }

private:
    unsigned line_;
};

struct ScriptEvent {
    enum class Kind { Send, Pause, PauseAfterNul, Press, Baud };
    Kind kind = Kind::Send;
    std::string bytes;             // Send: what goes on the line (a command's NUL included)
    std::uint64_t picoseconds = 0;  // Pause, PauseAfterNul
    std::uint32_t baud = 0;         // Baud
    unsigned line = 0;              // where the script says it
};

// A line longer than this is refused: the device keeps 1099 bytes of a command, and a
// bound keeps a file without line ends (or /dev/zero) from filling memory.
inline constexpr std::size_t kMaxScriptLine = 16 * 1024 * 1024;

// Reads events one at a time from a stream the caller keeps open.
class ScriptReader {
public:
    // Every line read is also written to `copy` when given (standard input's spool), at most
    // `largestCopy` bytes: a line beyond is a ScriptError.
    ScriptReader(std::istream& in, std::string origin, std::ostream* copy = nullptr,
                 std::uint64_t largestCopy = ~std::uint64_t{0})
        : in_(in), origin_(std::move(origin)), copy_(copy), largestCopy_(largestCopy) {}

    // The next event, or nullopt at the end. Throws ScriptError.
    std::optional<ScriptEvent> next();
    const std::string& origin() const { return origin_; }

private:
    bool readLine(std::string& line);
    void addSilence(const ScriptEvent& event);

    std::istream& in_;
    std::string origin_;
    std::ostream* copy_;
    std::uint64_t largestCopy_;
    std::uint64_t copied_ = 0;
    unsigned number_ = 0;
    std::uint64_t silence_ = 0;        // the pauses so far, at most kLongestDuration
    std::uint64_t pauseAfterNul_ = 0;  // the last @pause-after-nul
};

// A whole script in memory, for small inputs and tests.
struct Script {
    std::string origin;  // the file's name, or "stdin"
    std::vector<ScriptEvent> events;
};
// Throws ScriptError.
Script parseScript(std::istream& in, const std::string& origin);

// A script file, checked whole when opened, then read again from its start as it is
// sent. "-" is standard input, copied to an unnamed temporary file while it is checked: at
// most `largestCopy` bytes of it, so that a producer that never ends (yes ClearLCD | ...)
// is refused instead of filling the disk (a file is checked where it lies, without a copy).
class ScriptFile {
public:
    static constexpr std::uint64_t kLargestCopy = std::uint64_t{256} << 20;
    // Throws ScriptError for a bad line, a file that is no readable regular file, or standard
    // input longer than largestCopy.
    static std::unique_ptr<ScriptFile> open(const std::filesystem::path& path, std::uint64_t largestCopy = kLargestCopy);
    ~ScriptFile();

    ScriptReader& reader() { return *reader_; }
    // What the check found: commands (lines that end in a NUL) and bytes to send.
    std::uint64_t commands() const { return commands_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    ScriptFile() = default;

    std::ifstream stream_;
    std::unique_ptr<ScriptReader> reader_;
    std::uint64_t commands_ = 0, bytes_ = 0;
};

// The bytes a command or @raw line stands for, escapes decoded. `column` is where the
// text starts in its line (1-based), for the error. Throws std::invalid_argument.
std::string decodeEscapes(const std::string& text, std::size_t column = 1);

}  // namespace beamdraw::command
