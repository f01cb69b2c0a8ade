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
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace beamdraw::emu {

class RegisterAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What reads of one register return from now on, while nothing else touches the peripheral
// (the fast-forward of a status poll accounts them without making them).
struct ReadRepeat {
    static constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};
    std::uint32_t value = 0;                    // each such read returns it
    std::uint64_t reads = kUnbounded;           // at most this many reads in a row
    std::uint64_t beforePicoseconds = kUnbounded;  // made before this moment of device time
};

class Peripheral {
public:
    virtual ~Peripheral() = default;

    // The name the reference manual gives the peripheral ("USART1", "GPIOA", "RCC").
    virtual std::string_view name() const = 0;
    // Puts every register back to its reset value.
    virtual void reset() = 0;

    // The register names in offset order: registerNames()[i] is the register at 4 * i.
    std::span<const std::string_view> registerNames() const { return names_; }
    // The register holding offset, or a RegisterAccessError if there is none.
    std::string_view registerName(std::uint32_t offset) const;

    // The CPU's accesses, on the path of every status poll: kept inline and branch-light.
    std::uint32_t read(std::uint32_t offset, unsigned size) {
        if (!fits(offset, size)) refuseAccess(offset, size, false);
        return (readRegister(offset & ~3u) >> ((offset & 3u) * 8)) & laneMask(size);
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) {
        if (!fits(offset, size)) refuseAccess(offset, size, true);
        const std::uint32_t shift = (offset & 3u) * 8;
        writeRegister(offset & ~3u, (value & laneMask(size)) << shift, laneMask(size) << shift);
    }
    // The reads the CPU would make of the register next, one after another: what each returns
    // while it has no effect beyond what it counts, and for how long. Asking may bring the
    // peripheral up to the present first, as the next read would. nullopt: a read has an
    // effect (it takes a byte), or the access is not one the register takes.
    std::optional<ReadRepeat> repeatRead(std::uint32_t offset, unsigned size) {
        if (!fits(offset, size)) return std::nullopt;
        std::optional<ReadRepeat> repeat = repeatRegister(offset & ~3u);
        if (repeat) repeat->value = (repeat->value >> ((offset & 3u) * 8)) & laneMask(size);
        return repeat;
    }
    // `count` such reads were accounted without being made.
    void readsRepeated(std::uint32_t offset, std::uint64_t count) { repeatedRegister(offset & ~3u, count); }

protected:
    explicit Peripheral(std::span<const std::string_view> names) : names_(names) {}

    virtual std::uint32_t readRegister(std::uint32_t offset) = 0;
    // mask has 0xFF in each byte lane written; value holds the written bytes in their lanes.
    virtual void writeRegister(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) = 0;
    // A model whose reads have no effects answers with the register's value; the default
    // declines, and the CPU makes every read.
    virtual std::optional<ReadRepeat> repeatRegister(std::uint32_t offset) {
        (void)offset;
        return std::nullopt;
    }
    virtual void repeatedRegister(std::uint32_t offset, std::uint64_t count) {
        (void)offset;
        (void)count;
    }

    [[noreturn]] void refuse(std::uint32_t offset, const std::string& why) const;

private:
    static constexpr std::uint32_t laneMask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
    bool fits(std::uint32_t offset, unsigned size) const {
        return (size == 4 || size == 2 || size == 1) && offset % size == 0 && offset / 4 < names_.size();
    }
    [[noreturn]] void refuseAccess(std::uint32_t offset, unsigned size, bool write) const;

    std::span<const std::string_view> names_;
};

// Storage helper: merges the written byte lanes into a register, keeping writable bits only.
constexpr std::uint32_t merge(std::uint32_t current, std::uint32_t value, std::uint32_t mask,
                              std::uint32_t writable) {
    const std::uint32_t change = mask & writable;
    return (current & ~change) | (value & change);
}

}  // namespace beamdraw::emu
