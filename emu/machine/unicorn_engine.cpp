#include "emu/machine/unicorn_engine.h"

#include <bit>

namespace beamdraw::emu {

EngineError::EngineError(const std::string& what, uc_err error)
    : std::runtime_error("CPU engine: " + what + " failed: " + uc_strerror(error)), error_(error) {}

void check(uc_err error, const std::string& what) {
    if (error != UC_ERR_OK) throw EngineError(what, error);
}

namespace {

// The M-profile's special registers first (CONTROL selects the stack SP names), then the
// core registers, the PC last.
constexpr std::array<int, CpuState::kCount> kStateRegisters{
    UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,  UC_ARM_REG_PSP,  UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
    UC_ARM_REG_FAULTMASK, UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,   UC_ARM_REG_R6,   UC_ARM_REG_R7,      UC_ARM_REG_R8,
    UC_ARM_REG_R9,      UC_ARM_REG_R10,  UC_ARM_REG_R11,  UC_ARM_REG_R12,     UC_ARM_REG_LR,
    UC_ARM_REG_XPSR,    UC_ARM_REG_SP,   UC_ARM_REG_PC};

}  // namespace

uc_engine* UnicornEngine::open() {
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "opening an ARM Thumb engine");
    // Must come first: later the model is fixed. UC_MODE_MCLASS is left out on purpose,
    // because it selects a Cortex-M33 whatever model is asked for.
    const uc_err model = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    if (model != UC_ERR_OK) {
        uc_close(uc);
        throw EngineError("selecting the Cortex-M3 model", model);
    }
    return uc;
}

UnicornEngine::UnicornEngine() : uc_(open()) {}

UnicornEngine::~UnicornEngine() { uc_close(uc_); }

// The engine keeps what it knows of a page of memory (its translated code) in tables of
// 1,024 pages (of 1 KiB) by the order memory was mapped in; every plain store looks up its
// page's entry, and where the table exists (any page of it held code), goes through the
// page's code as well. A spacer of a whole table between the code and the RAM keeps RAM in
// tables of its own, which never exist. It is mapped where the device has nothing, and only
// while the RAM is mapped.
void UnicornEngine::mapApart(const std::function<void()>& mapWritable) {
    // A spacer the engine refuses costs speed only: the RAM is mapped all the same.
    const bool spaced = uc_mem_map(uc_, kSpacerBase, kSpacerSize, UC_PROT_NONE) == UC_ERR_OK;
    try {
        mapWritable();
    } catch (...) {
        if (spaced) uc_mem_unmap(uc_, kSpacerBase, kSpacerSize);
        throw;
    }
    if (spaced) check(uc_mem_unmap(uc_, kSpacerBase, kSpacerSize), "unmapping the spacer behind the code");
}

void UnicornEngine::renew() {
    uc_engine* fresh = open();
    uc_close(uc_);
    uc_ = fresh;
    ++generation_;
}

CpuState UnicornEngine::state() const {
    CpuState state;
    std::array<void*, CpuState::kCount> pointers{};
    for (std::size_t i = 0; i < pointers.size(); ++i) pointers[i] = &state.values[i];
    readBatch(const_cast<int*>(kStateRegisters.data()), pointers.data(), static_cast<int>(pointers.size()));
    return state;
}

void UnicornEngine::setState(const CpuState& state) {
    std::array<void*, CpuState::kCount> pointers{};
    for (std::size_t i = 0; i < pointers.size(); ++i) pointers[i] = const_cast<std::uint32_t*>(&state.values[i]);
    writeBatch(const_cast<int*>(kStateRegisters.data()), pointers.data(), static_cast<int>(pointers.size()));
}

// On the path of every host call: the error text is made only for an error.
std::uint32_t UnicornEngine::reg(int id) const {
    std::uint32_t value = 0;
    if (const uc_err error = uc_reg_read(uc_, id, &value); error != UC_ERR_OK) check(error, "reading a CPU register");
    return value;
}

void UnicornEngine::setReg(int id, std::uint32_t value) {
    if (const uc_err error = uc_reg_write(uc_, id, &value); error != UC_ERR_OK)
        check(error, "writing a CPU register");
}

void UnicornEngine::readBatch(int* ids, void** values, int count) const {
    if (const uc_err error = uc_reg_read_batch(uc_, ids, values, count); error != UC_ERR_OK)
        check(error, "reading CPU registers");
}

void UnicornEngine::writeBatch(int* ids, void** values, int count) {
    if (const uc_err error = uc_reg_write_batch(uc_, ids, values, count); error != UC_ERR_OK)
        check(error, "writing CPU registers");
}

namespace {

// The engine's names of r0..r14 (r13 is SP, r14 LR).
int coreRegister(unsigned r) { return r == 13 ? UC_ARM_REG_SP : r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + static_cast<int>(r); }

// The engine's names and the places of the registers r0..r14 that `which` asks for, in
// order; how many (room is left behind them for one more, the xPSR).
int gatherCore(std::uint16_t which, std::uint32_t* values, std::array<int, 16>& ids, std::array<void*, 16>& pointers) {
    int count = 0;
    for (unsigned bits = which & 0x7FFFu; bits != 0; bits &= bits - 1) {
        const auto r = static_cast<unsigned>(std::countr_zero(bits));
        ids[count] = coreRegister(r);
        pointers[count++] = &values[r];
    }
    return count;
}

}  // namespace

// On the path of every fast-forwarded poll loop: only the registers asked for are visited.
void UnicornEngine::readCore(std::uint16_t which, std::array<std::uint32_t, 16>& values, std::uint32_t& xpsr) const {
    std::array<int, 16> ids;
    std::array<void*, 16> pointers;
    int count = gatherCore(which, values.data(), ids, pointers);
    ids[count] = UC_ARM_REG_XPSR;
    pointers[count++] = &xpsr;
    readBatch(ids.data(), pointers.data(), count);
}

void UnicornEngine::writeCore(std::uint16_t which, const std::array<std::uint32_t, 16>& values,
                              const std::uint32_t* xpsr) {
    std::array<int, 16> ids;
    std::array<void*, 16> pointers;
    // The engine's batch call takes non-const pointers; a write only reads through them.
    int count = gatherCore(which, const_cast<std::uint32_t*>(values.data()), ids, pointers);
    if (xpsr) {
        ids[count] = UC_ARM_REG_XPSR;
        pointers[count++] = const_cast<std::uint32_t*>(xpsr);
    }
    if (count > 0) writeBatch(ids.data(), pointers.data(), count);
}

CpuRegisters UnicornEngine::registers() const {
    CpuRegisters regs;
    for (int i = 0; i < 13; ++i) regs.r[i] = reg(UC_ARM_REG_R0 + i);
    regs.sp = reg(UC_ARM_REG_SP);
    regs.lr = reg(UC_ARM_REG_LR);
    regs.pc = reg(UC_ARM_REG_PC);
    regs.xpsr = reg(UC_ARM_REG_XPSR);
    return regs;
}

}  // namespace beamdraw::emu
