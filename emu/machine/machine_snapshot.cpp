#include "emu/machine/machine_snapshot.h"

#include "emu/fast_forward/call_repeat.h"
#include "emu/machine/machine.h"

#include <stdexcept>

namespace beamdraw::emu {

namespace {

void checkBetweenCalls(bool running, bool callActive, const char* what) {
    if (running || callActive)
        throw std::logic_error(std::string("Machine::") + what +
                               ": only between two calls (not while the image runs, nor in a call a stop left)");
}

}  // namespace

void Machine::snapshot(MachineSnapshot& into) const {
    checkBetweenCalls(running_, callActive_, "snapshot");
    uc_engine* uc = engine_->get();
    if (!into.context_ || into.generation_ != engine_->generation()) {
        uc_context* context = nullptr;
        check(uc_context_alloc(uc, &context), "allocating a CPU context");
        into.context_.reset(context);
        into.generation_ = engine_->generation();
    }
    check(uc_context_save(uc, into.context_.get()), "saving the CPU context");
    into.cpu_ = engine_->state();
    memory_.save(into.memory_);
    into.rcc_ = rcc_.state();
    into.gpioA_ = gpioA_.state();
    into.gpioD_ = gpioD_.state();
    into.usart1_ = usart1_.state();
    into.clock_ = clock_.state();
    into.instructions_ = counter_.total();
    into.hostInstructions_ = hostInstructions_;
    into.lastCallInstructions_ = lastCallInstructions_;
    into.nextPulse_ = nextPulse_;
    into.watchedHead_ = watchedHead_;
    into.loopHead_ = loopHead_;
    into.watchedRead_ = watchedRead_;
    into.recordingLoop_ = recordingLoop_;
    into.recordedLoop_ = recordedLoop_;
    into.recordedBlocks_ = recordedBlocks_;
}

void Machine::restore(const MachineSnapshot& from) {
    checkBetweenCalls(running_, callActive_, "restore");
    if (!from.context_) throw std::invalid_argument("Machine::restore: the snapshot holds nothing (take one first)");
    // The context saved belongs to the engine of its time; a renewed one takes the registers.
    if (from.generation_ == engine_->generation())
        check(uc_context_restore(engine_->get(), from.context_.get()), "restoring the CPU context");
    else
        engine_->setState(from.cpu_);
    memory_.restore(from.memory_);
    rcc_.restore(from.rcc_);
    gpioA_.restore(from.gpioA_);
    gpioD_.restore(from.gpioD_);
    usart1_.restore(from.usart1_);
    clock_.restore(from.clock_);
    counter_.restoreTotal(from.instructions_);
    hostInstructions_ = from.hostInstructions_;
    lastCallInstructions_ = from.lastCallInstructions_;
    nextPulse_ = from.nextPulse_;
    watchedHead_ = from.watchedHead_;
    loopHead_ = from.loopHead_;
    watchedRead_ = from.watchedRead_;
    recordingLoop_ = from.recordingLoop_;
    recordedLoop_ = from.recordedLoop_;
    recordedBlocks_ = from.recordedBlocks_;
    resultToHand_.reset();
    if (repeat_) repeat_->abandon();
    refreshAttention();
}

}  // namespace beamdraw::emu
