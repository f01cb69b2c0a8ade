// The XML documents a GDB client reads with qXfer: the target description (which registers
// the target has, so GDB shows a Cortex-M3 and knows the g packet's layout) and the memory
// map (which addresses it may read and write, so it neither writes into flash nor wanders
// into unmapped space).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace beamdraw::gdb {

// r0..r12, sp, lr, pc and xpsr in GDB's M-profile feature, numbered 0..16 in that order.
std::string cortexM3TargetXml();

struct MemoryRegionInfo {
    enum class Type { Ram, Rom, Flash };
    Type type = Type::Ram;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint32_t blockSize = 0x400;  // Flash only: its erase block
};

std::string memoryMapXml(std::span<const MemoryRegionInfo> regions);

}  // namespace beamdraw::gdb
