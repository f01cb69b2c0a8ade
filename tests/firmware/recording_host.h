// A TaveloOS stand-in for the firmware tests: records every service call in order,
// answers the button from a script and applies the clock configuration a speed request
// asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emu/machine/host_services.h"

namespace beamdraw::test {

struct RecordedCall {
    unsigned slot = 0;
    std::vector<std::uint32_t> args;  // as many as the service takes
    std::string text;                  // the text passed to the text service

    bool operator==(const RecordedCall&) const = default;
};

std::string describe(const RecordedCall& call);
std::string describe(const std::vector<RecordedCall>& calls);

class RecordingHost final : public emu::HostServices {
public:
    // Button answers for the successive button reads; once they run out, `button_idle`.
    std::vector<std::uint32_t> button_answers;
    std::uint32_t button_idle = 0;
    // Called for a speed request with the requested speed.
    std::function<void(std::uint32_t)> on_select_speed;
    // The seconds a clock reading reports (hours 12, minutes 0); 0 when unset.
    std::function<std::uint32_t()> on_read_clock;
    // Called after every recorded call (e.g. to note where it fell among register accesses).
    std::function<void(const RecordedCall&)> on_call;

    std::uint32_t call(const emu::ServiceCall& call, emu::GuestMemory& memory) override;

    const std::vector<RecordedCall>& calls() const { return calls_; }

    // The record and where the button answers stand, for a rig's snapshot.
    struct State {
        std::vector<RecordedCall> calls;
        std::vector<std::uint32_t> buttonAnswers;
        std::uint32_t buttonIdle = 0;
        std::size_t buttonReads = 0;
    };
    State state() const { return {calls_, button_answers, button_idle, button_reads_}; }
    void restore(const State& state) {
        calls_ = state.calls;
        button_answers = state.buttonAnswers;
        button_idle = state.buttonIdle;
        button_reads_ = state.buttonReads;
    }
    // The calls other than button reads: what a command drew, and the leave sequence.
    std::vector<RecordedCall> effects() const;
    void clear() { calls_.clear(); }

private:
    std::vector<RecordedCall> calls_;
    std::size_t button_reads_ = 0;
};

// Expected-call builders, named for the services.
RecordedCall Fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t colour);
RecordedCall Text(std::uint32_t x, std::uint32_t y, std::string text);
RecordedCall Point(std::uint32_t x, std::uint32_t y, std::uint32_t colour);
RecordedCall Segment(std::uint32_t x1, std::uint32_t y1, std::uint32_t x2, std::uint32_t y2, std::uint32_t colour);
RecordedCall Slot(unsigned slot, std::vector<std::uint32_t> args = {});

}  // namespace beamdraw::test
