// The image's edges as a fuzzer sees them: a fixed map of 8-bit counters, one cell per edge
// (the block run after the block before it), the way AFL and libFuzzer's inline counters
// work. The map is the caller's (a fuzzer's __libfuzzer_extra_counters, or any buffer), so
// the fuzzer reads the image's edges beside the host's own coverage.
//
// A cell is a hash of the two blocks' addresses and, given the image's code, of the call
// that led there: an edge inside a function called from several places (strstr, looking
// for each keyword in turn) counts apart for each caller, as AFL++'s context-sensitive
// edges do, so the fuzzer sees a keyword matched further for one search and not drowned
// in the others. An edge lands in the same cell in every run and process; distinct edges
// may share a cell: a campaign of minutes fills some 500 of the 16 Ki cells, of which about
// eight pairs share one. A map four times as large would share two, and libFuzzer, which
// reads and clears every cell after every input, would run some 15 % fewer inputs. A
// counter adds each pass of its edge and stays at 255 once there, so a long loop never
// counts back to zero. A host service call (a call whose next block is its return) leaves
// the context as it is.
//
// Apart from the map, an EdgeTally counts the distinct edges reached (block to block, the
// call left out) over any number of runs: the figure a campaign reports, in a larger set of
// its own (a few hundred edges in 64 Ki, about no pair shares a place).
#pragma once

#include "emu/hooks/block_observer.h"
#include "emu/loader/elf_image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace beamdraw::coverage {

struct EdgeTally {
    static constexpr std::size_t kCells = 1u << 16;
    // A bit per place, in words of its own: a bitset's element access is a call of its own in
    // the sanitizer build, at every block.
    std::array<std::uint64_t, kCells / 64> reached{};
    std::size_t edges = 0;

    // Counts `edge` (below kCells) unless it was counted before (inlined into the walk even
    // where the sanitizers' checks make the compiler think it too big: it runs at every block).
    [[gnu::always_inline]] void reach(std::size_t edge) {
        std::uint64_t& word = reached[edge / 64];
        const std::uint64_t bit = std::uint64_t{1} << (edge % 64);
        if (!(word & bit)) {
            word |= bit;
            ++edges;
        }
    }
};

class EdgeMap : public emu::BlockObserver {
public:
    static constexpr std::size_t kCells = 1u << 14;

    // map: kCells counters (not owned), cleared by whoever reads them. code: the bytes of
    // the slot from `base`, for telling which blocks end in a call (empty: no calling context).
    explicit EdgeMap(std::span<std::uint8_t, kCells> map, std::span<const std::uint8_t> code = {},
                     std::uint32_t base = 0);

    void onBlock(std::uint32_t address, std::uint32_t size, std::uint64_t times) override;
    void onBlocks(std::span<const Block> blocks) override;
    // The next block starts a new path (a fresh machine, a restored snapshot): no edge leads
    // to it, and no call is under way.
    void restart() { walk_.place = {}; }
    // Counts each edge reached into the tally too (not owned; null: none).
    void tallyInto(EdgeTally* tally) { walk_.tally = tally; }

    // The cell of the edge from the block at `from` to the block at `to` (from 0: the first
    // block of a path) under the call whose return address is `returnTo` (0: none).
    static std::size_t cell(std::uint32_t from, std::uint32_t to, std::uint32_t returnTo = 0);

private:
    // The walk along the blocks, apart from the observer: a plain class, so that what it does
    // for every block is not looked at as a polymorphic object's (the sanitizer build checks
    // the dynamic type at each use of one).
    struct Walk {
        std::uint8_t* map;
        EdgeTally* tally = nullptr;

        static constexpr std::uint32_t kNoReturn = 1;  // odd: no block starts there
        // Where the walk stands: small, so that a run of blocks walks it in registers.
        struct Place {
            std::uint32_t previous = 0;       // spread(previous block) >> 1: A->B and B->A land apart
            std::uint32_t context = 0;        // spread(return address) of the innermost call
            std::uint32_t callReturnsTo = 0;  // the last block ended in a call returning here
            unsigned depth = 0;               // calls under way
            // Where the innermost call kept returns to (kNoReturn: none), tested at every block.
            std::uint32_t returnsTo = kNoReturn;
        } place;

        // The calls under way: where each returns to, and the context it replaced.
        struct Frame {
            std::uint32_t returnTo;
            std::uint32_t context;
        };
        static constexpr unsigned kDeepest = 32;
        std::array<Frame, kDeepest> calls{};

        std::span<const std::uint8_t> code;
        std::uint32_t base;
        struct Decoded {
            std::uint16_t size = 0;  // 0: not decoded yet
            bool call = false;
        };
        std::vector<Decoded> decoded;  // per halfword of code: the block starting there

        // The blocks from `at`: their edges counted, the calling context kept. The walk's
        // fields are read once for all of them (a counter's store could be any byte's, so
        // they would be read again for every block).
        // Blocks told once (kOnce) add one to their counters without a test of `times`.
        template <bool kOnce>
        void enter(std::span<const Block> blocks, std::uint64_t times);
        bool decode(std::uint32_t address, std::uint32_t size);
    };
    static std::uint32_t spread(std::uint32_t address) { return ((address >> 1) * 0x9E3779B1u) >> 16; }

    Walk walk_;
};

// The application slot's bytes as the image loads them (zero where it loads none), for
// EdgeMap's code.
std::vector<std::uint8_t> slotBytes(const emu::ElfImage& image);

}  // namespace beamdraw::coverage
