// beamdraw-soak: a seeded stream of random, mutated and adversarial commands through the
// real image on the emulator core, with random gaps and commands broken off. The run ends
// with a finding (exit 1) at the first fault of the core (a write outside the image's RAM,
// an unmapped access, an instruction the Cortex-M3 lacks, a call over its budget) or the
// first implausible handler result, receive index or host call (stream_check.h).
//
//   beamdraw-soak [--commands N] [--seed S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "command_stream.h"
#include "firmware_rig.h"
#include "common/printable.h"
#include "common/version.h"
#include "stream_check.h"

namespace {

using namespace beamdraw::test;

constexpr std::uint32_t kWaitPolls = 800001;  // a gap that ends the image's receive wait
constexpr int kBatch = 64;                    // commands queued before the handler runs

struct Options {
    std::uint64_t commands = 1'000'000;
    std::uint64_t seed = 1;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 == argc || (name != "--commands" && name != "--seed")) return false;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(argv[++i], &end, 10);
        if (*end != '\0' || argv[i][0] == '-') return false;
        (name == "--commands" ? options.commands : options.seed) = value;
    }
    return true;
}

struct Counts {
    std::uint64_t commands = 0, bytes = 0, handlerCalls = 0, brokenOff = 0;
    std::map<CommandStream::Kind, std::uint64_t> byKind;
    std::map<unsigned, std::uint64_t> hostCalls;  // by slot
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", beamdraw::versionLine("beamdraw-soak").c_str());
        return 0;
    }
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: beamdraw-soak [--commands N] [--seed S] | --version\n");
        return 2;
    }
    const auto wallStart = std::chrono::steady_clock::now();
    Counts counts;
    std::string finding, last;
    try {
        FirmwareRig rig(FirmwareRig::Start::Now, kCfgr72MHz, FirmwareRig::Watch::Nothing);
        CommandStream stream(options.seed);
        auto queueBatch = [&] {
            for (int i = 0; i < kBatch && counts.commands < options.commands; ++i, ++counts.commands) {
                CommandStream::Kind kind;
                const std::string text = stream.next(kind);
                ++counts.byKind[kind];
                counts.bytes += text.size() + 1;
                const bool withNul = stream.pick(0, 99) != 0;
                const auto gap = static_cast<std::uint32_t>(stream.pick(0, 5));
                if (text.size() > 1 && stream.pick(0, 499) == 0) {
                    // A pause long enough to end the receive loop, inside the command.
                    const auto cut = static_cast<std::size_t>(stream.pick(1, static_cast<int>(text.size()) - 1));
                    rig.send(text.substr(0, cut), gap, false);
                    rig.send(text.substr(cut), kWaitPolls, withNul);
                    ++counts.brokenOff;
                } else {
                    rig.send(text, gap, withNul);
                }
                last = text;
            }
        };
        // The next batch, and more while one leaves nothing for the receiver (every command in it
        // empty and without its NUL): false once the commands are all queued.
        auto queueNext = [&] {
            if (counts.commands >= options.commands) return false;
            do queueBatch();
            while (rig.rxPending() == 0 && counts.commands < options.commands);
            return rig.rxPending() > 0;
        };
        // Every handler call of the soak in one run of the CPU: after each, the checks, and once
        // a batch is taken (or 4 calls a command did not take it), the next batch.
        int callsOfBatch = 0;
        if (queueNext())
            rig.handlerCalls(~std::uint64_t{0}, [&](std::uint32_t result) {
                ++counts.handlerCalls;
                finding = implausibleHandlerCall(result, rig.gNext());
                for (const RecordedCall& c : rig.host.calls()) {
                    ++counts.hostCalls[c.slot];
                    if (finding.empty()) finding = implausibleCall(c);
                }
                rig.host.clear();
                rig.resetCounts();
                if (!finding.empty()) return false;
                if (rig.rxPending() > 0 && ++callsOfBatch < 4 * kBatch) return true;
                callsOfBatch = 0;
                return queueNext();
            });
    } catch (const std::exception& e) {
        finding = std::string("fault: ") + e.what();
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("soak: seed %llu, %llu commands (%llu random, %llu mutated, %llu adversarial; %llu broken off by a "
                "gap), %llu bytes, %llu handler calls, %.1f s wall\n",
                static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(counts.commands),
                static_cast<unsigned long long>(counts.byKind[CommandStream::Kind::Random]),
                static_cast<unsigned long long>(counts.byKind[CommandStream::Kind::Mutated]),
                static_cast<unsigned long long>(counts.byKind[CommandStream::Kind::Adversarial]),
                static_cast<unsigned long long>(counts.brokenOff), static_cast<unsigned long long>(counts.bytes),
                static_cast<unsigned long long>(counts.handlerCalls), wall);
    std::printf("host calls by slot:");
    for (const auto& [slot, n] : counts.hostCalls) std::printf(" %u:%llu", slot, static_cast<unsigned long long>(n));
    std::printf("\n");
    if (finding.empty()) {
        std::printf("findings: none\n");
        return 0;
    }
    std::printf("finding after command %llu: %s\nlast command queued: %s\n",
                static_cast<unsigned long long>(counts.commands), finding.c_str(),
                beamdraw::printable(last).c_str());
    return 1;
}
