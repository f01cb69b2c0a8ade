// USART1 (0x40013800) as the firmware sees it: a receiver that holds one byte, and a
// transmitter that completes at once.
//
// Bytes come from an RxSource, asked just before the CPU reads SR or DR, so a source can
// deliver at the pace of the firmware's polling (PollPacedSource) or of a virtual clock.
// The source is only asked while the receiver is on (CR1 UE and RE).
#pragma once

#include "emu/peripherals/peripheral.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace beamdraw::emu {

// The receiving end a byte source delivers into.
class Receiver {
public:
    virtual ~Receiver() = default;
    // A received byte waits in DR (SR RXNE set).
    virtual bool holding() const = 0;
    // A byte completes: it waits in DR, or, if one is already waiting, it is lost (overrun).
    virtual void arrive(std::uint8_t byte) = 0;
};

class RxSource {
public:
    // Status reads that would deliver nothing: how many more, and made before when.
    struct Quiet {
        std::uint64_t reads = ReadRepeat::kUnbounded;
        std::uint64_t beforePicoseconds = ReadRepeat::kUnbounded;
    };

    virtual ~RxSource() = default;
    virtual void beforeStatusRead(Receiver& receiver) = 0;
    virtual void beforeDataRead(Receiver& receiver) { (void)receiver; }
    // Asked before status reads are accounted without being made: brings the receiver up to
    // the present as a status read now would, and says how long status reads stay quiet.
    // nullopt (the default): the source cannot tell, and every read is made.
    virtual std::optional<Quiet> quiet(Receiver& receiver) {
        (void)receiver;
        return std::nullopt;
    }
    // `count` quiet status reads were accounted without being made.
    virtual void statusReadsRepeated(Receiver& receiver, std::uint64_t count) {
        (void)receiver;
        (void)count;
    }
};

class Usart : public Peripheral, public Receiver {
public:
    static constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14,
                                   GTPR = 0x18;
    // SR bits.
    static constexpr std::uint32_t ORE = 1u << 3, RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7;
    // CR1 bits.
    static constexpr std::uint32_t RE = 1u << 2, TE = 1u << 3, UE = 1u << 13;

    explicit Usart(std::string name);

    std::string_view name() const override { return name_; }
    void reset() override;

    bool holding() const override { return registers_[SR / 4] & RXNE; }
    void arrive(std::uint8_t byte) override;

    void connect(std::shared_ptr<RxSource> source) { source_ = std::move(source); }
    bool receiving() const { return (registers_[CR1 / 4] & (UE | RE)) == (UE | RE); }
    std::uint32_t value(std::uint32_t offset) const { return registers_.at(offset / 4); }
    // Bit rate for the divisor in BRR at the given APB2 clock (0 while BRR is 0).
    double baudRate(std::uint32_t pclk2Hz) const;

    // Bytes lost because one was still waiting in DR.
    std::uint64_t overruns() const { return overruns_; }
    // Bytes that arrived while the receiver was off.
    std::uint64_t ignored() const { return ignored_; }
    // Bytes the firmware wrote to DR with the transmitter on (UE and TE).
    const std::vector<std::uint8_t>& transmitted() const { return transmitted_; }

    // The registers and counts, for a machine's snapshot; the byte source is its owner's.
    struct State {
        std::array<std::uint32_t, 7> registers{};
        std::uint64_t overruns = 0, ignored = 0;
        std::vector<std::uint8_t> transmitted;
    };
    State state() const { return {registers_, overruns_, ignored_, transmitted_}; }
    void restore(const State& state) {
        registers_ = state.registers;
        overruns_ = state.overruns;
        ignored_ = state.ignored;
        transmitted_ = state.transmitted;
    }

protected:
    std::uint32_t readRegister(std::uint32_t offset) override;
    void writeRegister(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
    std::optional<ReadRepeat> repeatRegister(std::uint32_t offset) override;
    void repeatedRegister(std::uint32_t offset, std::uint64_t count) override;

private:
    std::string name_;
    std::array<std::uint32_t, 7> registers_{};
    std::shared_ptr<RxSource> source_;
    std::uint64_t overruns_ = 0;
    std::uint64_t ignored_ = 0;
    std::vector<std::uint8_t> transmitted_;
};

}  // namespace beamdraw::emu
