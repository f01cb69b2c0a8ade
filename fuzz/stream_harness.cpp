#include "stream_harness.h"

#include "block_relay.h"
#include "firmware_rig.h"
#include "recording_host.h"
#include "stream_check.h"

#include "device/speed_table.h"
#include "emu/link/poll_paced_source.h"
#include "emu/machine/machine.h"
#include "emu/machine/machine_snapshot.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

namespace beamdraw::fuzz {
namespace {

using test::RecordedCall;

// Under AddressSanitizer every allocation is dear, and the engine allocates twice and frees
// twice for every store into plain RAM (it looks for translated code to throw away): there
// the image's RAM goes through the I/O path, all of it, which allocates nothing. The run is
// the same either way; without the sanitizer plain RAM is the cheaper.
#if defined(__SANITIZE_ADDRESS__)
#define BEAMDRAW_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BEAMDRAW_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef BEAMDRAW_ADDRESS_SANITIZER
constexpr bool kRamThroughIo = true;
#else
constexpr bool kRamThroughIo = false;
#endif
// Blocks run decoded on the host only without the sanitizers: instrumented, the runner costs
// more than the engine's own (uninstrumented) path, about a third of the sanitized fuzzer's
// executions. The sanitized suite runs the runner all the same (tests/emu/block_runner_test.cpp,
// the exactness corpus, every test of the real image), and the plain fuzzer runs it.
constexpr bool kRunBlocks = !kRamThroughIo;

// A stretched first command: longer than gCommand's 1099 text bytes.
constexpr std::size_t kStretchedCommand = 1200;
// A pause: the empty polls after which the receive wait gives up (it counts them up to
// 800000 and gives up at the first beyond).
constexpr std::uint64_t kPausePolls = 800'001;
constexpr std::uint8_t kPauseByte = 0xFF;
// The button's slot, the one host call of an idle handler call.
constexpr unsigned kReadButton = 128;

// What the handler does after a push of the button: its button read, then the leave sequence.
const std::vector<RecordedCall>& leaveSequence() {
    using test::Slot;
    static const std::vector<RecordedCall> calls{Slot(128),     Slot(131),        Slot(129, {1}),
                                                 Slot(96, {0, 0}), Slot(96, {1, 0}), Slot(76, {1}),
                                                 Slot(164),     Slot(32),         Slot(33),
                                                 Slot(6, {1})};
    return calls;
}

// Bits 3-7 all set: the first command stretched.
constexpr std::uint8_t kStretchBits = 0xF8;
bool stretches(std::uint8_t first) { return (first & kStretchBits) == kStretchBits; }

// The start-up bits 3-5 of the first byte choose (a stretched command's the speed asked
// for), and the CFGR it puts in force when the application asks for its speed.
std::size_t startUpOf(std::uint8_t first) { return stretches(first) ? 0 : (first >> 3) & 7u; }

// SW = PLL, PLLMUL x9, PLLSRC clear: HSI/2 x 9 = 36 MHz, which no speed of the table sets.
constexpr std::uint32_t kCfgrHsiHalfPll = (7u << 18) | 2u;

std::optional<std::uint32_t> clockAtSetUp(std::size_t startUp) {
    if (startUp == 6) return std::nullopt;  // the request not in force yet: the start-up clock
    if (startUp == 7) return kCfgrHsiHalfPll;
    if (startUp >= 1 && startUp <= 5) return device::speedSetting(static_cast<unsigned>(startUp))->rccCfgr;
    return test::kCfgr72MHz;  // SPEED_VERY_HIGH, as asked for
}

// What the sender sends for an input: each byte with the empty polls before it.
struct Stream {
    std::vector<emu::PollPacedSource::Arrival> arrivals;
    bool pushAtEnd = false;
    // Handler calls the bytes may take at most: every call either finds an empty poll that
    // counts towards a byte's gap or takes a byte, so a call per empty poll and per byte.
    std::uint64_t mostCalls = 0;
};

// The bytes behind the first, each after the gap; the first command stretched when bits 3
// to 7 ask (never for a text's first letter: a stretched command costs three times as
// long), its copies after the first back to back (the stretch is about gCommand's end, not
// the wait); a 0xFF a pause when bit 7 alone asks; and a NUL at the end if there is none.
// Into `stream`, whose buffer is kept from input to input.
void streamOf(std::span<const std::uint8_t> input, Stream& stream) {
    stream.arrivals.clear();
    stream.mostCalls = 0;
    const std::uint64_t gap = input[0] & 3u;
    stream.pushAtEnd = input[0] & 4u;
    const bool stretch = stretches(input[0]);
    const bool pauses = (input[0] & 0xC0u) == 0x80u;
    std::uint64_t paused = 0;
    const auto send = [&](std::uint8_t byte, std::uint64_t polls) {
        if (pauses && byte == kPauseByte) {
            paused += kPausePolls;
            return;
        }
        stream.arrivals.push_back({polls + paused, byte});
        stream.mostCalls += polls + paused + 1;
        paused = 0;
    };
    const auto bytes = input.subspan(1);
    auto rest = bytes.begin();
    if (stretch) {
        const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
        const std::size_t length = static_cast<std::size_t>(nul - bytes.begin());
        for (std::size_t sent = 0; length > 0 && sent < kStretchedCommand; sent += length)
            for (auto at = bytes.begin(); at != nul; ++at) send(*at, sent == 0 ? gap : 0);
        rest = nul;
    }
    for (; rest != bytes.end(); ++rest) send(*rest, gap);
    if (stream.arrivals.empty() || stream.arrivals.back().byte != 0 || paused > 0) send(0, gap);
    stream.mostCalls += 2;
}

}  // namespace

class StreamHarness::Device {
public:
    // A device as TaveloOS hands it to the application, the entry not run yet.
    Device()
        : machine_(test::firmwareImage(), host_, emu::MachineOptions{.ownedRamThroughIo = kRamThroughIo, .dataRamPlain = !kRamThroughIo, .blocks = &relay_, .runBlocks = kRunBlocks}),
          rx_(std::make_shared<emu::PollPacedSource>()),
          handler_(machine_.descriptor().handlerEntry),
          gNext_(machine_.symbolAddress("gNext")) {
        machine_.usart1().connect(rx_);
        machine_.rcc().hostWrite(emu::Rcc::APB2ENR, emu::Rcc::IOPAEN);  // TaveloOS runs port A
        host_.on_select_speed = [this](std::uint32_t) {
            if (cfgrAtSetUp_) machine_.rcc().hostWrite(emu::Rcc::CFGR, *cfgrAtSetUp_);
        };
    }

    // Runs the entry, the clock `cfgr` (none: the one asked for not in force yet) put in
    // force when it asks for its speed, its blocks told to `entryBlocks` (null: to none).
    void enter(std::optional<std::uint32_t> cfgr, emu::BlockObserver* entryBlocks) {
        cfgrAtSetUp_ = cfgr;
        relay_.passTo(entryBlocks);
        machine_.callInit();
        relay_.passTo(nullptr);
        host_.clear();
    }

    // A state of the device to come back to: before the entry, or after it for a start-up
    // (with the clock a later speed request of the image's puts in force: that start-up's).
    struct State {
        emu::MachineSnapshot machine;
        test::RecordingHost::State host;
        std::optional<std::uint32_t> cfgrAtSetUp;
    };
    void keep(State& state) {
        machine_.snapshot(state.machine);
        state.host = host_.state();
        state.cfgrAtSetUp = cfgrAtSetUp_;
    }
    void comeBack(const State& state) {
        machine_.restore(state.machine);
        host_.restore(state.host);
        cfgrAtSetUp_ = state.cfgrAtSetUp;
        // A run without a finding took every byte, so the source is as new; a new one
        // otherwise (the device is made anew after a finding, but exact either way).
        if (rx_->pending() != 0 || rx_->emptyPolls() != 0) *rx_ = emu::PollPacedSource{};
    }

    StreamVerdict run(std::span<const std::uint8_t> input, emu::BlockObserver* blocks);

private:
    class Cycle;

    test::RecordingHost host_;
    BlockRelay relay_;  // both outlive the machine, which holds them
    emu::Machine machine_;
    std::shared_ptr<emu::PollPacedSource> rx_;
    std::uint32_t handler_;
    std::uint32_t gNext_;
    std::optional<std::uint32_t> cfgrAtSetUp_;
    Stream stream_;  // the input at hand's, its buffer kept: no allocation per input
};

// The host's side of an input's handler calls, all in one run: it looks at each call as it
// returns, calls the handler again while bytes are still to come, and once more with the
// button pushed if the input asks for it.
class StreamHarness::Device::Cycle final : public emu::CallCycle {
public:
    Cycle(Device& device, const Stream& stream) : device_(device), stream_(stream) {}

    std::optional<emu::GuestCall> next(std::optional<std::uint32_t> result) override {
        if (result) {
            ++verdict_.handlerCalls;
            verdict_.finding = judge(*result);
            if (!verdict_.finding.empty() || pushed_) return std::nullopt;
            if (device_.rx_->pending() == 0) {
                if (!stream_.pushAtEnd) return std::nullopt;
                pushed_ = true;
                device_.host_.button_answers = {1};
            } else if (verdict_.handlerCalls >= stream_.mostCalls) {
                verdict_.finding =
                    "the image stopped taking bytes: " + std::to_string(device_.rx_->pending()) + " never read";
                return std::nullopt;
            }
        }
        return emu::GuestCall{device_.handler_, {}};
    }

    // An idle call that repeats (its one host call the button read, answered as released,
    // and the call returning MENU_CONTINUE, as judged of the calls that proved it) is taken
    // as often as the machine allows, within the input's calls.
    bool takesRepeats() const override { return true; }
    std::uint64_t repeat(const emu::RepeatedCall& repeated) override {
        if (pushed_ || repeated.result != test::kMenuContinue) return 0;
        for (const auto& service : repeated.services)
            if (service.call.slot != kReadButton || service.result != device_.host_.button_idle) return 0;
        const std::uint64_t calls = std::min(repeated.most, stream_.mostCalls - verdict_.handlerCalls);
        if (calls == 0) return 0;
        verdict_.handlerCalls += calls - 1;  // the last one's result comes to next()
        return calls;
    }

    const StreamVerdict& verdict() const { return verdict_; }

private:
    // What is wrong with the call that just returned, if anything.
    std::string judge(std::uint32_t result) {
        test::RecordingHost& host = device_.host_;
        std::string problem = test::implausibleHandlerCall(result, device_.machine_.read32(device_.gNext_));
        if (!problem.empty()) return problem;
        if (pushed_) {
            if (result != test::kMenuLeave) return "the handler went on after the button was pushed";
            if (host.calls() != leaveSequence())
                return "the leave sequence is not as it should be: " + test::describe(host.calls());
            return "";
        }
        for (const RecordedCall& call : host.calls())
            if (problem = test::implausibleCall(call); !problem.empty()) return problem;
        if (result != test::kMenuContinue) return "the handler left with the button released";
        host.clear();
        return "";
    }

    Device& device_;
    const Stream& stream_;
    StreamVerdict verdict_;
    bool pushed_ = false;
};

StreamVerdict StreamHarness::Device::run(std::span<const std::uint8_t> input, emu::BlockObserver* blocks) {
    streamOf(input, stream_);
    const Stream& stream = stream_;
    for (const auto& arrival : stream.arrivals) rx_->push(arrival);
    relay_.passTo(blocks);
    Cycle cycle(*this, stream);
    StreamVerdict verdict;
    try {
        const auto end = machine_.run(cycle);
        verdict = cycle.verdict();
        if (end == emu::Machine::RunEnd::Stopped && verdict.finding.empty())
            verdict.finding = "the run stopped inside a handler call";
    } catch (const std::exception& e) {
        verdict = cycle.verdict();
        verdict.finding = std::string("fault: ") + e.what();
    }
    relay_.passTo(nullptr);
    verdict.executed = machine_.executed();
    verdict.picoseconds = machine_.clock().now();
    return verdict;
}

// One device for every start-up, taken back to the start-up's state after the entry for
// every input: the CPU's translated code, the proofs of the block runner and the poll
// fast-forward, and the host's caches serve them all (eight devices, one for each start-up,
// spread an input's work over eight of each).
struct StreamHarness::Kept {
    struct StartUp {
        BlockLog entry;  // the entry's blocks, told again to each input's observer
        Device::State afterEntry;
    };
    Device device;
    Device::State beforeEntry;
    std::array<std::unique_ptr<StartUp>, kStartUps> startUps;  // each made at its first input

    Kept() { device.keep(beforeEntry); }
    // The start-up's state after the entry, the device at it.
    const StartUp& comeBackTo(std::size_t startUp) {
        std::unique_ptr<StartUp>& kept = startUps[startUp];
        if (kept) {
            device.comeBack(kept->afterEntry);
            return *kept;
        }
        auto made = std::make_unique<StartUp>();
        device.comeBack(beforeEntry);
        device.enter(clockAtSetUp(startUp), &made->entry);
        device.keep(made->afterEntry);
        return *(kept = std::move(made));
    }
};

StreamHarness::StreamHarness(Devices devices) : devices_(devices) {}
StreamHarness::~StreamHarness() = default;

StreamVerdict StreamHarness::run(std::span<const std::uint8_t> input, emu::BlockObserver* blocks) {
    if (input.empty()) return {};
    const std::size_t startUp = startUpOf(input[0]);
    try {
        if (devices_ == Devices::Fresh) {
            Device device;
            device.enter(clockAtSetUp(startUp), blocks);
            return device.run(input, blocks);
        }
        if (!kept_) kept_ = std::make_unique<Kept>();
        const Kept::StartUp& kept = kept_->comeBackTo(startUp);
        if (blocks) kept.entry.tellTo(*blocks);
        StreamVerdict verdict = kept_->device.run(input, blocks);
        if (!verdict.finding.empty()) kept_.reset();  // a device that faulted is made anew
        return verdict;
    } catch (const std::exception& e) {
        kept_.reset();  // whatever state an entry that faulted left, the next input starts afresh
        return {std::string("fault: ") + e.what(), 0};
    }
}

}  // namespace beamdraw::fuzz
