// The command script: any bytes end in events or in a ScriptError naming a line; an
// accepted script never pauses longer in all than a run may last.
#include "command/script.h"
#include "common/duration.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const auto script = beamdraw::command::parseScript(in, "fuzz.txt");
        std::uint64_t pauses = 0;
        for (const auto& event : script.events) {
            using Kind = beamdraw::command::ScriptEvent::Kind;
            if (event.kind == Kind::Pause) pauses += event.picoseconds;
            if (event.kind == Kind::Send && event.bytes.empty()) std::abort();  // nothing to send
            if (event.kind == Kind::Baud && (event.baud == 0 || event.baud > 10'000'000)) std::abort();
        }
        if (pauses > beamdraw::kLongestDuration) std::abort();
    } catch (const beamdraw::command::ScriptError&) {
    }
    return 0;
}
