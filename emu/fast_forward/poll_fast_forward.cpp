#include "emu/fast_forward/poll_fast_forward.h"

#include <algorithm>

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
    const unsigned compared = loop.uses & loop.stable;
    for (unsigned r = 0; r < 15; ++r)
        if ((compared & (1u << r)) && proved[r] != now[r]) return false;
    return true;
}

template <typename Map>
void bound(Map& map) {
    if (map.size() > kMostKnown) map.clear();
}

}  // namespace

std::uint16_t PollFastForward::registersFor(std::uint32_t head, std::uint32_t lr) const {
    constexpr std::uint16_t kAll = 0x7FFF;
    if (!last_ || lastKey_.head != head || lastKey_.lr != lr) return kAll;
    const PollLoop& loop = last_->loop;
    std::uint16_t needed = static_cast<std::uint16_t>((loop.uses & loop.stable) | loop.written | (1u << kLr));
    if (loop.counter >= 0) needed |= static_cast<std::uint16_t>(1u << loop.counter);
    return needed;
}

std::optional<Jump> PollFastForward::refuse(const Key& key, const char* why) {
    bound(refused_);
    Refused& refused = refused_[key];
    refused.skip = refused.backoff;
    refused.backoff = std::min<std::uint64_t>(refused.backoff * 2, 4096);
    ++stats_.refusals;
    stats_.lastRefusal = why;
    return std::nullopt;
}

std::optional<Jump> PollFastForward::plan(std::uint32_t head, const Cpu& cpu, const Bounds& bounds,
                                          const MachineView& view) {
    StatusPort port(view);
    // The loop met last, polling the same status again: the usual case, looked at first.
    if (last_ && lastKey_.head == head && lastKey_.lr == cpu.r[kLr]) {
        if (!port.query(last_->statusAddress, last_->statusSize)) return std::nullopt;
        if (port.horizon()->value == lastKey_.status && sameUses(last_->loop, last_->start, cpu.r))
            return jump(*last_, cpu, bounds, *port.horizon(), port);
    }
    const std::pair<std::uint32_t, std::uint32_t> where{head, cpu.r[kLr]};
    // The status this head read last time, read now (as the pass's own read would): the
    // proof that holds, or the refusal, goes with it.
    Key key{head, cpu.r[kLr], 0, false};
    if (port.horizon() && lastKey_.head == head && lastKey_.lr == cpu.r[kLr]) {
        key.status = port.horizon()->value;
        key.hasStatus = true;
    } else if (const auto known = statusRead_.find(where); known != statusRead_.end()) {
        if (!port.query(known->second.address, known->second.size)) return std::nullopt;
        key.status = port.horizon()->value;
        key.hasStatus = true;
    }
    if (const auto refused = refused_.find(key); refused != refused_.end() && refused->second.skip > 0) {
        --refused->second.skip;
        return std::nullopt;
    }
    if (key.hasStatus) {
        const auto proven = proven_.find(key);
        if (proven != proven_.end() && sameUses(proven->second.loop, proven->second.start, cpu.r)) {
            last_ = &proven->second;
            lastKey_ = key;
            return jump(proven->second, cpu, bounds, *port.horizon(), port);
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
    if (const char* why = prove(first_, start, view.isPeripheral, proven.loop)) return refuse(key, why);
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
    return jump(stored, cpu, bounds, *port.horizon(), port);
}

std::optional<Jump> PollFastForward::jump(const Proven& proven, const Cpu& cpu, const Bounds& bounds,
                                          const StatusHorizon& horizon, const LoadPort& load) {
    const PollLoop& loop = proven.loop;
    const unsigned per = loop.instructions();
    const std::uint64_t now = bounds.instructions;
    // The reads of passes 0 .. k-1 come at now, now + per, ...: each before the horizon, and
    // the head of pass k before the machine's next look.
    if (horizon.beforeInstruction <= now || bounds.attentionAt <= now) return std::nullopt;
    std::uint64_t passes = std::min(horizon.reads, kMostPasses);
    passes = std::min(passes, (horizon.beforeInstruction - now - 1) / per + 1);
    passes = std::min(passes, (bounds.attentionAt - 1 - now) / per);
    passes = std::min(passes, bounds.instructionsLeft / loop.carriedOut);
    const std::uint32_t counter = loop.counter >= 0 ? cpu.r[static_cast<unsigned>(loop.counter)] : 0;
    passes = firstExit(loop, counter, passes);
    if (passes == 0 || passes < bounds.fewestPasses) return std::nullopt;

    Jump jump;
    jump.passes = passes;
    jump.instructionsPerPass = per;
    jump.carriedOutPerPass = loop.carriedOut;
    jump.statusAddress = loop.statusAddress;
    jump.statusSize = loop.statusSize;
    jump.statusValue = horizon.value;
    jump.path = &loop.path;
    EvalState end;
    if (loop.flagsEvaluated) {
        runPass(again_, code_, stateAfter(loop, cpu.r, proven.first, passes - 1), loop.head, load,
                kMaxPassInstructions, &loop.path);
        if (!again_.backAtHead) return std::nullopt;
        end = again_.end;
    } else {
        end = stateAfter(loop, cpu.r, proven.first, passes);
        if (loop.counterFlags) {
            // The rest as the first pass left them.
            const std::uint32_t compared = counter + static_cast<std::uint32_t>(passes - 1) * loop.step + loop.flagOffset;
            const Nzcv flags = comparisonFlags(loop.flagKind, compared, loop.flagB);
            if (loop.counterFlags & 8) end.n = flags.n;
            if (loop.counterFlags & 4) end.z = flags.z;
            if (loop.counterFlags & 2) end.c = flags.c;
            if (loop.counterFlags & 1) end.v = flags.v;
        }
    }
    jump.end.r = end.r;
    jump.end.xpsr = end.xpsr(cpu.xpsr);
    return jump;
}

}  // namespace beamdraw::emu::fast_forward
