// The image's edges as a fuzzer sees them: a fixed map of 8-bit counters, one cell per edge
// (the block run after the block before it), the way AFL and libFuzzer's inline counters
// work. The map is the caller's (a fuzzer's __libfuzzer_extra_counters, or any buffer), so
// the fuzzer reads the image's edges beside the host's own coverage.
//
// A cell is the hash of the two blocks' addresses, so an edge lands in the same cell in
// every run and every process; distinct edges may share a cell (with a few hundred edges in
// 64 KiB cells, about one pair does). A counter adds each pass of its edge and stays at 255
// once there, so a long loop is never counted back to zero. The cost on each block is a
// multiply, a load and a store.
#pragma once

#include "emu/hooks/block_observer.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace beamdraw::coverage {

class EdgeMap : public emu::BlockObserver {
public:
    static constexpr std::size_t kCells = 1u << 16;

    // map: kCells counters (not owned), cleared by whoever reads them.
    explicit EdgeMap(std::span<std::uint8_t, kCells> map) : map_(map.data()) {}

    void onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) override;
    // The next block starts a new path (a fresh machine, a restored snapshot): no edge leads to it.
    void restart() { previous_ = 0; }
    // Called once for each cell that goes from 0 to counting (a first pass of its edge since the
    // map was cleared); the fuzzer keeps its tally of edges reached with it. Null: nothing.
    void onFirstPass(void (*callback)(void* context, std::size_t cell), void* context) {
        firstPass_ = callback;
        firstPassContext_ = context;
    }

    // The cell of the edge from the block at `from` to the block at `to` (from 0: the first
    // block of a path).
    static std::size_t cell(std::uint32_t from, std::uint32_t to);

private:
    static std::uint32_t spread(std::uint32_t address) { return ((address >> 1) * 0x9E3779B1u) >> 16; }

    std::uint8_t* map_;
    std::uint32_t previous_ = 0;  // spread(previous block) >> 1: A->B and B->A land apart
    void (*firstPass_)(void*, std::size_t) = nullptr;
    void* firstPassContext_ = nullptr;
};

}  // namespace beamdraw::coverage
