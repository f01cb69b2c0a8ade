// The device's address map as data: what the machine maps, where the host keeps its
// service table, and where each peripheral sits. Every other part of the core takes its
// addresses from here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace beamdraw::emu::memory_map {

// A half-open address range [base, base + size).
struct Range {
    std::uint32_t base = 0;
    std::uint32_t size = 0;

    constexpr std::uint64_t end() const { return std::uint64_t{base} + size; }
    constexpr bool contains(std::uint64_t address) const { return address >= base && address < end(); }
    constexpr bool contains(std::uint64_t address, std::uint64_t length) const {
        return address >= base && length <= size && address - base <= size - length;
    }
};

// The page at 0: TaveloOS keeps the service table's address in the word at 0x100.
inline constexpr Range kLowPage{0x00000000, 0x1000};
inline constexpr std::uint32_t kServiceTablePointer = 0x100;

// TaveloOS's own flash, read-only for the guest.
inline constexpr Range kHostFlash{0x08000000, 0x6000};
inline constexpr unsigned kServiceSlots = 256;
inline constexpr Range kServiceTable{0x08000000, kServiceSlots * 4};
// One `bx lr` (0x4770) per slot; a code hook over this page turns a call into a host call.
inline constexpr Range kServiceStubs{0x08000400, kServiceSlots * 2};
inline constexpr std::uint16_t kThumbBxLr = 0x4770;
// The host's call cycle, run inside the CPU so that one emulation start serves any number of
// calls into the image: at kHostTurn the machine's code hook hands the processor to the host,
// which leaves the next entry in r4 (or kHostLoopStop, where the emulation ends); `blx r4`
// calls it and its return comes back to the turn.
//   kHostTurn:     nop          (the code hook: the host's turn)
//                  blx r4
//                  b kHostTurn
//   kHostLoopStop: b .          (the code hook stops the emulation on arrival)
inline constexpr Range kHostLoop{0x08000600, 8};
inline constexpr std::uint32_t kHostTurn = 0x08000600;
inline constexpr std::uint32_t kHostLoopStop = 0x08000606;
// The end address every emulation start names, which nothing runs. After every start the
// engine throws away the translated code that holds the byte before its end address, so a
// run that ended on the stop would translate the stop anew each time (and leave two
// allocations that outlive the run, which a fuzzer takes for a leak). The byte before this
// one lies behind the stop, where no code runs; the host loop's stop ends the run through
// the code hook instead.
inline constexpr std::uint32_t kEngineUntil = kHostLoopStop + 4;
inline constexpr std::array<std::uint16_t, 4> kHostLoopCode{0xBF00, 0x47A0, 0xE7FC, 0xE7FE};
// The only host flash the CPU may run: the stubs and the host loop (one CPU page, 1 KiB).
// The rest of TaveloOS's flash is data to the image, and a branch there is a fault.
inline constexpr Range kHostCode{0x08000400, 0x400};
static_assert(kHostCode.contains(kServiceStubs.base, kServiceStubs.size) &&
              kHostCode.contains(kHostLoop.base, kHostLoop.size));
// Constants the host hands to the image (such as its version text).
inline constexpr Range kHostConstants{0x08000800, 0x6000 - 0x800};

// The application slot; its first 16 bytes are the application's descriptor.
inline constexpr Range kSlot{0x08006000, 0x4000};
inline constexpr std::uint32_t kDescriptor = 0x08006000;
inline constexpr std::uint32_t kDescriptorSize = 16;

inline constexpr Range kRam{0x20000000, 0x5000};
// The CPU engine's page (1 KiB): the unit RAM is mapped in (plain, read-only, guarded).
inline constexpr std::uint32_t kEnginePage = 0x400;
// The stack TaveloOS calls the image on, at the top of RAM.
inline constexpr Range kHostStack{0x20004800, 0x800};

// Plain memory regions the machine maps, with what the guest may do in each.
struct MemoryRegion {
    std::string_view name;
    Range range;
    bool writable;
    bool executable;
};
inline constexpr std::array<MemoryRegion, 4> kMemoryRegions{{
    {"low page", kLowPage, false, false},
    {"host flash", kHostFlash, false, true},
    {"application slot", kSlot, false, true},
    {"RAM", kRam, true, false},
}};

// Peripherals: each occupies one 1 KiB block of the APB2 space.
inline constexpr std::uint32_t kPeripheralBlockSize = 0x400;
inline constexpr std::uint32_t kRccBase = 0x40021000;
inline constexpr std::uint32_t kGpioABase = 0x40010800;
inline constexpr std::uint32_t kGpioDBase = 0x40011400;
inline constexpr std::uint32_t kUsart1Base = 0x40013800;

// Names a region for reports ("application slot", "RAM", ...); empty if unmapped.
constexpr std::string_view regionName(std::uint64_t address) {
    for (const auto& region : kMemoryRegions)
        if (region.range.contains(address)) return region.name;
    return {};
}

}  // namespace beamdraw::emu::memory_map
