#include "emu/machine/unicorn_engine.h"

namespace beamdraw::emu {

EngineError::EngineError(const std::string& what, uc_err error)
    : std::runtime_error("CPU engine: " + what + " failed: " + uc_strerror(error)), error_(error) {}

void check(uc_err error, const std::string& what) {
    if (error != UC_ERR_OK) throw EngineError(what, error);
}

UnicornEngine::UnicornEngine() {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "opening an ARM Thumb engine");
    // Must come first: later the model is fixed. UC_MODE_MCLASS is left out on purpose,
    // because it selects a Cortex-M33 whatever model is asked for.
    const uc_err model = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
    if (model != UC_ERR_OK) {
        uc_close(uc_);
        throw EngineError("selecting the Cortex-M3 model", model);
    }
}

UnicornEngine::~UnicornEngine() { uc_close(uc_); }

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
