// The application slot's flash as a debugger's `load` programs it (vFlashErase, vFlashWrite,
// vFlashDone): whole erase blocks are erased to 0xFF, as flash erases, bytes are written
// into blocks erased since the last finish, and finish() gives the slot as it now stands,
// with the ranges written, for the machine to take all at once. Nothing reaches the machine
// before finish(): the image is never half old, half new while it runs.
//
// Refused, changing nothing: an erase that is not whole blocks or leaves the slot, a write
// that leaves the slot or falls into a block not erased (or over bytes already written).
#pragma once

#include "emu/memory/memory_map.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace beamdraw::sim {

struct FlashedSlot {
    std::vector<std::uint8_t> bytes;                // the whole slot
    std::vector<emu::memory_map::Range> written;    // in address order, adjacent ranges merged
};

class FlashProgrammer {
public:
    static constexpr std::uint32_t kBlockSize = 0x400;  // the STM32F10x's flash page

    // current: the slot's bytes as they are before the first erase.
    bool erase(std::uint32_t address, std::uint32_t length, std::span<const std::uint8_t> current);
    bool write(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // The programmed slot, or nullopt if nothing was erased since the last finish.
    std::optional<FlashedSlot> finish();

private:
    std::vector<std::uint8_t> slot_;   // empty until the first erase
    std::vector<bool> erased_;         // per block
    std::vector<bool> written_;        // per byte
};

}  // namespace beamdraw::sim
