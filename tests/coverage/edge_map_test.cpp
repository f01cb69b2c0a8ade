// The edge map a fuzzer reads: one cell per edge (and per call leading to it) whatever the
// run, passes counted up to 255, a fresh start after restart(), and the tally of the
// distinct edges reached.
#include "emu/coverage/edge_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace beamdraw::coverage {
namespace {

struct Map {
    explicit Map(std::span<const std::uint8_t> code = {}, std::uint32_t base = 0) : edges(cells, code, base) {
        edges.tallyInto(&tally);
    }
    std::size_t reached() const {
        return static_cast<std::size_t>(std::count_if(cells.begin(), cells.end(), [](std::uint8_t c) { return c; }));
    }

    std::array<std::uint8_t, EdgeMap::kCells> cells{};
    EdgeMap edges;
    EdgeTally tally;
};

constexpr std::uint32_t kA = 0x08006010, kB = 0x08006020, kC = 0x0800603c;

TEST(EdgeMap, CountsEachEdgeInItsOwnCell) {
    Map map;
    for (std::uint32_t block : {kA, kB, kA, kB, kC}) map.edges.onBlock(block, 8, 1);
    // start->A, A->B (twice), B->A, B->C
    EXPECT_EQ(map.cells[EdgeMap::cell(0, kA)], 1);
    EXPECT_EQ(map.cells[EdgeMap::cell(kA, kB)], 2);
    EXPECT_EQ(map.cells[EdgeMap::cell(kB, kA)], 1);
    EXPECT_EQ(map.cells[EdgeMap::cell(kB, kC)], 1);
    EXPECT_EQ(map.reached(), 4u);
    EXPECT_NE(EdgeMap::cell(kA, kB), EdgeMap::cell(kB, kA)) << "an edge and its reverse are two edges";
    EXPECT_EQ(map.tally.edges, 4u);
    map.edges.restart();
    for (std::uint32_t block : {kA, kB}) map.edges.onBlock(block, 8, 1);
    EXPECT_EQ(map.tally.edges, 4u) << "the tally counts each edge once over all runs";
}

TEST(EdgeMap, AddsThePassesOfAReportAndStopsAt255) {
    Map map;
    map.edges.onBlock(kA, 8, 1);
    map.edges.onBlock(kB, 8, 200);  // a fast-forwarded loop: 200 passes of A->B at once
    EXPECT_EQ(map.cells[EdgeMap::cell(kA, kB)], 200);
    map.edges.onBlock(kA, 8, 1);
    map.edges.onBlock(kB, 8, 100);
    EXPECT_EQ(map.cells[EdgeMap::cell(kA, kB)], 255) << "a long loop never counts back to zero";
    map.edges.onBlock(kA, 8, 1);
    map.edges.onBlock(kB, 8, std::uint64_t{1} << 40);
    EXPECT_EQ(map.cells[EdgeMap::cell(kA, kB)], 255);
}

TEST(EdgeMap, ARestartBeginsANewPath) {
    Map map;
    map.edges.onBlock(kA, 8, 1);
    map.edges.restart();
    map.edges.onBlock(kB, 8, 1);
    EXPECT_EQ(map.cells[EdgeMap::cell(kA, kB)], 0) << "no edge across a restart";
    EXPECT_EQ(map.cells[EdgeMap::cell(0, kB)], 1);
}

// Two callers of one function (bl at 0x10 and 0x20 of the code), and a call of the host.
TEST(EdgeMap, TellsAFunctionsEdgesApartByTheirCaller) {
    constexpr std::uint32_t base = 0x08006000;
    std::vector<std::uint8_t> code(0x60, 0);
    const auto put = [&](std::uint32_t at, std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), code.begin() + at);
    };
    put(0x0C, {0x00, 0xBF, 0x00, 0xBF, 0x00, 0xF0, 0x1E, 0xF8});  // nop; nop; bl 0x08006050
    put(0x1C, {0x00, 0xBF, 0x00, 0xBF, 0x00, 0xF0, 0x16, 0xF8});  // nop; nop; bl 0x08006050
    put(0x30, {0x00, 0xBF, 0x98, 0x47});                          // nop; blx r3 (the host)
    Map map(code, base);
    const std::uint32_t first = base + 0x0C, second = base + 0x1C, host = base + 0x30;
    const std::uint32_t callee = base + 0x50, loop = base + 0x54;
    for (std::uint32_t caller : {first, second}) {
        map.edges.onBlock(caller, 8, 1);
        map.edges.onBlock(callee, 4, 1);
        map.edges.onBlock(loop, 4, 1);         // callee -> loop, under this caller
        map.edges.onBlock(caller + 8, 4, 1);   // the return
    }
    EXPECT_EQ(map.cells[EdgeMap::cell(callee, loop, first + 8)], 1);
    EXPECT_EQ(map.cells[EdgeMap::cell(callee, loop, second + 8)], 1);
    EXPECT_EQ(map.cells[EdgeMap::cell(loop, first + 8)], 1) << "back in the caller's context (none)";
    EXPECT_EQ(map.tally.edges, 7u) << "the tally leaves the caller out: callee->loop is one edge";

    map.edges.onBlock(host, 4, 1);
    map.edges.onBlock(host + 4, 4, 1);  // the host's service returned behind the blx
    EXPECT_EQ(map.cells[EdgeMap::cell(host, host + 4)], 1) << "a host call changes no context";
}

// Calls nested deeper than the walk keeps (each block 0x10 * i calls the next, 41 in all) and
// back: told one block at a time or as one batch (the machine's way), the map and the tally
// come out alike, and once every call kept has returned the context is none again.
TEST(EdgeMap, WalksCallsDeeperThanItKeepsAlikeOneAtATimeAndInABatch) {
    constexpr std::uint32_t base = 0x08006000;
    constexpr unsigned kCalls = 40;
    std::vector<std::uint8_t> code(0x400, 0);
    std::vector<emu::BlockObserver::Block> walk;
    for (unsigned i = 0; i <= kCalls; ++i) {
        const std::size_t at = 0x10 * i;
        code[at] = 0x00, code[at + 1] = 0xBF;  // nop
        if (i < kCalls) {  // bl to the next block: 0x10 - 2 - 4 bytes on
            const std::uint8_t call[] = {0x00, 0xF0, 0x05, 0xF8};
            std::copy(std::begin(call), std::end(call), code.begin() + at + 2);
        }
        walk.push_back({base + static_cast<std::uint32_t>(at), i < kCalls ? 6u : 2u});
    }
    for (unsigned i = kCalls; i-- > 0;) walk.push_back({base + 0x10 * i + 6, 4});  // the returns
    const std::uint32_t after = base + 0x300;
    walk.push_back({after, 4});

    Map oneAtATime(code, base), batch(code, base);
    for (const auto& block : walk) oneAtATime.edges.onBlock(block.address, block.size, 1);
    batch.edges.onBlocks(walk);
    EXPECT_TRUE(oneAtATime.cells == batch.cells);
    EXPECT_EQ(oneAtATime.tally.edges, batch.tally.edges);
    EXPECT_EQ(batch.tally.edges, walk.size());
    EXPECT_EQ(batch.cells[EdgeMap::cell(base + 6, after)], 1) << "back from the first call: no context";
}

// An observer may be told of any block: one at an address no block of the image starts at
// (odd, or the top of the address space) is an edge like another, never a call's return.
TEST(EdgeMap, TakesABlockAtAnyAddress) {
    Map map;
    for (std::uint32_t block : {1u, 0xFFFFFFFFu, 1u, kA}) map.edges.onBlocks({{{block, 2}}});
    map.edges.restart();
    map.edges.onBlock(1, 2, 3);
    EXPECT_EQ(map.cells[EdgeMap::cell(0, 1)], 4) << "from the start to the block at 1, in both runs";
    EXPECT_EQ(map.cells[EdgeMap::cell(1, kA)], 1);
}

TEST(EdgeMap, SpreadsTheSlotsEdgesOverTheMap) {
    // Every block of a plausible image (one every 6 bytes) to the next and to the one 40
    // blocks on: about 2,500 edges, few enough to share few cells.
    std::set<std::size_t> cells;
    std::size_t edges = 0;
    for (std::uint32_t from = 0x08006010; from < 0x08006010 + 1250 * 6; from += 6)
        for (std::uint32_t to : {from + 6, from + 240}) {
            cells.insert(EdgeMap::cell(from, to));
            ++edges;
        }
    EXPECT_GT(cells.size(), edges * 95 / 100) << "at most 5 % of the edges share a cell";
}

}  // namespace
}  // namespace beamdraw::coverage
