// Any byte stream through the real image on the emulator core: the core's memory checks
// (writes outside the image's RAM, unmapped accesses, instructions the Cortex-M3 lacks,
// the call budget) and the plausibility of every handler call and host call
// (tests/firmware/stream_check.h) are the crash signal. The input's first byte sets the
// gap before each byte; a NUL ends the stream if the input does not.
#include "firmware_rig.h"
#include "stream_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "firmware stream finding: %s\n", what.c_str());
    std::abort();
}

// One device for the whole run, taken back before every input to its state right after the
// initialisation entry: restoring a snapshot costs microseconds where a new device and its
// entry cost a millisecond, and the CPU's translated code stays.
struct Device {
    beamdraw::test::FirmwareRig rig{beamdraw::test::FirmwareRig::Start::Now, beamdraw::test::kCfgr72MHz,
                                    beamdraw::test::FirmwareRig::Watch::Nothing};
    beamdraw::test::FirmwareRig::Snapshot afterEntry;
    Device() { rig.snapshot(afterEntry); }
};

Device& device() {
    static Device shared;
    return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace beamdraw::test;
    if (size == 0 || size > 4096) return 0;
    const unsigned gap = data[0] % 4;
    FirmwareRig& rig = device().rig;
    rig.restore(device().afterEntry);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> bytes;
    for (std::size_t i = 1; i < size; ++i) bytes.emplace_back(gap, data[i]);
    if (size == 1 || data[size - 1] != 0) bytes.emplace_back(gap, 0);
    rig.feed(bytes);
    try {
        // Every call in one run of the CPU, until the receiver has taken every byte.
        rig.handlerCalls(size + 2, [&](std::uint32_t result) {
            if (auto problem = implausibleHandlerCall(result, rig.gNext()); !problem.empty()) finding(problem);
            for (const RecordedCall& c : rig.host.calls())
                if (auto problem = implausibleCall(c); !problem.empty()) finding(problem);
            rig.host.clear();
            return rig.rxPending() > 0;
        });
    } catch (const std::exception& e) {
        finding(std::string("fault: ") + e.what());
    }
    return 0;
}
