#include "emu/fast_forward/poll_fast_forward.h"

#include <algorithm>
#include <bit>

namespace beamdraw::emu::fast_forward {
namespace {

constexpr unsigned kLr = 14;
// The counter's arithmetic wraps at 2^32: the exit's candidates hold within one round.
constexpr std::uint64_t kMostPasses = 0xFFFFFFFFull;
// Loops remembered at most; more (a rewritten image, many heads) and the oldest knowledge goes.
constexpr std::size_t kMostKnown = 256;

// Loads as a pass makes them: constant memory from the machine, the status register from its
// horizon, read once (every evaluated pass sees what the first read would return now), and
// nothing else.
class StatusPort final : public LoadPort {
public:
    explicit StatusPort(const MachineView& view) : view_(view) {}

    bool query(std::uint32_t address, unsigned size) const {
        horizon_ = view_.status(address, size);
        address_ = address;
        size_ = size;
        return horizon_.has_value();
    }
    std::optional<std::uint32_t> load(const Load& access) const override {
        if (!view_.isPeripheral(access.address)) return view_.constantLoad(access.address, access.size);
        if (!horizon_) {
            if (!query(access.address, access.size)) return std::nullopt;
        } else if (access.address != address_ || access.size != size_) {
            return std::nullopt;  // a second peripheral register
        }
        return horizon_->value;
    }
    const std::optional<StatusHorizon>& horizon() const { return horizon_; }
    std::uint32_t address() const { return address_; }
    unsigned size() const { return size_; }

private:
    const MachineView& view_;
    mutable std::optional<StatusHorizon> horizon_;
    mutable std::uint32_t address_ = 0;
    mutable unsigned size_ = 0;
};

// The pass depends on the same values as the one proved from: then it is that pass again.
bool sameUses(const PollLoop& loop, const std::array<std::uint32_t, 16>& proved, const std::array<std::uint32_t, 16>& now) {
    for (unsigned bits = loop.uses & loop.stable & 0x7FFFu; bits != 0; bits &= bits - 1) {
        const auto r = static_cast<unsigned>(std::countr_zero(bits));
        if (proved[r] != now[r]) return false;
    }
    return true;
}

template <typename Map>
void bound(Map& map) {
    if (map.size() > kMostKnown) map.clear();
}

}  // namespace

std::uint16_t PollFastForward::registersFor(std::uint32_t head, std::uint32_t lr) const {
    constexpr std::uint16_t kAll = 0x7FFF;
    if (!last_ || lastKey_.lr != lr) return kAll;
    return registersAt(head);
}

std::uint16_t PollFastForward::registersAt(std::uint32_t head) const {
    constexpr std::uint16_t kAll = 0x7FFF;
    if (!last_ || lastKey_.head != head) return kAll;
    const PollLoop& loop = last_->loop;
    std::uint16_t needed = static_cast<std::uint16_t>((loop.uses & loop.stable) | loop.written | (1u << kLr));
    if (loop.counter >= 0) needed |= static_cast<std::uint16_t>(1u << loop.counter);
    return needed;
}

bool PollFastForward::mayJump(std::uint32_t head, std::uint32_t lr, const Bounds& bounds,
                              const MachineView& view) const {
    if (!last_ || lastKey_.head != head || lastKey_.lr != lr) return true;
    const std::optional<StatusHorizon> horizon = view.status(last_->statusAddress, last_->statusSize);
    if (!horizon) return false;  // plan() would find the register silent as well
    if (horizon->value != lastKey_.status) return true;
    const std::uint64_t passes = passesWithin(last_->loop.instructions(), last_->loop.carriedOut, *horizon, bounds);
    return passes > 0 && passes >= bounds.fewestPasses;
}

std::uint64_t PollFastForward::passesWithin(unsigned perPass, unsigned carriedOut, const StatusHorizon& horizon,
                                            const Bounds& bounds) {
    const std::uint64_t now = bounds.instructions;
    // The reads of passes 0 .. k-1 come at now, now + per, ...: each before the horizon, and
    // the head of pass k before the machine's next look.
    if (horizon.beforeInstruction <= now || bounds.attentionAt <= now) return 0;
    std::uint64_t passes = std::min(horizon.reads, kMostPasses);
    passes = std::min(passes, (horizon.beforeInstruction - now - 1) / perPass + 1);
    passes = std::min(passes, (bounds.attentionAt - 1 - now) / perPass);
    return std::min(passes, bounds.instructionsLeft / carriedOut);
}

bool PollFastForward::refuse(const Key& key, const char* why) {
    bound(refused_);
    Refused& refused = refused_[key];
    refused.skip = refused.backoff;
    refused.backoff = std::min<std::uint64_t>(refused.backoff * 2, 4096);
    ++stats_.refusals;
    stats_.lastRefusal = why;
    return false;
}

const Jump* PollFastForward::plan(std::uint32_t head, const Cpu& cpu, const Bounds& bounds,
                                  const MachineView& view) {
    return planInto(head, cpu, bounds, view, jump_) ? &jump_ : nullptr;
}

bool PollFastForward::planInto(std::uint32_t head, const Cpu& cpu, const Bounds& bounds, const MachineView& view,
                               Jump& out) {
    StatusPort port(view);
    // The loop met last, polling the same status again: the usual case, looked at first.
    if (last_ && lastKey_.head == head && lastKey_.lr == cpu.r[kLr]) {
        if (!port.query(last_->statusAddress, last_->statusSize)) return false;
        if (port.horizon()->value == lastKey_.status && sameUses(last_->loop, last_->start, cpu.r))
            return jump(*last_, cpu, bounds, *port.horizon(), port, out);
    }
    const std::pair<std::uint32_t, std::uint32_t> where{head, cpu.r[kLr]};
    // The status this head read last time, read now (as the pass's own read would): the
    // proof that holds, or the refusal, goes with it.
    Key key{head, cpu.r[kLr], 0, false};
    if (port.horizon() && lastKey_.head == head && lastKey_.lr == cpu.r[kLr]) {
        key.status = port.horizon()->value;
        key.hasStatus = true;
    } else if (const auto known = statusRead_.find(where); known != statusRead_.end()) {
        if (!port.query(known->second.address, known->second.size)) return false;
        key.status = port.horizon()->value;
        key.hasStatus = true;
    }
    if (const auto refused = refused_.find(key); refused != refused_.end() && refused->second.skip > 0) {
        --refused->second.skip;
        return false;
    }
    if (key.hasStatus) {
        const auto proven = proven_.find(key);
        if (proven != proven_.end() && sameUses(proven->second.loop, proven->second.start, cpu.r)) {
            last_ = &proven->second;
            lastKey_ = key;
            return jump(proven->second, cpu, bounds, *port.horizon(), port, out);
        }
    }

    std::array<std::uint32_t, 16> registers = cpu.r;
    registers[15] = head;
    const EvalState start = EvalState::fromCpu(registers, cpu.xpsr);
    runPass(first_, code_, start, head, port, kMaxPassInstructions);
    if (port.horizon()) {
        bound(statusRead_);
        statusRead_[where] = {port.address(), port.size()};
        key.status = port.horizon()->value;
        key.hasStatus = true;
    } else {
        key.hasStatus = false;
    }
    Proven proven;
    const auto isPeripheral = [&view](std::uint32_t address) { return view.isPeripheral(address); };
    if (const char* why = prove(first_, start, isPeripheral, proven.loop)) return refuse(key, why);
    refused_.erase(key);
    proven.start = cpu.r;
    proven.first = first_.end;
    proven.statusAddress = port.address();
    proven.statusSize = port.size();
    if (proven_.size() >= kMostKnown) {
        proven_.clear();
        last_ = nullptr;
    }
    const Proven& stored = proven_.insert_or_assign(key, std::move(proven)).first->second;
    last_ = &stored;
    lastKey_ = key;
    return jump(stored, cpu, bounds, *port.horizon(), port, out);
}

bool PollFastForward::jump(const Proven& proven, const Cpu& cpu, const Bounds& bounds, const StatusHorizon& horizon,
                           const LoadPort& load, Jump& out) {
    const PollLoop& loop = proven.loop;
    const unsigned per = loop.instructions();
    std::uint64_t passes = passesWithin(per, loop.carriedOut, horizon, bounds);
    if (passes == 0) return false;
    const std::uint32_t counter = loop.counter >= 0 ? cpu.r[static_cast<unsigned>(loop.counter)] : 0;
    passes = firstExit(loop, counter, passes);
    if (passes == 0 || passes < bounds.fewestPasses) return false;

    out.passes = passes;
    out.instructionsPerPass = per;
    out.carriedOutPerPass = loop.carriedOut;
    out.statusAddress = loop.statusAddress;
    out.statusSize = loop.statusSize;
    out.statusValue = horizon.value;
    out.path = &loop.path;
    if (loop.flagsEvaluated) {
        runPass(again_, code_, stateAfter(loop, cpu.r, proven.first, passes - 1), loop.head, load,
                kMaxPassInstructions, &loop.path);
        if (!again_.backAtHead) return false;
        out.writes = static_cast<std::uint16_t>(0x7FFF & ~(1u << 13));
        out.end.r = again_.end.r;
        out.end.xpsr = again_.end.xpsr(cpu.xpsr);
        return true;
    }
    // As stateAfter() leaves it, without building the evaluator's state: the registers the pass
    // writes as the first pass left them, the counter moved, the others as they are.
    const EvalState& first = proven.first;
    out.writes = loop.written;
    if (loop.counter >= 0) out.writes |= static_cast<std::uint16_t>(1u << loop.counter);
    for (unsigned bits = loop.written; bits != 0; bits &= bits - 1) {
        const auto r = static_cast<unsigned>(std::countr_zero(bits));
        out.end.r[r] = first.r[r];
    }
    if (loop.counter >= 0)
        out.end.r[static_cast<unsigned>(loop.counter)] = counter + static_cast<std::uint32_t>(passes) * loop.step;
    Nzcv flags{first.n, first.z, first.c, first.v};
    if (loop.counterFlags) {
        // The rest as the first pass left them.
        const std::uint32_t compared = counter + static_cast<std::uint32_t>(passes - 1) * loop.step + loop.flagOffset;
        const Nzcv last = comparisonFlags(loop.flagKind, compared, loop.flagB);
        if (loop.counterFlags & 8) flags.n = last.n;
        if (loop.counterFlags & 4) flags.z = last.z;
        if (loop.counterFlags & 2) flags.c = last.c;
        if (loop.counterFlags & 1) flags.v = last.v;
    }
    out.end.xpsr = xpsrOf(cpu.xpsr, flags, first.it);
    return true;
}

}  // namespace beamdraw::emu::fast_forward
