// The TaveloOS stand-in: carries out the firmware's host service calls on the device
// model (screen, font, button, lamps, time of day) and tells its observers about each.
//
// - Results: Host_ReadButton returns the button's BUTTON_state (sign-extended);
//   Host_VersionText the address of its NUL-terminated text in the host's read-only
//   area (default "1.5"); every other service returns 0.
// - Host_DrawText(x, y, text, lengthPlusOne): the text is read up to its NUL, at most
//   127 characters (a longer one is cut, with a note). The fourth argument is not
//   trusted; when it disagrees with the text read, the record carries it.
// - Host_ReadClock(&hh, &mm, &ss) writes three 32-bit integers: the time of day, which
//   starts at a settable time (noon by default) and runs with the virtual clock.
// - Host_SelectSpeed(eSpeed) puts the speed's clock set-up in force (see speed_table.h);
//   an eSpeed outside 1..5 is refused with a note and changes nothing.
// - Host_SetLamp with an unknown lamp or mode is refused with a note and changes nothing.
// - Slots 131, 129, 76, 164, 32, 33, 6 are recorded and do nothing.
// - A slot the host does not provide is recorded as "unknown" and throws
//   UnknownServiceError, which stops the run.
// - Every call charges its service's cost on the virtual clock (settable per service;
//   service_costs.h has the table and its defaults, which the sender paces by).
#pragma once

#include "device_environment.h"
#include "host_call.h"
#include "service_costs.h"
#include "services.h"
#include "time_of_day.h"

#include "emu/machine/host_services.h"

#include <array>
#include <functional>
#include <span>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::device {

class Button;
class Display;
class Font;
class Lamps;

class UnknownServiceError : public std::runtime_error {
public:
    explicit UnknownServiceError(const emu::ServiceCall& call);
    unsigned slot() const { return slot_; }

private:
    unsigned slot_;
};

class TaveloHost : public emu::HostServices {
public:
    static constexpr std::size_t kMaxTextLength = 127;

    // The parts must outlive the host.
    TaveloHost(Display& display, const Font& font, Button& button, Lamps& lamps, DeviceEnvironment& environment);

    void setCost(Service service, std::uint64_t picoseconds);
    void setCosts(const ServiceCosts& costs) { costs_ = costs; }
    std::uint64_t cost(Service service) const;
    TimeOfDay& timeOfDay() { return timeOfDay_; }
    // Throws std::invalid_argument for a text with a NUL or longer than kMaxTextLength.
    void setVersionText(std::string text);
    void subscribe(HostCallObserver& observer) { observers_.push_back(&observer); }

    std::uint32_t call(const emu::ServiceCall& call, emu::GuestMemory& memory) override;

    // Idle skip: `times` repeats of the calls `services` (each with the answer it gave), the
    // i-th repeat's call s at device time timeOf(i, s), accounted at once: their costs on the
    // clock and their records to every observer, as if made. Only calls that change nothing on
    // the device and answer alike while nothing outside changes may repeat: a button read
    // (the button unscripted, its state the answer). false for any other, and nothing is
    // accounted.
    struct Repeated {
        emu::ServiceCall call;
        std::uint32_t result = 0;
    };
    bool repeatCalls(std::span<const Repeated> services, std::uint64_t times,
                     const std::function<std::uint64_t(std::uint64_t, std::size_t)>& timeOf);

private:
    std::uint32_t perform(Service service, const emu::ServiceCall& call, emu::GuestMemory& memory,
                          HostCallRecord& record);
    void drawText(const emu::ServiceCall& call, emu::GuestMemory& memory, HostCallRecord& record);
    void selectSpeed(std::uint32_t speed, HostCallRecord& record);
    void setLamp(std::uint32_t lamp, std::uint32_t mode, HostCallRecord& record);
    void notify(const HostCallRecord& record) const;

    Display& display_;
    const Font& font_;
    Button& button_;
    Lamps& lamps_;
    DeviceEnvironment& environment_;
    TimeOfDay timeOfDay_;
    std::string versionText_ = "1.5";
    ServiceCosts costs_;
    std::vector<HostCallObserver*> observers_;
};

}  // namespace beamdraw::device
