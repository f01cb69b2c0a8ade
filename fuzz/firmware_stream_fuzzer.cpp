// Any byte stream through the real image on the emulator core (stream_harness.h): the
// core's memory checks (writes outside the image's RAM, unmapped accesses, instructions the
// Cortex-M3 lacks, the call budget) and the plausibility of every handler call and host
// call (tests/firmware/stream_check.h) are the crash signal.
//
// libFuzzer is steered by the image's own edges as well as by the host's coverage: the core
// records each edge of the image (block to block in the slot, told apart by the call that
// led there: emu/coverage/edge_map.h) into an edge map that lives in the
// __libfuzzer_extra_counters section, which libFuzzer reads beside its own counters.
// BEAMDRAW_FUZZ_IMAGE_EDGES=0 keeps the map from it (the host's coverage alone), for the
// comparison of the two. Either way the edges reached are counted: "#RUNS image edges:
// EDGES" at every power of two of executions, and stat::image_edges_reached at the end.
#include "firmware_rig.h"
#include "stream_harness.h"
#include "suite_coverage.h"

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

// The edges reached in this process, whoever reads the map.
struct Campaign {
    beamdraw::coverage::EdgeTally tally;
    std::uint64_t runs = 0;
    std::uint64_t nextReport = 1;
    bool feedback = true;
    std::array<std::uint8_t, EdgeMap::kCells> unread{};  // the map when libFuzzer is not to see it
    std::vector<std::uint8_t> slot;                      // the image's code, for the calls in it
};

Campaign gCampaign;

void reportAtExit() {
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
    gCampaign.feedback = !(feedback && std::strcmp(feedback, "0") == 0);
    gCampaign.slot = beamdraw::coverage::slotBytes(beamdraw::test::firmwareImage());
    std::atexit(reportAtExit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    std::uint8_t* map = gImageEdges;
    if (!gCampaign.feedback) {
        map = gCampaign.unread.data();
        std::memset(map, 0, EdgeMap::kCells);  // libFuzzer clears only its own
    }
    EdgeMap edges(std::span<std::uint8_t, EdgeMap::kCells>(map, EdgeMap::kCells), gCampaign.slot,
                  beamdraw::emu::memory_map::kSlot.base);
    edges.tallyInto(&gCampaign.tally);

    // With BEAMDRAW_COVERAGE_DIR set (a corpus replayed for its lines and branches), the
    // image's coverage is recorded too.
    const auto lines = beamdraw::test::suiteCoverageRecording(beamdraw::test::firmwareImage());
    std::optional<beamdraw::coverage::BothObservers> both;
    if (lines) both.emplace(edges, *lines);
    const auto verdict =
        beamdraw::fuzz::runStream(data, size, both ? static_cast<beamdraw::emu::BlockObserver*>(&*both) : &edges);
    if (++gCampaign.runs == gCampaign.nextReport) {
        std::fprintf(stderr, "#%llu image edges: %zu\n", static_cast<unsigned long long>(gCampaign.runs),
                     gCampaign.tally.edges);
        gCampaign.nextReport *= 2;
    }
    if (!verdict.finding.empty()) finding(verdict.finding);
    return 0;
}
