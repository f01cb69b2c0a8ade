/*
 * Backs each entry of kMemoryRegions with a zero-filled host buffer and turns guest addresses into
 * pointers into those buffers. Stores and fixed-size reads go through locate(), which wants the
 * whole access inside one region, while read() walks from region to region. Host services write
 * through write32() and placeHostConstant(), which limit where they may write and count in
 * hostWrites_; store() and its 16- and 32-bit forms check only that the target is mapped. save()
 * and restore() carry RAM, the placed constants and the counter.
 */
#include "emu/memory/mapped_memory.h"

#include "emu/machine/hex.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace beamdraw::emu {

namespace map = memory_map;

MappedMemory::MappedMemory() {
    for (const auto& layout : map::kMemoryRegions)
        regions_.push_back({layout, std::vector<std::uint8_t>(layout.range.size)});
}

namespace {

[[noreturn]] void outside(std::uint64_t address, std::size_t length) {
    throw GuestMemoryError("guest memory " + hex32(address) + " (" + std::to_string(length) +
                           " bytes) is not mapped memory: the host reaches the low page, host flash, "
                           "the slot and RAM");
}

}  // namespace

// A span that runs from host flash into the slot is refused here although both are mapped, because
// the two have separate buffers and one pointer cannot cover both.
const std::uint8_t* MappedMemory::locate(std::uint32_t address, std::size_t length) const {
    for (const auto& region : regions_)
        if (region.layout.range.contains(address, length))
            return region.bytes.data() + (address - region.layout.range.base);
    outside(address, length);
}

std::uint8_t* MappedMemory::locate(std::uint32_t address, std::size_t length) {
    // Shares the const lookup; casting const away is sound because this overload runs only on a
    // non-const object, whose buffers are writable.
    return const_cast<std::uint8_t*>(std::as_const(*this).locate(address, length));
}

std::span<const std::uint8_t> MappedMemory::bytesOf(const map::Range& range) const {
    return {locate(range.base, range.size), range.size};
}

void MappedMemory::store(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    // An empty span returns before the lookup, so its address is not checked and memcpy gets no
    // null pointer.
    if (!bytes.empty()) std::memcpy(locate(address, bytes.size()), bytes.data(), bytes.size());
}

void MappedMemory::store16(std::uint32_t address, std::uint16_t value) {
    // Low byte first, whatever the host's byte order: 0x4770 is stored as 70 47.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    store(address, bytes);
}

void MappedMemory::store32(std::uint32_t address, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    store(address, bytes);
}

std::uint32_t MappedMemory::read32(std::uint32_t address) const {
    const std::uint8_t* p = locate(address, 4);
    // The top byte is widened to unsigned first, since shifting it as an int could reach the sign
    // bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

std::vector<std::uint8_t> MappedMemory::read(std::uint32_t address, std::size_t length) const {
    std::vector<std::uint8_t> bytes;  // grows as it goes: a length beyond mapped memory throws, not allocates
    // Host flash and the slot are adjacent: a read may cross from one region into the next.
    while (bytes.size() < length) {
        const std::uint64_t at = std::uint64_t{address} + bytes.size();
        const Region* region = nullptr;
        for (const auto& r : regions_)
            if (r.layout.range.contains(at)) region = &r;
        if (!region) outside(at, length - bytes.size());
        const std::size_t offset = at - region->layout.range.base;
        // Takes up to the end of this region, and the loop looks up the next: 32 bytes from
        // 0x08005FF0 are 16 of host flash, then 16 of the slot.
        const std::size_t take = std::min(length - bytes.size(), region->bytes.size() - offset);
        bytes.insert(bytes.end(), region->bytes.begin() + offset, region->bytes.begin() + offset + take);
    }
    return bytes;
}

std::string MappedMemory::readCString(std::uint32_t address, std::size_t max_length) const {
    std::string text;
    for (std::size_t i = 0; i < max_length; ++i) {
        // Looked up byte by byte, so a string may cross regions or end on the last mapped byte.
        // Without a terminator the text stops at max_length.
        const char c = static_cast<char>(*locate(static_cast<std::uint32_t>(address + i), 1));
        if (c == '\0') break;
        text.push_back(c);
    }
    return text;
}

void MappedMemory::write32(std::uint32_t address, std::uint32_t value) {
    if (!map::kRam.contains(address, 4))
        throw GuestMemoryError("host write of 4 bytes at " + hex32(address) +
                               ": host services may write only RAM 0x20000000..0x20004FFF");
    // Counted only after the range check, so a refused write leaves the counter alone.
    ++hostWrites_;
    store32(address, value);
}

void MappedMemory::save(State& state) const {
    const auto ram = bytesOf(map::kRam);
    state.ram.assign(ram.begin(), ram.end());
    // Only the used part of the constant area is saved; its length later tells restore() where
    // clearing starts.
    const auto constants = bytesOf({map::kHostConstants.base, nextConstant_ - map::kHostConstants.base});
    state.constants.assign(constants.begin(), constants.end());
    state.placed = constants_;
    state.nextConstant = nextConstant_;
    state.hostWrites = hostWrites_;
}

void MappedMemory::restore(const State& state) {
    store(map::kRam.base, state.ram);
    // Constants only ever grow: those placed since are dropped (their bytes cleared).
    if (nextConstant_ != state.nextConstant || constants_.size() != state.placed.size()) {
        std::uint8_t* area = locate(map::kHostConstants.base, map::kHostConstants.size);
        const std::size_t used = nextConstant_ - map::kHostConstants.base;
        if (used > state.constants.size()) std::fill(area + state.constants.size(), area + used, std::uint8_t{0});
        store(map::kHostConstants.base, state.constants);
        constants_ = state.placed;
        nextConstant_ = state.nextConstant;
    }
    hostWrites_ = state.hostWrites;
}

std::uint32_t MappedMemory::placeHostConstant(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> key(bytes.begin(), bytes.end());
    // Equal bytes share one address, and a repeat neither writes nor counts as a host write.
    if (auto known = constants_.find(key); known != constants_.end()) return known->second;
    // Summed in 64 bits so that a huge length cannot wrap around and pass the check below.
    const std::uint64_t end = std::uint64_t{nextConstant_} + bytes.size();
    if (end > map::kHostConstants.end())
        throw GuestMemoryError("no room for a host constant of " + std::to_string(bytes.size()) +
                               " bytes: the host's constant area " + hex32(map::kHostConstants.base) + ".." +
                               hex32(map::kHostConstants.end() - 1) + " is full");
    const std::uint32_t address = nextConstant_;
    ++hostWrites_;
    store(address, bytes);
    // Five bytes at 0x08000800 end at 0x08000805, so the next constant starts at 0x08000808.
    nextConstant_ = static_cast<std::uint32_t>((end + 3) & ~std::uint64_t{3});  // keep constants word-aligned
    constants_.emplace(std::move(key), address);
    return address;
}

}  // namespace beamdraw::emu
