// The infrared link from a remote sender to USART1, timed on the machine's virtual clock.
//
// The sender puts bytes on the line at its own bit rate (76800 baud unless told
// otherwise), ten bit times each, back to back unless it pauses. The receiver samples the
// line at its own bit rate, PCLK2 / BRR, with the PCLK2 in force when the frame is taken
// (a frame that a change of clock cuts through is sampled whole at the new rate): a
// divisor computed for another clock than the one running shows as garbled bytes (see
// ir_line.h). A byte moves into DR in the middle of its stop bit; if one still waits
// there it is lost (overrun), and while the USART's receiver is off every byte is lost.
//
// The link is USART1's byte source: the USART asks it before each status or data read,
// and it then delivers every frame completed by that moment. The USART asks only while
// its receiver is on, so the simulator also calls sync() around each call into the image:
// bytes that complete while the receiver is off are counted as lost at the next sync (at
// most a few microseconds late during the start-up). A change of clock delivers what was
// completed before it, at the old bit rate.
#pragma once

#include "emu/link/ir_line.h"
#include "emu/peripherals/usart.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace beamdraw::emu {

class Machine;

class IrLink : public RxSource {
public:
    static constexpr std::uint32_t kDefaultBaud = 76800;

    struct Counts {
        std::uint64_t framesReceived = 0;  // frames the receiver sampled to the end
        std::uint64_t stored = 0;          // moved into DR
        std::uint64_t overruns = 0;        // completed while a byte still waited in DR: lost
        std::uint64_t receiverOff = 0;     // completed while the USART's receiver was off: lost
        std::uint64_t garbled = 0;         // not the byte sent, or a stop bit that read 0
        std::uint64_t framingErrors = 0;   // of the garbled: the stop bit read 0
        std::uint64_t glitches = 0;        // falling edges whose start bit did not hold
        std::uint64_t taken = 0;           // bytes the firmware read from DR
        std::uint64_t nulsTaken = 0;       // of them NULs: commands that reached the firmware
    };
    // The two bit rates when the first garbled frame was sampled.
    struct Mismatch {
        double receiverBaud = 0;
        double senderBaud = 0;
    };

    // A new link, connected to the machine's USART1 as its byte source and told of the
    // machine's clock changes. The machine must outlive every use of the link.
    static std::shared_ptr<IrLink> connect(Machine& machine, std::uint32_t senderBaud = kDefaultBaud);

    // The sender. Bytes queue behind everything sent before.
    void setSenderBaud(std::uint32_t baud);
    std::uint32_t senderBaud() const { return line_.baud(); }
    void pause(std::uint64_t picoseconds);
    void send(std::uint8_t byte);
    // A live sender's byte: it starts no earlier than the current virtual time.
    void sendNow(std::uint8_t byte);
    // A live sender's byte that arrived at virtual time `at`: it starts then, once the line
    // is free, and no earlier than the current virtual time (what is past was delivered).
    void sendAt(std::uint8_t byte, std::uint64_t at);
    // When the sender has put its last queued frame on the line, pauses included.
    std::uint64_t senderFreeAt() const { return line_.freeAt(); }
    std::uint64_t bytesSent() const { return line_.framesSent(); }
    // Bytes (and NULs among them) the sender has put on the line by time t, every bit of them
    // (their stop bits begun: a byte the receiver took is always among them).
    std::uint64_t bytesSentBy(std::uint64_t t) const { return line_.framesSentBy(t); }
    std::uint64_t nulsSentBy(std::uint64_t t) const { return line_.nulsSentBy(t); }

    // Delivers every frame completed by now and takes up the current divisor and clock.
    void sync();
    // The receiver has sampled every frame queued so far.
    bool drained() const;
    // Brings the link up to now (as sync() does) and gives the moment before which nothing
    // completes and the feeder is not asked again (kNoMoreFrames: never).
    std::uint64_t quietUntil();
    // The bit rate the receiver samples at (0 while BRR is 0).
    double receiverBaud() const { return receiverBaud_; }
    const Counts& counts() const { return counts_; }
    const std::optional<Mismatch>& firstMismatch() const { return mismatch_; }
    // Told of every byte the firmware takes from DR, in order.
    void onTaken(std::function<void(std::uint8_t)> observer) { takenObserver_ = std::move(observer); }
    // A sender that queues its bytes as time goes on (a script read as it is sent): asked
    // with the current time before frames up to then are delivered, it queues what it will
    // have sent a little later, and answers when to ask it again (kNoMoreFrames when done).
    static constexpr std::uint64_t kNoMoreFrames = std::numeric_limits<std::uint64_t>::max();
    void setFeeder(std::function<std::uint64_t(std::uint64_t now)> feeder) {
        feeder_ = std::move(feeder);
        feedAgainAt_ = 0;
        nextDue_ = 0;
        dueEpoch_ = ~std::uint64_t{0};
    }

    void beforeStatusRead(Receiver& receiver) override;
    // Quiet until the next frame completes or the feeder is due.
    std::optional<Quiet> quiet(Receiver& receiver) override;
    void beforeDataRead(Receiver& receiver) override;

private:
    IrLink(Machine& machine, std::uint32_t senderBaud);

    void deliverUntil(std::uint64_t now);
    void deliver(const SampledFrame& frame);
    void retune();
    void catchUp();

    Machine& machine_;
    SenderLine line_;
    std::uint64_t readyAt_ = 0;  // the receiver looks for a start edge from here
    std::uint64_t nextDue_ = 0;  // nothing completes before this
    // nextDue_ as an instruction count, valid while the clock's epoch is dueEpoch_: a status
    // poll that finds nothing due compares two counts and computes no time.
    std::uint64_t dueInstructions_ = 0;
    std::uint64_t dueEpoch_ = ~std::uint64_t{0};
    std::uint32_t pclk2_ = 0;    // the APB2 clock the bit rate below was computed at
    std::uint32_t brr_ = 0;      // the divisor the bit rate below was computed from
    double receiverBaud_ = 0;
    Counts counts_;
    std::optional<Mismatch> mismatch_;
    std::function<void(std::uint8_t)> takenObserver_;
    std::function<std::uint64_t(std::uint64_t)> feeder_;
    std::uint64_t feedAgainAt_ = kNoMoreFrames;
    // The next frame as the receiver samples it, kept while it is still to complete: it is
    // asked for again at every look until then, and changes only when the sender sends.
    struct Pending {
        std::uint64_t readyAt = 0;
        double rxBitPs = 0;
        std::uint64_t framesSent = 0;
        std::uint64_t lineFreeAt = 0;  // frames sent later start here or later
        SampledFrame frame;
    };
    std::optional<Pending> pending_;
    FrameSampler sampler_;
};

}  // namespace beamdraw::emu
