/*
 * Plays the operating system's side of the service calls: each call is turned into a record,
 * stored, shown to the on_call hook and then answered by slot number. The builders at the end make
 * records of the same form, so a test can compare expected and recorded calls with ==. That works
 * because the text service's buffer address is zeroed on both sides.
 */
#include "recording_host.h"

#include <sstream>
#include <utility>

#include "device/services.h"

namespace beamdraw::test {

std::uint32_t RecordingHost::call(const emu::ServiceCall& call, emu::GuestMemory& memory) {
    RecordedCall rec;
    rec.slot = call.slot;
    // As many arguments as the service takes; a slot TaveloOS lacks is recorded with none.
    const device::ServiceInfo* info = device::findService(call.slot);
    // Arguments beyond the service's own count are leftovers in the registers and would make equal
    // calls compare unequal.
    rec.args.assign(call.args.begin(), call.args.begin() + (info ? info->argumentCount : 0));
    if (call.slot == 39) {
        rec.text = memory.readCString(call.args[2], 64);
        rec.args[2] = 0;  // the buffer's address is the firmware's business
    }
    // Recorded before it is answered, so on_call sees the call ahead of any effect of
    // on_select_speed.
    calls_.push_back(std::move(rec));
    if (on_call) on_call(calls_.back());

    switch (call.slot) {
    case 128:
        // The position moves only when a scripted answer is used: with {1} the first read gives 1
        // and later ones button_idle, until a test adds more answers.
        return button_reads_ < button_answers.size() ? button_answers[button_reads_++] : button_idle;
    case 176:
        if (on_select_speed) on_select_speed(call.args[0]);
        return 0;
    case 180: {
        static constexpr std::uint8_t kVersion[] = {'9', '.', '9', 0};
        return memory.placeHostConstant(kVersion);
    }
    case 193:
        memory.write32(call.args[0], 12);
        memory.write32(call.args[1], 0);
        memory.write32(call.args[2], on_read_clock ? on_read_clock() : 0);
        return 0;
    default:
        return 0;
    }
}

std::vector<RecordedCall> RecordingHost::effects() const {
    std::vector<RecordedCall> out;
    for (const auto& c : calls_)
        if (c.slot != 128) out.push_back(c);
    return out;
}

std::string describe(const RecordedCall& call) {
    std::ostringstream os;
    os << "slot " << call.slot << "(";
    // The slot is printed before std::hex takes effect, so it stays decimal while the arguments
    // are hex.
    for (std::size_t i = 0; i < call.args.size(); ++i) os << (i ? ", " : "") << "0x" << std::hex << call.args[i];
    os << ")";
    if (call.slot == 39) os << " \"" << call.text << "\"";
    return os.str();
}

std::string describe(const std::vector<RecordedCall>& calls) {
    std::string out;
    for (const auto& c : calls) out += "  " + describe(c) + "\n";
    return out.empty() ? "  (none)\n" : out;
}

RecordedCall Fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t colour) {
    return {70, {x, y, w, h, colour}, {}};
}
RecordedCall Text(std::uint32_t x, std::uint32_t y, std::string text) {
    // The service is passed the length with its NUL: "Hello" gives 6.
    const auto length_plus_one = static_cast<std::uint32_t>(text.size() + 1);
    return {39, {x, y, 0, length_plus_one}, std::move(text)};
}
RecordedCall Point(std::uint32_t x, std::uint32_t y, std::uint32_t colour) { return {66, {x, y, colour}, {}}; }
RecordedCall Segment(std::uint32_t x1, std::uint32_t y1, std::uint32_t x2, std::uint32_t y2, std::uint32_t colour) {
    return {47, {x1, y1, x2, y2, colour}, {}};
}
RecordedCall Slot(unsigned slot, std::vector<std::uint32_t> args) { return {slot, std::move(args), {}}; }

}  // namespace beamdraw::test
