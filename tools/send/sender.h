// Sends commands to the device: each command's bytes and its NUL, then the pause the
// device needs to draw it (command/pacing.h), or a fixed pause; script pauses and rate
// changes as the script says. The link's own time is kept too: a port may take bytes
// faster than the line carries them (a pseudo-terminal has no rate at all), so a pause
// starts when the last byte is on the line at the port's rate, not when write() returns.
#pragma once

#include "command/pacing.h"
#include "command/script.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace beamdraw::send {

class Port;
class StopSignals;

// Events to send: a script, or commands made from the command line.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual std::optional<command::ScriptEvent> next() = 0;
};

class CommandList : public EventSource {
public:
    // Command texts without their NUL.
    explicit CommandList(std::vector<std::string> commands) : commands_(std::move(commands)) {}
    std::optional<command::ScriptEvent> next() override;

private:
    std::vector<std::string> commands_;
    std::size_t next_ = 0;
};

class ScriptEvents : public EventSource {
public:
    explicit ScriptEvents(command::ScriptReader& reader) : reader_(reader) {}
    std::optional<command::ScriptEvent> next() override { return reader_.next(); }

private:
    command::ScriptReader& reader_;
};

struct SendTotals {
    std::uint64_t commands = 0;  // NULs sent
    std::uint64_t bytes = 0;
    std::uint64_t pausePicoseconds = 0;  // pauses behind NULs and from the script
    std::uint64_t wirePicoseconds = 0;   // the bytes' time on the line
    bool stopped = false;                // a stop signal ended the send early
};

class Sender {
public:
    // Told of the totals so far after each command (for a progress line).
    using ProgressFn = std::function<void(const SendTotals&)>;

    Sender(Port& port, command::PaceSettings pacing, StopSignals& stops, ProgressFn progress = {});

    // Sends everything, or up to the command in progress when a stop signal arrives.
    // Throws SendError, command::ScriptError.
    SendTotals run(EventSource& events);
    // Notes for the user (a @press the sender cannot carry out).
    const std::vector<std::string>& notes() const { return notes_; }
    // The pause behind each NUL from here on: fixed, or worked out (nothing). For an event
    // source that says so between two events (the page's sender, which mixes typed commands
    // and scripts with pauses of their own).
    void setFixedPause(std::optional<std::uint64_t> pause) { pacing_.fixedPause = pause; }

private:
    void sendBytes(const std::string& bytes);
    void afterNul();
    void waitUntil(std::uint64_t picoseconds);
    std::uint64_t now() const;

    Port& port_;
    command::PaceSettings pacing_;
    StopSignals& stops_;
    ProgressFn progress_;
    SendTotals totals_;
    command::CommandText command_;    // the command being sent, for its pause
    std::uint64_t lineFreeAt_ = 0;     // when the last byte written is off the line
    std::vector<std::string> notes_;
};

}  // namespace beamdraw::send
