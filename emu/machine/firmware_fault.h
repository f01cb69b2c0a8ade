// A run of the image stopped because the image did something the device would not let it
// do, or never returned. what() is a report for a person: what happened, where, the CPU's
// registers, and what to look at.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace beamdraw::emu {

struct CpuRegisters {
    std::array<std::uint32_t, 13> r{};  // r0..r12
    std::uint32_t sp = 0, lr = 0, pc = 0, xpsr = 0;
};

class FirmwareFault : public std::runtime_error {
public:
    enum class Kind {
        UnmappedAccess,        // read, write or fetch where nothing is mapped
        ReadOnlyWrite,         // write into flash or the low page
        NonExecutableFetch,    // instruction fetch from RAM or the low page
        UndefinedInstruction,  // not a Cortex-M3 instruction
        CpuException,          // another CPU exception (SVC, BKPT, bad state, ...)
        GuardedRamWrite,       // write into RAM outside the image's data and the host stack
        PeripheralAccess,      // a register no model has, or a write the register refuses
        BudgetExceeded,        // the call ran more instructions than allowed
        EngineError,           // the CPU engine stopped for another reason
    };
    enum class Access { None, Read, Write, Fetch };

    struct Details {
        Kind kind = Kind::EngineError;
        Access access = Access::None;
        std::uint32_t address = 0;  // the address accessed (for Access::None: 0)
        unsigned size = 0;          // bytes accessed
        std::uint64_t value = 0;    // value written
        CpuRegisters registers;  // at the faulting access, pc as located (see pcNote)
        std::string where;   // the function holding pc, "Application_Handler+0x1C", if known
        std::string pcNote;  // set when pc is not certainly the faulting instruction
        std::string detail;  // what the fault means in this case
        std::string advice;  // what to do about it
    };

    explicit FirmwareFault(Details details);

    Kind kind() const { return details_.kind; }
    Access access() const { return details_.access; }
    std::uint32_t pc() const { return details_.registers.pc; }
    std::uint32_t address() const { return details_.address; }
    const CpuRegisters& registers() const { return details_.registers; }
    const Details& details() const { return details_; }

private:
    Details details_;
};

const char* toString(FirmwareFault::Kind kind);

}  // namespace beamdraw::emu
