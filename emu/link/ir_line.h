// The infrared link's signal as the USART sees it behind its SIR decoder: frames of ten
// bit times (start bit 0, eight data bits least significant first, stop bit 1) laid on a
// line that idles at 1.
//
// SenderLine is the remote sender's side: it places each byte's frame on the virtual time
// line, back to back unless a pause or a later notBefore leaves the line idle. sampleFrame
// is the receiver's side: from a falling edge (the start of a start bit) it samples the
// line in the middle of each of its own bit times. With the two bit rates close, every
// sample falls into the bit it means; off by more than about 5 % the last samples slip
// into a neighbouring bit, and bytes come out wrong or with a bad stop bit, as on the chip.
//
// Times are picoseconds of virtual time; a bit time is kept as a fraction of them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

namespace beamdraw::emu {

inline constexpr unsigned kBitsPerFrame = 10;  // start, 8 data, stop

// The length of one bit at a bit rate, in picoseconds.
double bitPicoseconds(double baud);

struct Frame {
    std::uint64_t start = 0;  // falling edge of the start bit
    double bitPs = 0;         // the sender's bit time
    std::uint8_t byte = 0;

    // A frame as the sender places it, its end and stop bit worked out once (every look at
    // the line asks for them).
    static Frame placed(std::uint64_t start, double bitPs, std::uint8_t byte);

    double lengthPs() const { return kBitsPerFrame * bitPs; }
    // First picosecond after the stop bit.
    std::uint64_t end() const { return end_; }
    // Where the stop bit begins: every bit of the byte is on the line (the receiver takes
    // it in the stop bit's middle).
    std::uint64_t stopBitStart() const { return stopBitStart_; }
    // Line level of bit index 0..9 (start, data 0..7, stop).
    bool bitLevel(unsigned index) const;

private:
    std::uint64_t end_ = 0, stopBitStart_ = 0;
};

class SenderLine {
public:
    // Throws std::invalid_argument for a bit rate of 0.
    explicit SenderLine(std::uint32_t baud);

    // Bytes sent from now on go at this bit rate. Throws std::invalid_argument for 0.
    void setBaud(std::uint32_t baud);
    std::uint32_t baud() const { return baud_; }
    // The line stays idle for picoseconds before the next frame may start.
    void pause(std::uint64_t picoseconds);
    // Queues a byte: its frame starts once the line is free, and not before notBefore.
    // Returns the frame as placed.
    const Frame& send(std::uint8_t byte, std::uint64_t notBefore = 0);
    // When the line is free for the next frame (the end of the last one, pauses included).
    std::uint64_t freeAt() const { return freeAt_; }

    // The line's level at time t: a frame's bit, or 1 (idle).
    bool level(std::uint64_t t) const;
    // The first falling edge at or after `from`, if the queued frames hold one.
    std::optional<std::uint64_t> nextFallingEdge(std::uint64_t from) const;
    // The frame on the line at time t, and the one that starts exactly at t.
    const Frame* frameAt(std::uint64_t t) const;
    const Frame* frameStartingAt(std::uint64_t t) const;
    // Drops the frames that end at or before t (the receiver will never look there again).
    void forgetBefore(std::uint64_t t);

    // Frames queued so far, and of them those whose bits are all on the line by time t (their
    // stop bit begun, so no byte the receiver took is missing from them; a frame still
    // to come, or half sent, is not sent yet); the same for the NULs among them.
    std::uint64_t framesSent() const { return framesSent_; }
    std::uint64_t framesSentBy(std::uint64_t t) const { return framesSent_ - pendingAt(t, false); }
    std::uint64_t nulsSentBy(std::uint64_t t) const { return nulsSent_ - pendingAt(t, true); }
    bool empty() const { return frames_.empty(); }
    const Frame* lastFrame() const { return frames_.empty() ? nullptr : &frames_.back(); }

private:
    std::uint32_t baud_;
    double bitPs_;
    std::uint64_t freeAt_ = 0;
    std::uint64_t pendingAt(std::uint64_t t, bool nulsOnly) const;

    std::deque<Frame> frames_;
    std::uint64_t framesSent_ = 0;
    std::uint64_t nulsSent_ = 0;
};

// One frame as the receiver took it.
struct SampledFrame {
    std::uint64_t edge = 0;      // the falling edge it started at
    std::uint64_t complete = 0;  // the middle of its stop bit: the byte moves into DR
    std::uint8_t byte = 0;
    bool startBitValid = true;   // the start bit still read 0 in its middle
    bool framingError = false;   // the stop bit read 0
    // The receiver started at a sent frame's edge and read that frame's byte cleanly.
    bool intact = false;
};

// Samples the line from a falling edge at the receiver's bit time rxBitPs: start bit,
// eight data bits and stop bit each in the middle of the receiver's bit. A start bit that
// reads 1 in its middle is a glitch, not a frame (startBitValid false; complete is then
// the moment of that sample).
SampledFrame sampleFrame(const SenderLine& line, std::uint64_t edge, double rxBitPs);

// The same, for a receiver that samples frame after frame: where its samples fall from an
// edge depends only on its bit time, and, in a frame the sender started at that edge, which
// of the frame's bits each sample reads only on the two bit times. Both are worked out once
// per bit time and kept, so a frame costs a look-up of its bits (the same figures, from the
// same arithmetic, as sampleFrame()).
class FrameSampler {
public:
    SampledFrame sample(const SenderLine& line, std::uint64_t edge, double rxBitPs);

private:
    void takeUp(double rxBitPs, double senderBitPs);

    double rxBitPs_ = 0, senderBitPs_ = 0;
    std::array<std::uint64_t, kBitsPerFrame> offsets_{};  // each sample's distance from the edge
    std::array<std::uint8_t, kBitsPerFrame> bitRead_{};   // the sent frame's bit each sample reads
    bool straight_ = false;                               // each sample reads its own bit
};

}  // namespace beamdraw::emu
