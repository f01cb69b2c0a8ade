// The input script: what the remote sender transmits, one command a line.
//
//   Print(10,20,Hello)      a command: the line's bytes, then a NUL
//   # a comment             (lines whose first non-blank character is #; blank lines too)
//   @pause 50ms             the sender stays silent for that long
//   @pause-after-nul 5ms    from here on it also pauses that long behind each NUL
//   @press                  the device's button is pushed once everything before is sent
//   @baud 38400             the sender's bit rate from here on
//   @raw Line(1,            bytes without the NUL (a command the sender breaks off)
//
// Escapes in commands and @raw: \n \t \r \\ \0 \xHH (two hex digits); a line that must
// start with @ or # writes it as \x40 or \x23. A line is taken as it stands otherwise,
// blanks included; only a CR before the line end is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::sim {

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

struct Script {
    std::string origin;  // the file's name, or "stdin"
    std::vector<ScriptEvent> events;
};

// Throws ScriptError.
Script parseScript(std::istream& in, const std::string& origin);
// "-" reads standard input. Throws ScriptError, also for a file that cannot be read.
Script loadScript(const std::filesystem::path& path);

// The bytes a command or @raw line stands for, escapes decoded. Throws std::invalid_argument.
std::string decodeEscapes(const std::string& text);

}  // namespace beamdraw::sim
