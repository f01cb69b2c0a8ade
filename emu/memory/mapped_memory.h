// The machine's plain memory (low page, host flash, slot, RAM) held in host buffers that
// the CPU maps directly, so the host reads and writes guest memory without the CPU engine.
#pragma once

#include "emu/machine/host_services.h"
#include "emu/memory/memory_map.h"

#include <map>
#include <vector>

namespace beamdraw::emu {

class MappedMemory : public GuestMemory {
public:
    struct Region {
        memory_map::MemoryRegion layout;
        std::vector<std::uint8_t> bytes;
    };

    MappedMemory();
    MappedMemory(const MappedMemory&) = delete;
    MappedMemory& operator=(const MappedMemory&) = delete;

    std::vector<Region>& regions() { return regions_; }
    std::span<const std::uint8_t> bytesOf(const memory_map::Range& range) const;

    // The host's own writes, anywhere in mapped memory (loading the image, the service table).
    void store(std::uint32_t address, std::span<const std::uint8_t> bytes);
    void store16(std::uint32_t address, std::uint16_t value);
    void store32(std::uint32_t address, std::uint32_t value);
    std::uint32_t read32(std::uint32_t address) const;

    // GuestMemory: host services may write RAM only.
    std::vector<std::uint8_t> read(std::uint32_t address, std::size_t length) const override;
    std::string readCString(std::uint32_t address, std::size_t max_length) const override;
    void write32(std::uint32_t address, std::uint32_t value) override;
    std::uint32_t placeHostConstant(std::span<const std::uint8_t> bytes) override;

    // How often the host has written guest memory (services and host constants): a call
    // during which this moved did more than the CPU's own stores.
    std::uint64_t hostWrites() const { return hostWrites_; }

    // RAM and the host constants placed so far, for a machine's snapshot.
    struct State {
        std::vector<std::uint8_t> ram, constants;
        std::map<std::vector<std::uint8_t>, std::uint32_t> placed;
        std::uint32_t nextConstant = 0;
        std::uint64_t hostWrites = 0;
    };
    void save(State& state) const;
    void restore(const State& state);

private:
    // The bytes at [address, address + length) if they lie in one region; throws otherwise.
    std::uint8_t* locate(std::uint32_t address, std::size_t length);
    const std::uint8_t* locate(std::uint32_t address, std::size_t length) const;

    std::vector<Region> regions_;
    std::map<std::vector<std::uint8_t>, std::uint32_t> constants_;
    std::uint32_t nextConstant_ = memory_map::kHostConstants.base;
    std::uint64_t hostWrites_ = 0;
};

}  // namespace beamdraw::emu
