#include "stream_harness.h"

#include "firmware_rig.h"
#include "recording_host.h"
#include "stream_check.h"

#include "device/speed_table.h"
#include "emu/link/poll_paced_source.h"
#include "emu/machine/machine.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace beamdraw::fuzz {
namespace {

using test::RecordedCall;

// A stretched first command: longer than gCommand's 1099 text bytes.
constexpr std::size_t kStretchedCommand = 1200;

// What the handler does after a push of the button: its button read, then the leave sequence.
const std::vector<RecordedCall>& leaveSequence() {
    using test::Slot;
    static const std::vector<RecordedCall> calls{Slot(128),     Slot(131),        Slot(129, {1}),
                                                 Slot(96, {0, 0}), Slot(96, {1, 0}), Slot(76, {1}),
                                                 Slot(164),     Slot(32),         Slot(33),
                                                 Slot(6, {1})};
    return calls;
}

// The CFGR in force when the application sets up its port, by bits 3-5 of the first byte.
std::optional<std::uint32_t> clockAtSetUp(unsigned choice) {
    if (choice == 6) return std::nullopt;  // the request not in force yet: the start-up clock
    if (choice >= 1 && choice <= 5) return device::speedSetting(choice)->rccCfgr;
    return test::kCfgr72MHz;  // SPEED_VERY_HIGH, as asked for
}

class StreamDevice {
public:
    StreamDevice(emu::BlockObserver* blocks, std::optional<std::uint32_t> cfgr)
        : machine_(test::firmwareImage(), host_, emu::MachineOptions{.blocks = blocks}),
          rx_(std::make_shared<emu::PollPacedSource>()) {
        machine_.usart1().connect(rx_);
        machine_.rcc().hostWrite(emu::Rcc::APB2ENR, emu::Rcc::IOPAEN);  // TaveloOS runs port A
        host_.on_select_speed = [this, cfgr](std::uint32_t) {
            if (cfgr) machine_.rcc().hostWrite(emu::Rcc::CFGR, *cfgr);
        };
        machine_.callInit();
        host_.clear();
    }

    void feed(std::uint32_t gap, std::uint8_t byte) { rx_->push({gap, byte}); }
    std::size_t pending() const { return rx_->pending(); }

    // One handler call; what is wrong with it, if anything.
    std::string handler(bool pushed) {
        if (pushed) host_.button_answers = {1};
        const std::uint32_t result = machine_.callHandler();
        std::string problem = test::implausibleHandlerCall(result, machine_.readSymbol32("gNext"));
        if (!problem.empty()) return problem;
        if (pushed) {
            if (result != test::kMenuLeave) return "the handler went on after the button was pushed";
            const auto& calls = host_.calls();
            if (calls != leaveSequence()) return "the leave sequence is not as it should be: " + test::describe(calls);
            return "";
        }
        for (const RecordedCall& call : host_.calls())
            if (problem = test::implausibleCall(call); !problem.empty()) return problem;
        if (result != test::kMenuContinue) return "the handler left with the button released";
        host_.clear();
        return "";
    }

private:
    test::RecordingHost host_;
    emu::Machine machine_;
    std::shared_ptr<emu::PollPacedSource> rx_;
};

}  // namespace

// The bytes the sender sends: the input's after its first, the first command stretched when
// bits 6 and 7 ask (never for a text's first letter: a stretched command costs three times
// as long), and a NUL at the end if there is none.
std::vector<std::uint8_t> streamOf(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 0xC0u) == 0xC0u) {
        const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
        const std::vector<std::uint8_t> text(bytes.begin(), nul);
        std::vector<std::uint8_t> stretched;
        while (!text.empty() && stretched.size() < kStretchedCommand)
            stretched.insert(stretched.end(), text.begin(), text.end());
        stretched.insert(stretched.end(), nul, bytes.end());
        bytes = std::move(stretched);
    }
    if (bytes.empty() || bytes.back() != 0) bytes.push_back(0);
    return bytes;
}

StreamVerdict runStream(const std::uint8_t* data, std::size_t size, emu::BlockObserver* blocks) {
    StreamVerdict verdict;
    if (size == 0) return verdict;
    const unsigned gap = data[0] & 3u;
    const bool pushAtEnd = data[0] & 4u;
    try {
        StreamDevice device(blocks, clockAtSetUp((data[0] >> 3) & 7u));
        const std::vector<std::uint8_t> bytes = streamOf(data, size);
        for (const std::uint8_t byte : bytes) device.feed(gap, byte);
        // A command's first byte may come gap handler calls late (each call's first look at the
        // receiver is one empty poll), so the bytes take at most (gap + 1) calls each.
        const std::size_t mostCalls = (gap + 1) * bytes.size() + 2;
        for (std::size_t call = 0; call < mostCalls && device.pending() > 0; ++call) {
            ++verdict.handlerCalls;
            if (verdict.finding = device.handler(false); !verdict.finding.empty()) return verdict;
        }
        if (device.pending() > 0) {
            verdict.finding = "the image stopped taking bytes: " + std::to_string(device.pending()) + " never read";
            return verdict;
        }
        if (pushAtEnd) {
            ++verdict.handlerCalls;
            verdict.finding = device.handler(true);
        }
    } catch (const std::exception& e) {
        verdict.finding = std::string("fault: ") + e.what();
    }
    return verdict;
}

}  // namespace beamdraw::fuzz
