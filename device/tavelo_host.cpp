/*
 * Carries out host service calls: call() finds the service by slot, perform() passes the arguments
 * to the device part concerned, and then the cost is charged and the record goes to the observers.
 * The record is shared along that path: helpers add the text, a declared length or a note to it. A
 * refused or cut request still returns normally and costs its time, while an exception is recorded
 * and passed on with no cost charged. repeatCalls() is a second way in, which accounts many
 * identical button reads without running call().
 */
#include "tavelo_host.h"

#include "button.h"
#include "colour.h"
#include "display.h"
#include "font.h"
#include "lamps.h"
#include "speed_table.h"

#include <cstdio>


namespace beamdraw::device {
namespace {

std::string argumentList(const emu::ServiceCall& call) {
    std::string list;
    for (const std::uint32_t value : call.args) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(value));
        list += (list.empty() ? "" : ", ") + std::string(hex);
    }
    return list;
}

}  // namespace

UnknownServiceError::UnknownServiceError(const emu::ServiceCall& call)
    : std::runtime_error("the firmware called host service slot " + std::to_string(call.slot) + " (arguments " +
                         argumentList(call) +
                         "), which this TaveloOS stand-in does not provide: check the slot the firmware uses, or "
                         "add the service to the device model"),
      slot_(call.slot) {}

TaveloHost::TaveloHost(Display& display, const Font& font, Button& button, Lamps& lamps,
                       DeviceEnvironment& environment)
    : display_(display), font_(font), button_(button), lamps_(lamps), environment_(environment) {}

void TaveloHost::setCost(Service service, std::uint64_t picoseconds) { costs_.set(service, picoseconds); }

std::uint64_t TaveloHost::cost(Service service) const { return costs_.of(service); }

void TaveloHost::setVersionText(std::string text) {
    // The firmware reads the text as a NUL-terminated string, so a NUL inside it would end it
    // early.
    if (text.size() > kMaxTextLength || text.find('\0') != std::string::npos) {
        throw std::invalid_argument("a version text must be at most " + std::to_string(kMaxTextLength) +
                                    " characters without NUL; give a shorter one (got " +
                                    std::to_string(text.size()) + " characters)");
    }
    versionText_ = std::move(text);
}

std::uint32_t TaveloHost::call(const emu::ServiceCall& call, emu::GuestMemory& memory) {
    HostCallRecord record;
    // Taken before the cost is charged: the record, the button read and the time of day all refer
    // to the moment the call began.
    record.tPicoseconds = environment_.nowPicoseconds();
    record.slot = call.slot;
    const ServiceInfo* info = findService(call.slot);
    if (info == nullptr) {
        record.service = "unknown";
        // Without a ServiceInfo the argument count is not known, so the whole argument array is
        // recorded. The observers are told before the throw, so the trace still shows the call
        // that ended the run.
        record.arguments = call.args;
        record.note = "no such host service";
        notify(record);
        throw UnknownServiceError(call);
    }
    record.service = info->name;
    record.arguments = std::span(call.args).first(info->argumentCount);
    try {
        record.result = perform(info->service, call, memory, record);
    } catch (const std::exception& error) {
        // The observers see the failed call too, with the error text as its note; rethrowing skips
        // the charge below, so the clock does not move for it.
        record.note = std::string("failed: ") + error.what();
        notify(record);
        throw;
    }
    // Charged before the observers are told: one that reads the clock sees the end of the call,
    // while the record holds its start.
    environment_.advancePicoseconds(cost(info->service));
    notify(record);
    return record.result;
}

std::uint32_t TaveloHost::perform(Service service, const emu::ServiceCall& call, emu::GuestMemory& memory,
                                  HostCallRecord& record) {
    const auto& a = call.args;
    switch (service) {
        case Service::SelectSpeed: selectSpeed(a[0], record); return 0;
        case Service::FillArea: display_.fillArea(a[0], a[1], a[2], a[3], decodeWireColour(a[4])); return 0;
        case Service::DrawText: drawText(call, memory, record); return 0;
        case Service::PlotPoint: display_.plotPoint(a[0], a[1], decodeWireColour(a[2])); return 0;
        case Service::DrawSegment: display_.drawSegment(a[0], a[1], a[2], a[3], decodeWireColour(a[4])); return 0;
        case Service::ReadButton:
            // Going through a signed 32-bit integer keeps a negative state's sign: -1 reaches the
            // firmware as 0xFFFFFFFF.
            return static_cast<std::uint32_t>(static_cast<std::int32_t>(button_.read(record.tPicoseconds)));
        case Service::SetLamp: setLamp(a[0], a[1], record); return 0;
        case Service::VersionText: {
            record.text = versionText_;
            std::vector<std::uint8_t> bytes(versionText_.begin(), versionText_.end());
            // The string's iterators leave out the terminator, so it is added here: "1.5" is
            // placed as four bytes.
            bytes.push_back(0);
            return memory.placeHostConstant(bytes);
        }
        case Service::ReadClock: {
            const ClockReading now = timeOfDay_.at(record.tPicoseconds);
            memory.write32(a[0], now.hours);
            memory.write32(a[1], now.minutes);
            memory.write32(a[2], now.seconds);
            return 0;
        }
        default: return 0;  // the leave sequence's calls beside the lamps
    }
}

void TaveloHost::drawText(const emu::ServiceCall& call, emu::GuestMemory& memory, HostCallRecord& record) {
    // One character more than the limit is asked for, so that a text of exactly 127 passes whole
    // and a longer one shows itself by its 128th character.
    std::string text = memory.readCString(call.args[2], kMaxTextLength + 1);
    if (text.size() > kMaxTextLength) {
        text.resize(kMaxTextLength);
        record.note = "text longer than " + std::to_string(kMaxTextLength) + " characters: cut";
    }
    // Widened to 64 bits before the subtraction, so an argument of 0 gives -1 and not 4294967295.
    // For "ABC" an argument of 4 agrees and nothing is recorded. The comparison is with the text
    // after cutting, so a 200-character text passed with 201 records 200.
    const std::int64_t declared = std::int64_t{call.args[3]} - 1;
    if (declared != static_cast<std::int64_t>(text.size())) record.declaredLength = declared;
    display_.drawText(call.args[0], call.args[1], text, font_);
    // Moved only after drawing, since the move gives up the local text.
    record.text = std::move(text);
}

void TaveloHost::selectSpeed(std::uint32_t speed, HostCallRecord& record) {
    const auto setting = speedSetting(speed);
    if (!setting) {
        record.note = "eSpeed " + std::to_string(speed) + " is not a speed this host offers (1..5): clock unchanged";
        return;
    }
    environment_.setClockConfiguration(setting->rccCfgr);
}

void TaveloHost::setLamp(std::uint32_t lamp, std::uint32_t mode, HostCallRecord& record) {
    const auto id = Lamps::lampId(lamp);
    const auto lampMode = Lamps::lampMode(mode);
    // Both values are checked before the lamp is touched, so lamp 0 with mode 4 leaves lamp 0 as
    // it was.
    if (!id || !lampMode) {
        record.note = "lamp " + std::to_string(lamp) + " mode " + std::to_string(mode) +
                      " refused: lamps are 0 (green) and 1 (red), modes 0..3";
        return;
    }
    lamps_.set(*id, *lampMode);
}

bool TaveloHost::repeatCalls(std::span<const Repeated> services, std::uint64_t times,
                             const std::function<std::uint64_t(std::uint64_t, std::size_t)>& timeOf) {
    // No repeats means nothing to account, so this succeeds whatever the services are.
    if (times == 0) return true;
    std::vector<HostCallRecord> records;
    // The first pass only checks and prepares records; the clock and the observers are left alone
    // until every call has qualified, so a false return lets the caller run the calls normally.
    for (std::size_t s = 0; s < services.size(); ++s) {
        const Repeated& repeated = services[s];
        const ServiceInfo* info = findService(repeated.call.slot);
        if (info == nullptr || info->service != Service::ReadButton || button_.scripted()) return false;
        // The state is read at the first repeat's time and must equal the earlier answer, because
        // that answer is recorded for all the repeats.
        const auto state = static_cast<std::uint32_t>(static_cast<std::int32_t>(button_.read(timeOf(0, s))));
        if (state != repeated.result) return false;
        HostCallRecord record;
        record.slot = repeated.call.slot;
        record.service = info->name;
        record.arguments = std::span(repeated.call.args).first(info->argumentCount);
        record.result = repeated.result;
        records.push_back(record);
    }
    // The clock moves on by the whole sum at once. timeOf is called again after this, so it must
    // not work from the running clock.
    for (std::size_t s = 0; s < services.size(); ++s)
        environment_.advancePicoseconds(times * cost(findService(services[s].call.slot)->service));
    // A single service goes to each observer in one notification, with a function for the time of
    // each repeat; the record's own time is not filled in.
    if (records.size() == 1) {
        const auto at = [&](std::uint64_t i) { return timeOf(i, 0); };
        for (HostCallObserver* observer : observers_) observer->onRepeatedHostCall(records.front(), times, at);
        return true;
    }
    // Several services are reported one by one in the order they would have run: all calls of
    // repeat 0, then all of repeat 1. Only the time changes between repeats, so the records are
    // reused.
    for (std::uint64_t i = 0; i < times; ++i) {
        for (std::size_t s = 0; s < records.size(); ++s) {
            records[s].tPicoseconds = timeOf(i, s);
            notify(records[s]);
        }
    }
    return true;
}

void TaveloHost::notify(const HostCallRecord& record) const {
    for (HostCallObserver* observer : observers_) observer->onHostCall(record);
}

}  // namespace beamdraw::device
