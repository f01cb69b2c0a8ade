// Owns one Unicorn engine set up as a Cortex-M3, and turns its error codes into exceptions.
#pragma once

#include "emu/machine/firmware_fault.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>

namespace beamdraw::emu {

// The engine refused a request of the machine's own (mapping, hooks): a fault of the kit.
class EngineError : public std::runtime_error {
public:
    EngineError(const std::string& what, uc_err error);
    uc_err error() const { return error_; }

private:
    uc_err error_;
};

// The architectural state of the CPU as registers, which any engine takes (an engine's own
// saved context belongs to that engine alone).
struct CpuState {
    static constexpr std::size_t kCount = 23;
    static constexpr std::size_t kR0 = 6;  // values[kR0]: r0, and r1.. r12 behind it
    std::array<std::uint32_t, kCount> values{};
    bool operator==(const CpuState&) const = default;
};

class UnicornEngine {
public:
    UnicornEngine();
    ~UnicornEngine();
    UnicornEngine(const UnicornEngine&) = delete;
    UnicornEngine& operator=(const UnicornEngine&) = delete;

    uc_engine* get() const { return uc_; }
    // Runs mapWritable (which maps the memory the CPU writes) so that that memory lies apart
    // from all mapped before (the code) in the engine's own bookkeeping: a plain store then
    // finds no translated code near it to look through, and costs about 40 % less. Nothing the
    // CPU can see changes (the spacer between is gone again when this returns).
    void mapApart(const std::function<void()>& mapWritable);
    // Where the spacer lies while it is mapped: an address where the device has nothing.
    static constexpr std::uint64_t kSpacerBase = 0x60000000;
    static constexpr std::size_t kSpacerSize = 1024 * 1024;
    // Closes the engine and opens a fresh one in its place: no memory, hooks or translated
    // code, the CPU at reset. Every start of an engine leaves a little translated code
    // behind that only closing it frees.
    void renew();
    CpuState state() const;
    void setState(const CpuState& state);
    // Counts the engines this one has been (renew()): a saved context belongs to one of them.
    std::uint64_t generation() const { return generation_; }
    std::uint32_t reg(int id) const;
    void setReg(int id, std::uint32_t value);
    // Several registers in one request to the engine (a host call reads five, a call's start
    // writes six): ids[i] <-> values[i].
    template <std::size_t N>
    std::array<std::uint32_t, N> regs(const std::array<int, N>& ids) const {
        std::array<std::uint32_t, N> values{};
        std::array<void*, N> pointers{};
        for (std::size_t i = 0; i < N; ++i) pointers[i] = &values[i];
        readBatch(const_cast<int*>(ids.data()), pointers.data(), static_cast<int>(N));
        return values;
    }
    template <std::size_t N>
    void setRegs(const std::array<int, N>& ids, const std::array<std::uint32_t, N>& values) {
        std::array<void*, N> pointers{};
        for (std::size_t i = 0; i < N; ++i) pointers[i] = const_cast<std::uint32_t*>(&values[i]);
        writeBatch(const_cast<int*>(ids.data()), pointers.data(), static_cast<int>(N));
    }
    CpuRegisters registers() const;
    // r0..r14 (bit r of `which`; r13 is SP) into values[r], and xPSR.
    void readCore(std::uint16_t which, std::array<std::uint32_t, 16>& values, std::uint32_t& xpsr) const;
    // values[r] into r0..r14 (bit r of `which`), and xPSR if given: one request.
    void writeCore(std::uint16_t which, const std::array<std::uint32_t, 16>& values, const std::uint32_t* xpsr);

private:
    static uc_engine* open();
    void readBatch(int* ids, void** values, int count) const;
    void writeBatch(int* ids, void** values, int count);

    uc_engine* uc_ = nullptr;
    std::uint64_t generation_ = 0;
};

// Throws EngineError naming the request when error is not UC_ERR_OK.
void check(uc_err error, const std::string& what);

}  // namespace beamdraw::emu
