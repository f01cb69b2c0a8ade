// The edge map a fuzzer reads: one cell per edge whatever the run, passes counted up to 255,
// a fresh start after restart(), and each cell's first pass reported once.
#include "emu/coverage/edge_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace beamdraw::coverage {
namespace {

struct Map {
    std::array<std::uint8_t, EdgeMap::kCells> cells{};
    EdgeMap edges{cells};
    std::vector<std::size_t> firstPasses;

    Map() {
        edges.onFirstPass([](void* self, std::size_t cell) { static_cast<Map*>(self)->firstPasses.push_back(cell); },
                          this);
    }
    std::size_t reached() const {
        return static_cast<std::size_t>(std::count_if(cells.begin(), cells.end(), [](std::uint8_t c) { return c; }));
    }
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
    EXPECT_EQ(map.firstPasses.size(), 4u) << "a first pass per cell, none for the second A->B";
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
