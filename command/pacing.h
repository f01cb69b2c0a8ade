// How long a sender waits behind a command's NUL so that the device has drawn it before
// the next command's second byte arrives (the receiver holds one byte; a second one that
// completes while the device draws is lost to overrun).
//
// The pause is the command's drawing time, from its predicted host calls and the service
// cost table the simulator charges (device/service_costs.h), with the handler's own
// instructions and the host's work before the next handler call, times a safety margin;
// less one frame, the byte the receiver holds. A fixed pause overrides it.
#pragma once

#include "interpreter_model.h"

#include "device/service_costs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::command {

inline constexpr std::uint32_t kLinkBaud = 76800;
inline constexpr std::uint32_t kDeviceClockHz = 72'000'000;  // SPEED_VERY_HIGH

struct PaceSettings {
    device::ServiceCosts costs;
    std::uint64_t handlerOverhead = device::kDefaultHandlerOverhead;
    std::uint32_t baud = kLinkBaud;
    std::uint32_t clockHz = kDeviceClockHz;
    double margin = 1.1;                        // on the drawing time
    std::uint64_t slack = 20'000'000;           // 20 us on top, for the host's own jitter
    std::optional<std::uint64_t> fixedPause;    // --pause: this after every NUL instead
};

// One frame (start, eight data bits, stop) at the bit rate, in picoseconds.
std::uint64_t frameTime(std::uint32_t baud);

// Instructions the image runs from taking a command's NUL to its next handler call's
// first look at the receiver: an upper bound, from the command's length and its calls.
// `length` is the command's whole length (its first bytes may be all that was kept).
std::uint64_t interpreterInstructions(std::uint64_t length, const Prediction& prediction);

// The time the device is busy with a command after its NUL: the instructions at the
// clock, the services' costs, the button read and the host's overhead.
std::uint64_t drawingTime(std::uint64_t length, const Prediction& prediction, const PaceSettings& settings);
// The services' costs alone: what the device's drawing takes, for figures.
std::uint64_t serviceTime(const Prediction& prediction, const device::ServiceCosts& costs);

// The pause behind the command's NUL. `kept`: the command, or its first bytes (1100 are
// enough) when `length` says it is longer.
std::uint64_t pauseAfter(std::string_view kept, std::uint64_t length, const PaceSettings& settings);
inline std::uint64_t pauseAfter(std::string_view command, const PaceSettings& settings) {
    return pauseAfter(command, command.size(), settings);
}

// The time a paced sender takes for the commands: their bytes and NULs on the line at
// the settings' rate and the pause behind each NUL.
std::uint64_t pacedSendTime(const std::vector<std::string>& commands, const PaceSettings& settings);

// A command gathered as it is sent, byte by byte, in bounded memory: the first bytes the
// device keeps and the length, which is all its pause depends on.
class CommandText {
public:
    void add(char byte) {
        if (kept_.size() <= kMaxCommandText) kept_.push_back(byte);
        ++length_;
    }
    void add(std::string_view bytes) {
        for (const char byte : bytes) add(byte);
    }
    const std::string& kept() const { return kept_; }
    std::uint64_t length() const { return length_; }
    std::uint64_t pause(const PaceSettings& settings) const { return pauseAfter(kept_, length_, settings); }
    void clear() {
        kept_.clear();
        length_ = 0;
    }

private:
    std::string kept_;
    std::uint64_t length_ = 0;
};

}  // namespace beamdraw::command
