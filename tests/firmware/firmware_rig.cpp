/*
 * Runs the firmware image in an emulated machine between a recording host and a serial source that
 * tests fill. Bytes from feed() and send() wait in the source until the firmware polls USART1's
 * status register; handler() or handlerCalls() runs the code that polls, and the host records the
 * calls it makes. The constructor connects all of this before it starts the firmware, so that
 * start-up already sees the source and the clock settings. snapshot() and restore() must cover
 * machine, host, source and counts together, or a resumed run would mix two moments.
 */
#include "firmware_rig.h"

#include "suite_coverage.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace beamdraw::test {

// The image is loaded on first use and then shared by all rigs. If loading throws, the next call
// tries again.
const emu::ElfImage& firmwareImage() {
    static const emu::ElfImage image = emu::ElfImage::load(std::string(BEAMDRAW_FIRMWARE_DIR) + "/Beamdraw.elf");
    return image;
}

namespace {

std::string Hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

}  // namespace

// The machine receives raw access to the coverage recording and the host, so both must be
// constructed before it and outlive it. Members are initialised in the order of their declaration,
// not of this list.
FirmwareRig::FirmwareRig(Start start, std::uint32_t cfgr_for_speed, Watch watch)
    : coverage_(suiteCoverageRecording(firmwareImage())),
      machine_(std::make_unique<emu::Machine>(firmwareImage(), host, emu::MachineOptions{.blocks = coverage_.get()})),
      rx_(std::make_shared<emu::PollPacedSource>()) {
    machine_->usart1().connect(rx_);
    machine_->rcc().hostWrite(emu::Rcc::APB2ENR, emu::Rcc::IOPAEN);  // TaveloOS runs port A
    // The requested speed is ignored: whatever the firmware asks for, CFGR takes the value given
    // to the constructor. The callback holds this, so the rig must stay at its address.
    host.on_select_speed = [this, cfgr_for_speed](std::uint32_t) {
        machine_->rcc().hostWrite(emu::Rcc::CFGR, cfgr_for_speed);
    };
    if (watch == Watch::Registers) {
        // Host calls and register writes go into one timeline, so a test can check their order
        // relative to each other.
        host.on_call = [this](const RecordedCall& call) {
            std::ostringstream os;
            os << "host " << call.slot << "(";
            for (std::size_t i = 0; i < call.args.size(); ++i) os << (i ? "," : "") << call.args[i];
            os << ")";
            timeline_.push_back(os.str());
        };
        // Reads stay out of the timeline. Only those of USART1's SR are counted, which gives the
        // number of polls.
        machine_->bus().subscribe([this](const emu::RegisterAccess& access) {
            if (access.write)
                timeline_.push_back(std::string(access.peripheral) + "." + std::string(access.name) + "=" +
                                    Hex(access.value));
            else if (access.peripheral == "USART1" && access.name == "SR")
                ++status_reads_;
        });
    }
    // Start-up has run by the time the records are cleared, so a test sees only what it causes
    // itself, while the registers keep what start-up set.
    if (start == Start::Now) {
        this->start();
        host.clear();
        resetCounts();
    }
}

FirmwareRig::~FirmwareRig() = default;

std::uint32_t FirmwareRig::start() { return machine_->callInit(); }
std::uint32_t FirmwareRig::handler() { return machine_->callHandler(); }

namespace {

// The host's cycle as TaveloOS makes it, handler call after handler call, until told to stop.
class HandlerCycle final : public emu::CallCycle {
public:
    // Keeps a reference to the callable, which must outlive the cycle. handlerCalls() holds both
    // until the run ends.
    HandlerCycle(std::uint32_t handler, std::uint64_t most, const std::function<bool(std::uint32_t)>& after)
        : handler_(handler), most_(most), after_(after) {}
    std::optional<emu::GuestCall> next(std::optional<std::uint32_t> result) override {
        // There is no result on the first request, as nothing has run yet. Later each result is
        // counted and shown to after_ before the limit is tested, so the last call is seen too.
        // With a limit of 3, the third result ends the cycle.
        if (result) {
            ++calls_;
            if (!after_(*result) || calls_ >= most_) return std::nullopt;
        }
        if (most_ == 0) return std::nullopt;
        return emu::GuestCall{handler_, {}};
    }
    std::uint64_t calls() const { return calls_; }

private:
    std::uint32_t handler_;
    std::uint64_t most_;
    const std::function<bool(std::uint32_t)>& after_;
    std::uint64_t calls_ = 0;
};

}  // namespace

std::uint64_t FirmwareRig::handlerCalls(std::uint64_t most, const std::function<bool(std::uint32_t result)>& after) {
    HandlerCycle cycle(machine_->descriptor().handlerEntry, most, after);
    // A stopped run leaves a handler call unfinished, so its count would be misleading.
    if (machine_->run(cycle) == emu::Machine::RunEnd::Stopped)
        throw std::runtime_error("the handler calls were stopped before the last returned");
    return cycle.calls();
}

void FirmwareRig::snapshot(Snapshot& into) const {
    machine_->snapshot(into.machine);
    into.host = host.state();
    into.rx = *rx_;
    into.statusReads = status_reads_;
    into.timeline = timeline_;
}

// The source is assigned in place, because the USART shares that object; a new one would leave the
// USART reading the old bytes.
void FirmwareRig::restore(const Snapshot& from) {
    machine_->restore(from.machine);
    host.restore(from.host);
    *rx_ = from.rx;
    status_reads_ = from.statusReads;
    timeline_ = from.timeline;
}

void FirmwareRig::feed(std::vector<std::pair<std::uint32_t, std::uint8_t>> bytes) {
    for (const auto& [gap, byte] : bytes) rx_->push({gap, byte});
}

// The gap applies to the first byte only, and the rest follow with a gap of 0. Empty text sends a
// lone NUL after the gap, or nothing without with_nul.
void FirmwareRig::send(std::string_view text, std::uint32_t gap, bool with_nul) {
    if (text.empty()) {
        if (with_nul) rx_->push({gap, 0});
        return;
    }
    rx_->push({gap, static_cast<std::uint8_t>(text.front())});
    rx_->pushText(text.substr(1), 0, with_nul);
}

// Makes a single handler call and returns the effects recorded since the clear. Bytes still queued
// from earlier are received before this text.
std::vector<RecordedCall> FirmwareRig::interpret(std::string_view text) {
    host.clear();
    send(text);
    handler();
    return host.effects();
}

std::size_t FirmwareRig::rxPending() const { return rx_->pending(); }

std::uint32_t FirmwareRig::readWord(std::uint32_t address) { return machine_->read32(address); }

// The symbol must exist in the image, since the lookup result is dereferenced directly.
std::uint32_t FirmwareRig::word(std::string_view symbol) { return readWord(firmwareImage().symbol(symbol)->value); }

// Looked at after every handler call of a long run: the symbol is looked up once.
std::uint32_t FirmwareRig::gNext() {
    // Zero means not looked up yet. The address is fixed by the image, so restore() need not touch
    // it.
    if (gNextAddress_ == 0) gNextAddress_ = firmwareImage().symbol("gNext")->value;
    return readWord(gNextAddress_);
}

// Returns exactly length bytes from the given offset, NULs included.
std::string FirmwareRig::gCommand(std::uint32_t from, std::uint32_t length) {
    const auto bytes = machine_->memory().read(firmwareImage().symbol("gCommand")->value + from, length);
    return {bytes.begin(), bytes.end()};
}

void FirmwareRig::resetCounts() {
    status_reads_ = 0;
    timeline_.clear();
}

}  // namespace beamdraw::test
