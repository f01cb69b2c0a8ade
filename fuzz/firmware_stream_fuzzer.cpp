// Any byte stream through the real image on the emulator core (stream_harness.h): the
// core's memory checks (writes outside the image's RAM, unmapped accesses, instructions the
// Cortex-M3 lacks, the call budget) and the plausibility of every handler call and host
// call (tests/firmware/stream_check.h) are the crash signal.
//
// libFuzzer is steered by the image's own edges: the core records each edge of the image
// (block to block in the slot, told apart by the call that led there: emu/coverage/
// edge_map.h) into an edge map that lives in the __libfuzzer_extra_counters section, which
// libFuzzer reads beside its own counters. Of the host's code only this driver carries
// libFuzzer's coverage in the fuzzing builds: the emulator core's, the harness's and the
// plausibility checks' (fuzz/host-coverage-ignore.txt) would tell it little the image's
// edges do not, at a cost in every block and every input. BEAMDRAW_FUZZ_IMAGE_EDGES=0 keeps
// the map from libFuzzer, for the comparison of the image's edges with none. Either way the edges reached are counted: "#RUNS image edges:
// EDGES" at every power of two of executions, and stat::image_edges_reached at the end.
#include "firmware_rig.h"
#include "stream_harness.h"
#include "suite_coverage.h"

#include "emu/coverage/block_counts.h"
#include "emu/coverage/both_observers.h"
#include "emu/coverage/edge_map.h"
#include "emu/memory/memory_map.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

using beamdraw::coverage::EdgeMap;

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t gImageEdges[EdgeMap::kCells];

// The run's devices and observers, made once and restarted for every input.
struct Campaign {
    beamdraw::coverage::EdgeTally tally;
    std::uint64_t runs = 0;
    std::uint64_t nextReport = 1;
    bool feedback = true;
    std::array<std::uint8_t, EdgeMap::kCells> unread{};  // the map when libFuzzer is not to see it
    std::vector<std::uint8_t> slot;                      // the image's code, for the calls in it
    std::optional<EdgeMap> edges;
    // With BEAMDRAW_COVERAGE_DIR set (a corpus replayed for its lines and branches), the
    // image's coverage is recorded too.
    std::unique_ptr<beamdraw::coverage::BlockRecorder> lines;
    std::optional<beamdraw::coverage::BothObservers> both;
    beamdraw::emu::BlockObserver* blocks = nullptr;
    beamdraw::fuzz::StreamHarness harness;
};

Campaign gCampaign;

void reportAtExit() {
    gCampaign.both.reset();
    gCampaign.lines.reset();  // its counts go to the process's coverage, which is written after this
    std::fprintf(stderr, "stat::image_edges_reached: %zu\n", gCampaign.tally.edges);
    std::fprintf(stderr, "stat::image_edge_feedback: %s\n", gCampaign.feedback ? "on" : "off");
}

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "firmware stream finding: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* feedback = std::getenv("BEAMDRAW_FUZZ_IMAGE_EDGES");
    Campaign& c = gCampaign;
    c.feedback = !(feedback && std::strcmp(feedback, "0") == 0);
    c.slot = beamdraw::coverage::slotBytes(beamdraw::test::firmwareImage());
    c.edges.emplace(std::span<std::uint8_t, EdgeMap::kCells>(c.feedback ? gImageEdges : c.unread.data(), EdgeMap::kCells),
                    c.slot, beamdraw::emu::memory_map::kSlot.base);
    c.edges->tallyInto(&c.tally);
    c.blocks = &*c.edges;
    c.lines = beamdraw::test::suiteCoverageRecording(beamdraw::test::firmwareImage());
    if (c.lines) c.blocks = &c.both.emplace(*c.edges, *c.lines);
    std::atexit(reportAtExit);  // after the process's coverage was made: it runs before that is written
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    Campaign& c = gCampaign;
    if (!c.feedback) std::memset(c.unread.data(), 0, EdgeMap::kCells);  // libFuzzer clears only its own
    c.edges->restart();
    if (c.lines) c.lines->restart();
    const auto verdict = c.harness.run({data, size}, c.blocks);
    if (++c.runs == c.nextReport) {
        std::fprintf(stderr, "#%llu image edges: %zu\n", static_cast<unsigned long long>(c.runs), c.tally.edges);
        c.nextReport *= 2;
    }
    if (!verdict.finding.empty()) finding(verdict.finding);
    return 0;
}
