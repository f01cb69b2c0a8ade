// A fresh emulated device running the real Beamdraw image, for one test: the machine,
// a recording host, the receiver's byte script and counts of register accesses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emu/hooks/block_observer.h"
#include "emu/loader/elf_image.h"
#include "emu/machine/machine.h"
#include "emu/machine/machine_snapshot.h"
#include "emu/link/poll_paced_source.h"
#include "recording_host.h"

namespace beamdraw::test {

inline constexpr std::uint32_t kMenuLeave = 0, kMenuContinue = 1, kMenuContinueCommand = 4;

// CFGR for 72 MHz from the 8 MHz crystal: PLL from HSE x9, AHB /1, APB1 /2, APB2 /1.
inline constexpr std::uint32_t kCfgr72MHz = 0x001D0402;

// The image every test runs, loaded once per test program.
const emu::ElfImage& firmwareImage();

struct RegisterWrite {
    std::string peripheral;
    std::string reg;
    std::uint32_t value;
};

class FirmwareRig {
public:
    enum class Start { Now, Later };
    // Whether the rig watches the register accesses and host calls (statusReads(),
    // timeline()); a long run that needs neither goes faster without (each status poll a
    // fast-forward accounts would otherwise be told to the watcher one by one).
    enum class Watch { Registers, Nothing };

    // Port A's clock runs, as TaveloOS leaves it; a speed request selects `cfgr_for_speed`.
    explicit FirmwareRig(Start start = Start::Now, std::uint32_t cfgr_for_speed = kCfgr72MHz,
                         Watch watch = Watch::Registers);
    ~FirmwareRig();

    RecordingHost host;

    emu::Machine& machine() { return *machine_; }

    // Runs the initialisation entry (the start-up, then Application_Ini).
    std::uint32_t start();
    // One handler call.
    std::uint32_t handler();
    // Handler calls one after another in one run of the CPU (one start, however many calls):
    // after each, `after` gets its result and says whether to go on; at most `most` calls.
    // Returns the calls made. An exception from `after` ends the run and comes out unchanged.
    std::uint64_t handlerCalls(std::uint64_t most, const std::function<bool(std::uint32_t result)>& after);

    // The rig's state (the machine's, the host's record and answers, the receiver's script,
    // the counts), and back to it: what runs after a restore runs as it did the first time.
    struct Snapshot {
        emu::MachineSnapshot machine;
        RecordingHost::State host;
        emu::PollPacedSource rx;
        std::uint64_t statusReads = 0;
        std::vector<std::string> timeline;
    };
    void snapshot(Snapshot& into) const;
    void restore(const Snapshot& from);

    // Queues bytes for the receiver: each appears once `gap` polls found the receiver empty.
    void feed(std::vector<std::pair<std::uint32_t, std::uint8_t>> bytes);
    // Queues a command's text, its first byte after `gap` empty polls, and (by default) its NUL.
    void send(std::string_view text, std::uint32_t gap = 0, bool with_nul = true);
    // Sends one command and runs one handler call: the drawing calls it made.
    std::vector<RecordedCall> interpret(std::string_view text);
    std::size_t rxPending() const;

    std::uint32_t gNext();
    std::string gCommand(std::uint32_t from, std::uint32_t length);
    std::uint32_t word(std::string_view symbol);
    std::uint32_t readWord(std::uint32_t address);

    // Register accesses since the last resetCounts().
    void resetCounts();
    std::uint64_t statusReads() const { return status_reads_; }
    // Every register write and host call, in order, as text ("USART1.CR1=0x200c", "host 176(5)").
    const std::vector<std::string>& timeline() const { return timeline_; }

private:
    std::unique_ptr<emu::BlockObserver> coverage_;  // the suite's coverage run only; outlives the machine
    std::unique_ptr<emu::Machine> machine_;
    std::shared_ptr<emu::PollPacedSource> rx_;
    std::uint64_t status_reads_ = 0;
    std::vector<std::string> timeline_;
    std::uint32_t gNextAddress_ = 0;  // 0: not looked up yet
};

}  // namespace beamdraw::test
