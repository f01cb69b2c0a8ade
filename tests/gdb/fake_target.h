// A target in plain memory for the stub's tests: 17 registers, 64 bytes of RAM at
// 0x20000000, and a record of the stop points and monitor commands it was given.
#pragma once

#include "gdb/target.h"

#include <array>
#include <set>
#include <tuple>

namespace beamdraw::gdb::test {

// Stands in for a device behind the Target interface, so a test can drive the stub and then
// inspect what reached the target. Registers and RAM are plain arrays that a test may preset and
// read back, while stop points, monitor commands and flash operations are recorded. An access
// outside the RAM or flash window is turned down with an empty vector or false, which lets a test
// provoke the stub's error replies.
class FakeTarget : public Target {
public:
    static constexpr std::uint32_t kRamBase = 0x20000000;

    std::array<std::uint32_t, kRegisterCount> registers{};
    std::array<std::uint8_t, 64> ram{};
    std::set<std::tuple<StopPointKind, std::uint32_t, std::uint32_t>> points;
    std::vector<std::string> commands;

    std::uint32_t readRegister(unsigned n) override { return registers.at(n); }
    void writeRegister(unsigned n, std::uint32_t v) override { registers.at(n) = v; }
    std::vector<std::uint8_t> readMemory(std::uint32_t address, std::size_t length) override {
        // The lower bound has to be tested first: below kRamBase the unsigned subtraction would
        // wrap to a large offset.
        if (address < kRamBase || address - kRamBase >= ram.size()) return {};
        const std::size_t from = address - kRamBase;
        // A read over the end is shortened, not refused: 8 bytes at 0x2000003e give from = 62 and
        // n = 2.
        const std::size_t n = std::min(length, ram.size() - from);
        return {ram.begin() + from, ram.begin() + from + n};
    }
    bool writeMemory(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        // Unlike a read, a write that does not fit is refused whole, so RAM is never left half
        // written.
        if (address < kRamBase || address - kRamBase + bytes.size() > ram.size()) return false;
        std::copy(bytes.begin(), bytes.end(), ram.begin() + (address - kRamBase));
        return true;
    }
    bool insertStopPoint(StopPointKind kind, std::uint32_t address, std::uint32_t length) override {
        // Relies on the watchpoint kinds being declared from Write on; breakpoints are taken at
        // any address.
        if (kind >= StopPointKind::Write && (address < kRamBase || address - kRamBase >= ram.size())) return false;
        points.insert({kind, address, length});
        return true;
    }
    bool removeStopPoint(StopPointKind kind, std::uint32_t address, std::uint32_t length) override {
        // Kind, address and length must all match the inserted entry, otherwise nothing is erased
        // and the caller gets false.
        return points.erase({kind, address, length}) > 0;
    }
    MonitorResult monitor(std::string_view command) override {
        commands.emplace_back(command);
        if (command == "reset halt") return {"halted at the entry\n", true};
        return {command == "time" ? "device time 1 ms\n" : ""};
    }
    // Flash from kFlashBase, kFlashSize bytes: the fake takes what lies inside and records it.
    bool eraseFlash(std::uint32_t address, std::uint32_t length) override {
        if (!inFlash(address, length)) return false;
        erased.emplace_back(address, length);
        return true;
    }
    bool writeFlash(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        if (!inFlash(address, bytes.size())) return false;
        flashWrites.emplace_back(address, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return true;
    }
    bool finishFlash() override {
        ++flashFinished;
        return true;
    }
    static constexpr std::uint32_t kFlashBase = 0x08006000, kFlashSize = 0x800;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erased;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> flashWrites;
    int flashFinished = 0;

private:
    // The parameters are 64 bits wide so that address + length cannot wrap: 0x08006400 + 0x800 is
    // 0x08006c00, past the end at 0x08006800.
    static bool inFlash(std::uint64_t address, std::uint64_t length) {
        return address >= kFlashBase && address + length <= kFlashBase + kFlashSize;
    }
};

}  // namespace beamdraw::gdb::test
