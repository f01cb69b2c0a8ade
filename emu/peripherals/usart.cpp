#include "emu/peripherals/usart.h"

namespace beamdraw::emu {
namespace {

constexpr std::array<std::string_view, 7> kNames{"SR", "DR", "BRR", "CR1", "CR2", "CR3", "GTPR"};
// Writable bits of BRR, CR1, CR2, CR3 and GTPR (reserved bits read 0).
constexpr std::uint32_t kBrrWritable = 0xFFFF, kCr1Writable = 0x3FFF, kCr2Writable = 0x7F6F,
                        kCr3Writable = 0x07FF, kGtprWritable = 0xFFFF;
// SR bits the firmware clears by writing 0 (RXNE, TC, LBD, CTS); the others it cannot write.
constexpr std::uint32_t kSrClearable = Usart::RXNE | Usart::TC | (1u << 8) | (1u << 9);

}  // namespace

Usart::Usart(std::string name) : Peripheral(kNames), name_(std::move(name)) { reset(); }

void Usart::reset() {
    registers_ = {TXE | TC, 0, 0, 0, 0, 0, 0};
    overruns_ = 0;
    ignored_ = 0;
    transmitted_.clear();
}

void Usart::arrive(std::uint8_t byte) {
    std::uint32_t& sr = registers_[SR / 4];
    if (!receiving()) {
        ++ignored_;
    } else if (sr & RXNE) {
        sr |= ORE;  // the waiting byte stays, the new one is lost
        ++overruns_;
    } else {
        registers_[DR / 4] = byte;
        sr |= RXNE;
    }
}

double Usart::baudRate(std::uint32_t pclk2Hz) const {
    const std::uint32_t divisor = registers_[BRR / 4];
    return divisor == 0 ? 0.0 : static_cast<double>(pclk2Hz) / divisor;
}

std::uint32_t Usart::readRegister(std::uint32_t offset) {
    switch (offset) {
    case SR:
        if (source_ && receiving()) source_->beforeStatusRead(*this);
        return registers_[SR / 4];
    case DR: {
        if (source_ && receiving()) source_->beforeDataRead(*this);
        registers_[SR / 4] &= ~(RXNE | ORE);
        return registers_[DR / 4];
    }
    default:
        return registers_[offset / 4];
    }
}

// A status read asks the source first (it may deliver a byte); a data read takes the byte.
std::optional<ReadRepeat> Usart::repeatRegister(std::uint32_t offset) {
    if (offset == DR) return std::nullopt;
    if (offset != SR || !source_ || !receiving()) return ReadRepeat{registers_[offset / 4]};
    const auto quiet = source_->quiet(*this);
    if (!quiet) return std::nullopt;
    return ReadRepeat{registers_[SR / 4], quiet->reads, quiet->beforePicoseconds};
}

void Usart::repeatedRegister(std::uint32_t offset, std::uint64_t count) {
    if (offset == SR && source_ && receiving()) source_->statusReadsRepeated(*this, count);
}

void Usart::writeRegister(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t& reg = registers_[offset / 4];
    switch (offset) {
    case SR:
        reg &= ~(kSrClearable & mask & ~value);
        break;
    case DR:
        if ((registers_[CR1 / 4] & (UE | TE)) == (UE | TE) && (mask & 0xFF))
            transmitted_.push_back(static_cast<std::uint8_t>(value));
        break;
    case BRR:
        reg = merge(reg, value, mask, kBrrWritable);
        break;
    case CR1:
        reg = merge(reg, value, mask, kCr1Writable);
        break;
    case CR2:
        reg = merge(reg, value, mask, kCr2Writable);
        break;
    case CR3:
        reg = merge(reg, value, mask, kCr3Writable);
        break;
    default:
        reg = merge(reg, value, mask, kGtprWritable);
    }
}

}  // namespace beamdraw::emu
