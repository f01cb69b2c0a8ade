// A peripheral model: a block of 32-bit registers at offsets 0, 4, 8, ... from the
// peripheral's base, reached by 1-, 2- and 4-byte accesses.
//
// The base class turns every access into a whole-register operation: a read returns the
// register and the caller's bytes are cut out of it; a write passes the written bytes with a
// mask of the bytes written, so a model merges them into storage or acts on the set bits of
// a write-only register. An offset the model has no register for, a misaligned access or a
// write the register does not take is a RegisterAccessError, never ignored.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace beamdraw::emu {

class RegisterAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Peripheral {
public:
    virtual ~Peripheral() = default;

    // The name the reference manual gives the peripheral ("USART1", "GPIOA", "RCC").
    virtual std::string_view name() const = 0;
    // The register names in offset order: registerNames()[i] is the register at 4 * i.
    virtual std::span<const std::string_view> registerNames() const = 0;
    // Puts every register back to its reset value.
    virtual void reset() = 0;

    std::uint32_t read(std::uint32_t offset, unsigned size);
    void write(std::uint32_t offset, unsigned size, std::uint32_t value);
    // The register holding offset, or a RegisterAccessError if there is none.
    std::string_view registerName(std::uint32_t offset) const;

protected:
    virtual std::uint32_t readRegister(std::uint32_t offset) = 0;
    // mask has 0xFF in each byte lane written; value holds the written bytes in their lanes.
    virtual void writeRegister(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) = 0;

    [[noreturn]] void refuse(std::uint32_t offset, const std::string& why) const;

private:
    std::uint32_t checkAccess(std::uint32_t offset, unsigned size, bool write) const;
};

// Storage helper: merges the written byte lanes into a register, keeping writable bits only.
constexpr std::uint32_t merge(std::uint32_t current, std::uint32_t value, std::uint32_t mask,
                              std::uint32_t writable) {
    const std::uint32_t change = mask & writable;
    return (current & ~change) | (value & change);
}

}  // namespace beamdraw::emu
