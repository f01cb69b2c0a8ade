// The run's standard output and error, written so that a stop signal is honoured however the
// reader behaves. A reader that stops reading (a pipe into a stalled program, a terminal held
// by Ctrl-S) would hold a plain write, and with it the whole run, while the stop signal waits
// unread on its descriptor. Here every write waits for room and for the stop descriptor
// together: once it is readable the stream waits at most kGrace more for room, then drops what
// it cannot write and fails, as a full disk does (the run's files are still written).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>

namespace beamdraw::sim {

class StopAwareOutput : public std::streambuf {
public:
    static constexpr auto kGrace = std::chrono::seconds(1);

    // Writes stream's text to fd from now until destroyed (then the stream's own buffer again).
    // stopTaken: whether the stop was already taken off the descriptor (by the run, which ends).
    StopAwareOutput(std::ostream& stream, int fd, int stopDescriptor, std::function<bool()> stopTaken);
    ~StopAwareOutput() override;
    StopAwareOutput(const StopAwareOutput&) = delete;
    StopAwareOutput& operator=(const StopAwareOutput&) = delete;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    bool drain();  // false: what waited could not be written (dropped)

    std::ostream& stream_;
    std::streambuf* previous_;
    int fd_;
    int stop_;
    std::function<bool()> stopTaken_;
    std::optional<std::chrono::steady_clock::time_point> stoppedAt_;
    std::array<char, 8192> buffer_{};
};

}  // namespace beamdraw::sim
