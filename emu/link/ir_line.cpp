/*
 * Models an infrared serial line in picoseconds. SenderLine lays bytes one after another as
 * frames, and FrameSampler reads them back at the receiver's own bit time, starting from an edge
 * such as nextFallingEdge() finds. Frames are queued in time order without overlap, which the
 * look-ups need to stop early. Where no frame is queued the line reads as idle, at 1, so
 * forgetBefore() must not pass a time still to be sampled.
 */
#include "emu/link/ir_line.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace beamdraw::emu {
namespace {

constexpr double kPicosecondsPerSecond = 1e12;

// Only the offset goes through a double; base is added as an integer, since a double holds whole
// picoseconds exactly only up to 2^53, about 9007 seconds.
std::uint64_t atOffset(std::uint64_t base, double picoseconds) {
    return base + static_cast<std::uint64_t>(std::llround(picoseconds));
}

void checkBaud(std::uint32_t baud) {
    if (baud == 0) throw std::invalid_argument("infrared link: a bit rate of 0 baud sends nothing; give a positive one");
}

}  // namespace

double bitPicoseconds(double baud) { return kPicosecondsPerSecond / baud; }

Frame Frame::placed(std::uint64_t start, double bitPs, std::uint8_t byte) {
    Frame frame;
    frame.start = start;
    frame.bitPs = bitPs;
    frame.byte = byte;
    // Both times are measured from the start of the frame, not bit by bit, so rounding does not
    // add up. They round up to the first whole picosecond at or after the boundary.
    frame.end_ = start + static_cast<std::uint64_t>(std::ceil(frame.lengthPs()));
    frame.stopBitStart_ = start + static_cast<std::uint64_t>(std::ceil((kBitsPerFrame - 1) * bitPs));
    return frame;
}

// Start bit 0, data from the lowest bit up, stop bit 1: the byte 0x41 goes out as 0 1 0 0 0 0 0 1
// 0 1.
bool Frame::bitLevel(unsigned index) const {
    if (index == 0) return false;
    if (index >= kBitsPerFrame - 1) return true;
    return (byte >> (index - 1)) & 1u;
}

SenderLine::SenderLine(std::uint32_t baud) : baud_(baud), bitPs_(0) {
    checkBaud(baud);
    bitPs_ = bitPicoseconds(baud);
}

void SenderLine::setBaud(std::uint32_t baud) {
    // Checked first, so a refused rate leaves the old one in force. Frames already queued keep
    // their own bit time.
    checkBaud(baud);
    baud_ = baud;
    bitPs_ = bitPicoseconds(baud);
}

// Counts from the end of what was sent, not from the present: on a line idle for longer than the
// pause it delays nothing.
void SenderLine::pause(std::uint64_t picoseconds) { freeAt_ += picoseconds; }

// With freeAt_ at 500, a notBefore of 300 starts the frame at 500 and one of 800 starts it at 800.
// The reference points into the queue, so it is good only until the frame is forgotten.
const Frame& SenderLine::send(std::uint8_t byte, std::uint64_t notBefore) {
    const Frame frame = Frame::placed(std::max(freeAt_, notBefore), bitPs_, byte);
    freeAt_ = frame.end();
    ++framesSent_;
    if (byte == 0) ++nulsSent_;
    frames_.push_back(frame);
    return frames_.back();
}

std::uint64_t SenderLine::pendingAt(std::uint64_t t, bool nulsOnly) const {
    // Forgotten frames had ended; the queue is in time order, so count from its back.
    std::uint64_t pending = 0;
    // A frame stops being pending once its stop bit begins, even though it still occupies the
    // line.
    for (auto frame = frames_.rbegin(); frame != frames_.rend() && frame->stopBitStart() > t; ++frame)
        if (!nulsOnly || frame->byte == 0) ++pending;
    return pending;
}

const Frame* SenderLine::frameAt(std::uint64_t t) const {
    for (const Frame& frame : frames_) {
        if (frame.start > t) return nullptr;
        if (t < frame.end()) return &frame;
    }
    return nullptr;
}

bool SenderLine::level(std::uint64_t t) const {
    const Frame* frame = frameAt(t);
    if (frame == nullptr) return true;
    const auto index = static_cast<unsigned>(static_cast<double>(t - frame->start) / frame->bitPs);
    // Keeps the index on the stop bit should the division round up at the very end of the frame.
    return frame->bitLevel(std::min(index, kBitsPerFrame - 1));
}

std::optional<std::uint64_t> SenderLine::nextFallingEdge(std::uint64_t from) const {
    for (const Frame& frame : frames_) {
        if (frame.end() <= from) continue;
        // A frame's start always falls: before it the line idles or ends a stop bit at 1.
        if (frame.start >= from) return frame.start;
        // Its last edge inside comes before its stop bit (a bit lasts a picosecond at least).
        if (from >= frame.stopBitStart()) continue;
        for (unsigned bit = 1; bit < kBitsPerFrame - 1; ++bit) {
            // Falls where a 1 is followed by a 0: for 0x41, searched from just after the start,
            // first at bit 2. An edge exactly at `from` counts.
            if (!frame.bitLevel(bit - 1) || frame.bitLevel(bit)) continue;
            const std::uint64_t edge = frame.start + static_cast<std::uint64_t>(std::ceil(bit * frame.bitPs));
            if (edge >= from) return edge;
        }
    }
    return std::nullopt;
}

const Frame* SenderLine::frameStartingAt(std::uint64_t t) const {
    for (const Frame& frame : frames_) {
        if (frame.start == t) return &frame;
        if (frame.start > t) break;
    }
    return nullptr;
}

// A frame that ends after t stays, even if it began before.
void SenderLine::forgetBefore(std::uint64_t t) {
    while (!frames_.empty() && frames_.front().end() <= t) frames_.pop_front();
}

SampledFrame sampleFrame(const SenderLine& line, std::uint64_t edge, double rxBitPs) {
    FrameSampler sampler;
    return sampler.sample(line, edge, rxBitPs);
}

void FrameSampler::takeUp(double rxBitPs, double senderBitPs) {
    if (rxBitPs != rxBitPs_) {
        for (unsigned bit = 0; bit < kBitsPerFrame; ++bit) offsets_[bit] = atOffset(0, (bit + 0.5) * rxBitPs);
        rxBitPs_ = rxBitPs;
        // The table of bits read depends on both bit times, so a new receiver rate voids it too.
        senderBitPs_ = 0;
    }
    if (senderBitPs != senderBitPs_ && senderBitPs > 0) {
        straight_ = true;
        for (unsigned bit = 0; bit < kBitsPerFrame; ++bit) {
            // With a receiver bit of 100, the last sample lies at 950. A sender bit of 104 puts it
            // in bit 9, and the frame is straight; one of 106 puts it in bit 8, and it is not.
            const auto index = static_cast<unsigned>(static_cast<double>(offsets_[bit]) / senderBitPs);
            bitRead_[bit] = static_cast<std::uint8_t>(std::min(index, kBitsPerFrame - 1));
            straight_ = straight_ && bitRead_[bit] == bit;
        }
        senderBitPs_ = senderBitPs;
    }
}

SampledFrame FrameSampler::sample(const SenderLine& line, std::uint64_t edge, double rxBitPs) {
    // Written as a negation so that NaN is refused too.
    if (!(rxBitPs > 0)) throw std::invalid_argument("infrared receiver: bit time must be positive");
    SampledFrame sampled;
    sampled.edge = edge;
    // Usually one sent frame holds every sample: its bits are read straight from it.
    const Frame* sent = line.frameStartingAt(edge);
    takeUp(rxBitPs, sent ? sent->bitPs : 0);
    const auto sampleAt = [&](unsigned bit) { return edge + offsets_[bit]; };
    // A slower receiver can sample past the frame: at 100 against 90 the last sample, at 950, lies
    // beyond the end at 900 and needs the whole line.
    if (sent && sampleAt(kBitsPerFrame - 1) < sent->end()) {
        sampled.complete = sampleAt(kBitsPerFrame - 1);
        if (straight_) {  // the bit rates agree well enough: the frame as it was sent
            sampled.byte = sent->byte;
            sampled.intact = true;
            return sampled;
        }
        // Sample `bit` lies at offsets_[bit] from the frame's start: in its bit bitRead_[bit].
        if (sent->bitLevel(bitRead_[0])) {
            sampled.startBitValid = false;
            // A false start is known at the first sample, so the receiver is done there and not a
            // frame later.
            sampled.complete = sampleAt(0);
            return sampled;
        }
        for (unsigned bit = 1; bit <= 8; ++bit)
            if (sent->bitLevel(bitRead_[bit])) sampled.byte |= static_cast<std::uint8_t>(1u << (bit - 1));
        sampled.framingError = !sent->bitLevel(bitRead_[kBitsPerFrame - 1]);
        sampled.intact = sent->byte == sampled.byte && !sampled.framingError;
        return sampled;
    }

    const std::uint64_t startSample = sampleAt(0);
    if (line.level(startSample)) {
        sampled.startBitValid = false;
        sampled.complete = startSample;
        return sampled;
    }
    for (unsigned bit = 1; bit <= 8; ++bit)
        if (line.level(sampleAt(bit))) sampled.byte |= static_cast<std::uint8_t>(1u << (bit - 1));
    sampled.complete = sampleAt(kBitsPerFrame - 1);
    sampled.framingError = !line.level(sampled.complete);
    // An edge inside a frame has no sent byte to compare with, so the result is not intact
    // whatever was read.
    sampled.intact = sent != nullptr && sent->byte == sampled.byte && !sampled.framingError;
    return sampled;
}

}  // namespace beamdraw::emu
