/*
 * Measures what calls into the firmware image cost in instructions and stack, and works out the
 * image's flash and RAM sizes. Each call gets a fresh Rig, so nothing is left over from the one
 * before: a Machine served by a QuietHost and fed by a PollPacedSource. The measure template
 * paints the host's stack, runs the call and looks for changed words. For all but the
 * initialisation's own figure, callInit runs before measure and stays out of the count.
 */
#include "firmware_figures.h"

#include "device/services.h"
#include "emu/machine/machine.h"
#include "emu/memory/memory_map.h"
#include "emu/link/poll_paced_source.h"

#include <memory>
#include <stdexcept>

namespace beamdraw::bench {
namespace {

namespace map = emu::memory_map;

// A word that the call leaves holding this very value counts as untouched.
constexpr std::uint32_t kStackPaint = 0xA5C3A5C3;

// Answers every service with 0, except the button, which reads as pushed when asked to.
class QuietHost : public emu::HostServices {
public:
    bool buttonDown = false;
    std::uint32_t call(const emu::ServiceCall& call, emu::GuestMemory&) override {
        return call.slot == device::serviceInfo(device::Service::ReadButton).slot && buttonDown ? 1 : 0;
    }
};

// A machine past the initialisation, fed by a source that has each byte ready at the next poll.
struct Rig {
    // Declared before the machine, which is built with it: members are destroyed in reverse order,
    // so the host outlives the machine.
    QuietHost host;
    std::unique_ptr<emu::Machine> machine;
    std::shared_ptr<emu::PollPacedSource> source = std::make_shared<emu::PollPacedSource>();

    explicit Rig(const emu::ElfImage& image) : machine(std::make_unique<emu::Machine>(image, host)) {
        machine->usart1().connect(source);
    }
};

// Runs one call on a painted stack: the deepest word it changed is how far it went.
template <typename Call>
CallFigure measure(emu::Machine& machine, std::string name, std::string what, Call call) {
    for (std::uint32_t at = map::kHostStack.base; at < map::kHostStack.end(); at += 4)
        machine.memory().write32(at, kStackPaint);
    call();
    std::uint32_t deepest = static_cast<std::uint32_t>(map::kHostStack.end());
    // The stack grows down, so a scan from the base meets the deepest change first. A first
    // changed word 64 bytes below the end gives 64; with no change deepest stays at the end and
    // the figure is 0.
    for (std::uint32_t at = map::kHostStack.base; at < map::kHostStack.end(); at += 4) {
        if (machine.read32(at) != kStackPaint) {
            deepest = at;
            break;
        }
    }
    return {std::move(name), std::move(what), machine.lastCallInstructions(),
            static_cast<std::uint32_t>(map::kHostStack.end() - deepest)};
}

std::uint32_t symbolValue(const emu::ElfImage& image, const char* name) {
    const auto symbol = image.symbol(name);
    if (!symbol) throw std::runtime_error(std::string("the image has no symbol ") + name);
    return symbol->value;
}

}  // namespace

FirmwareFigures measureFirmware(const emu::ElfImage& image) {
    FirmwareFigures figures;
    figures.slotBytes = map::kSlot.size;
    // Counted by physical address, so a segment stored in the slot but addressed elsewhere at run
    // time counts too.
    for (const auto& segment : image.segments())
        if (map::kSlot.contains(segment.physicalAddress)) figures.flashBytes += static_cast<std::uint32_t>(segment.bytes.size());
    figures.ramBytes = symbolValue(image, "_eusrstack") - symbolValue(image, "_sdata");

    {
        Rig rig(image);
        figures.calls.push_back(measure(*rig.machine, "initialisation", "the initialisation entry (start-up, port set-up)",
                                        [&] { rig.machine->callInit(); }));
    }
    struct Command {
        const char* name;
        const char* what;
        std::string text;
    };
    // The last text is 13 characters and 1086 of padding: 1099 before its NUL.
    const std::vector<Command> commands{
        {"idle", "an idle handler call (no byte waiting)", ""},
        {"empty", "a NUL alone", ""},
        {"ClearLCD", "ClearLCD", "ClearLCD"},
        {"Print", "Print(10,20,Hello)", "Print(10,20,Hello)"},
        {"Line", "LineRED(10,20,100,050)", "LineRED(10,20,100,050)"},
        {"PixelSeven", "PixelBLUE(7,...) with seven points", "PixelBLUE(7,0,0,1,2,3,4,5,6,7,8,9,1,2,3,4,5)"},
        {"LongestMessage", "Print(1,2,...) with a 30-character message", "Print(1,2," + std::string(30, 'x') + ")"},
        {"Command1099", "a 1099-byte command (the longest kept whole)", "Print(1,2,Hi)" + std::string(1099 - 13, 'x')},
    };
    for (const Command& command : commands) {
        Rig rig(image);
        rig.machine->callInit();
        // The idle and empty commands have the same text, so the name decides: pushText would send
        // a NUL even for idle.
        const bool idle = std::string_view(command.name) == "idle";
        figures.calls.push_back(measure(*rig.machine, command.name, command.what, [&] {
            if (!idle) rig.source->pushText(command.text, 0, true);
            rig.machine->callHandler();
        }));
    }
    {
        Rig rig(image);
        rig.machine->callInit();
        // Set after callInit, so that only the measured call can find the button pushed.
        rig.host.buttonDown = true;
        figures.calls.push_back(measure(*rig.machine, "leave", "the leave sequence (the button found pushed)",
                                        [&] { rig.machine->callHandler(); }));
    }
    return figures;
}

}  // namespace beamdraw::bench
