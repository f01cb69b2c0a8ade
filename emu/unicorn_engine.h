// Owns one Unicorn engine set up as a Cortex-M3, and turns its error codes into exceptions.
#pragma once

#include "emu/firmware_fault.h"

#include <unicorn/unicorn.h>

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

class UnicornEngine {
public:
    UnicornEngine();
    ~UnicornEngine();
    UnicornEngine(const UnicornEngine&) = delete;
    UnicornEngine& operator=(const UnicornEngine&) = delete;

    uc_engine* get() const { return uc_; }
    std::uint32_t reg(int id) const;
    void setReg(int id, std::uint32_t value);
    CpuRegisters registers() const;

private:
    uc_engine* uc_ = nullptr;
};

// Throws EngineError naming the request when error is not UC_ERR_OK.
void check(uc_err error, const std::string& what);

}  // namespace beamdraw::emu
