/*
 * Moves bytes from the sender's line into USART1 on demand: a status or data read, a clock change
 * or sync() first works off the frames completed by then. catchUp() is the cheap way in;
 * deliverUntil() does the work, sampling the next frame, passing it to deliver() and noting in
 * nextDue_ when to look again. Code that queues a byte or changes the receiver's bit rate must set
 * nextDue_ to 0 and dueEpoch_ to all ones, or catchUp() would go on trusting the old due time and
 * miss the change.
 */
#include "emu/link/ir_link.h"

#include "emu/machine/machine.h"

#include <algorithm>

namespace beamdraw::emu {

std::shared_ptr<IrLink> IrLink::connect(Machine& machine, std::uint32_t senderBaud) {
    std::shared_ptr<IrLink> link(new IrLink(machine, senderBaud));
    machine.usart1().connect(link);
    // The clock callback may outlive the link, so it holds a weak pointer: it neither keeps the
    // link alive nor touches one that is gone.
    std::weak_ptr<IrLink> weak = link;
    machine.rcc().onClockChange([weak] {
        if (const auto alive = weak.lock()) alive->sync();
    });
    link->retune();
    return link;
}

IrLink::IrLink(Machine& machine, std::uint32_t senderBaud) : machine_(machine), line_(senderBaud) {}

void IrLink::setSenderBaud(std::uint32_t baud) { line_.setBaud(baud); }

void IrLink::pause(std::uint64_t picoseconds) { line_.pause(picoseconds); }

void IrLink::send(std::uint8_t byte) {
    line_.send(byte);
    nextDue_ = 0;
    dueEpoch_ = ~std::uint64_t{0};
}

void IrLink::sendNow(std::uint8_t byte) { sendAt(byte, 0); }

void IrLink::sendAt(std::uint8_t byte, std::uint64_t at) {
    line_.send(byte, std::max(at, machine_.clock().now()));
    nextDue_ = 0;
    dueEpoch_ = ~std::uint64_t{0};
}

void IrLink::sync() {
    // deliverUntil() samples with receiverBaud_, so retuning first would sample frames that are
    // already complete at the new rate.
    deliverUntil(machine_.clock().now());
    retune();
}

std::uint64_t IrLink::quietUntil() {
    sync();
    return nextDue_;
}

bool IrLink::drained() const { return !line_.nextFallingEdge(readyAt_).has_value(); }

void IrLink::retune() {
    const Usart& usart = machine_.usart1();
    const std::uint32_t pclk2 = machine_.rcc().pclk2Hz();
    if (usart.value(Usart::BRR) == brr_ && pclk2 == pclk2_) return;
    brr_ = usart.value(Usart::BRR);
    pclk2_ = pclk2;
    receiverBaud_ = usart.baudRate(pclk2);
    // pending_ can stay: deliverUntil() compares its rxBitPs and samples the frame anew once the
    // rate differs.
    nextDue_ = 0;
    dueEpoch_ = ~std::uint64_t{0};
}

void IrLink::catchUp() {
    // The firmware rewrote the divisor (a second start sets the USART up again).
    if (machine_.usart1().value(Usart::BRR) != brr_) sync();
    const VirtualClock& clock = machine_.clock();
    // dueInstructions_ stands for nextDue_ within one clock epoch. An all-ones dueEpoch_ marks it
    // stale and forces the longer way below.
    if (clock.epoch() == dueEpoch_ && machine_.instructions() < dueInstructions_) return;
    const std::uint64_t now = clock.now();
    if (now >= nextDue_) deliverUntil(now);
    dueEpoch_ = clock.epoch();
    dueInstructions_ = nextDue_ == std::numeric_limits<std::uint64_t>::max() ? VirtualClock::kNever
                                                                             : clock.instructionsAt(nextDue_);
}

void IrLink::beforeStatusRead(Receiver&) { catchUp(); }

std::optional<RxSource::Quiet> IrLink::quiet(Receiver&) {
    catchUp();
    Quiet quiet;
    if (nextDue_ != std::numeric_limits<std::uint64_t>::max()) quiet.beforePicoseconds = nextDue_;
    return quiet;
}

void IrLink::beforeDataRead(Receiver&) {
    catchUp();
    const Usart& usart = machine_.usart1();
    if (!usart.holding()) return;
    const auto byte = static_cast<std::uint8_t>(usart.value(Usart::DR));
    ++counts_.taken;
    if (byte == 0) ++counts_.nulsTaken;
    if (takenObserver_) takenObserver_(byte);
}

void IrLink::deliverUntil(std::uint64_t now) {
    dueEpoch_ = ~std::uint64_t{0};
    if (feeder_ && now >= feedAgainAt_) feedAgainAt_ = feeder_(now);
    for (;;) {
        // Without a divisor (before the set-up) the receiver is off anyway: any timing will do.
        const double rxBitPs = bitPicoseconds(receiverBaud_ > 0 ? receiverBaud_ : line_.baud());
        // Frames sent since start behind the line's end of then: they reach no sample that
        // came before it.
        const bool stillHolds = pending_ && pending_->readyAt == readyAt_ && pending_->rxBitPs == rxBitPs &&
                                (pending_->framesSent == line_.framesSent() ||
                                 pending_->frame.complete < pending_->lineFreeAt);
        // At 76800 baud a lone frame frees the line after 130.2 us and its stop bit is sampled at
        // 9.5 bits, 123.7 us, so a byte sent later cannot alter it. A receiver at 72000 baud
        // samples at 131.9 us, when a next frame may have begun, so a new send makes the kept
        // sample void.
        if (!stillHolds) {
            const auto edge = line_.nextFallingEdge(readyAt_);
            if (!edge) {
                pending_.reset();
                nextDue_ = feeder_ ? feedAgainAt_ : std::numeric_limits<std::uint64_t>::max();
                return;
            }
            pending_ = Pending{readyAt_, rxBitPs, line_.framesSent(), line_.freeAt(), sampler_.sample(line_, *edge, rxBitPs)};
        }
        const SampledFrame frame = pending_->frame;
        if (frame.complete > now) {
            // Decided later: a live sender may still put a frame on the line before then.
            nextDue_ = feeder_ ? std::min(frame.complete, feedAgainAt_) : frame.complete;
            return;
        }
        readyAt_ = frame.complete;
        if (frame.startBitValid)
            deliver(frame);
        else
            ++counts_.glitches;
        // Must follow deliver(), which may look up the sent frame at the edge: a slow receiver's
        // readyAt_ can lie past that frame's end.
        line_.forgetBefore(readyAt_);
    }
}

void IrLink::deliver(const SampledFrame& frame) {
    Usart& usart = machine_.usart1();
    ++counts_.framesReceived;
    if (!frame.intact) {
        ++counts_.garbled;
        if (frame.framingError) ++counts_.framingErrors;
        if (!mismatch_) {
            const Frame* sent = line_.frameAt(frame.edge);
            mismatch_ = Mismatch{receiverBaud_, sent ? 1e12 / sent->bitPs : static_cast<double>(line_.baud())};
        }
    }
    // Judged before arrive(), which may change what holding() reports. A frame lands in exactly
    // one of these three counts, garbled or not.
    if (!usart.receiving())
        ++counts_.receiverOff;
    else if (usart.holding())
        ++counts_.overruns;
    else
        ++counts_.stored;
    usart.arrive(frame.byte);
}

}  // namespace beamdraw::emu
