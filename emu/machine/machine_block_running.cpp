// The machine's side of block running (emu/fast_forward/block_runner.h): the memory the runner
// may reach, and how a run of blocks hands the CPU back behind them.
//
// A run begins in the block hook of a block the CPU was about to run (counted and noted
// already) that stores or reads a peripheral, and goes on while the next block is one the CPU
// translated before and the runner knows, and no check point falls at its boundary (a pulse,
// a limit, the deadline, a stop: the CPU's block hook sees to those). Each block it runs is
// counted and noted as the block hook would; at a polling loop's head the poll fast-forward
// looks as it does on the CPU, on the runner's registers. The CPU then goes on at the first
// block the run did not take, with the registers the runner left.
#include "emu/fast_forward/call_repeat.h"
#include "emu/machine/machine.h"
#include "emu/machine/unicorn_engine.h"

#include <array>
#include <bit>
#include <cstring>
#include <tuple>

namespace beamdraw::emu {
namespace {

namespace map = memory_map;

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr std::uint32_t kPage = map::kEnginePage;
constexpr std::uint32_t kItBits = (3u << 25) | (0x3Fu << 10);
// How a RAM page takes a store of the runner's: plainly, held to the write guard and recorded
// (a page the image owns in part), recorded (RAM through the I/O path), or not at all.
namespace Store {
enum : std::uint8_t { Refused, Plain, Guarded, Recorded };
}
constexpr unsigned kRamPages = map::kRam.size / kPage;

// A value of 1, 2 or 4 bytes, little-endian as the guest's and the host's memory are: a load
// or store of the size itself, which the sanitizers check in line (a copy of a size not known
// at compile time goes through their run-time instead).
std::uint32_t loadBytes(const std::uint8_t* at, unsigned size) {
    switch (size) {
    case 1: return *at;
    case 2: {
        std::uint16_t value;
        std::memcpy(&value, at, 2);
        return value;
    }
    default: {
        std::uint32_t value;
        std::memcpy(&value, at, 4);
        return value;
    }
    }
}
void storeBytes(std::uint8_t* at, unsigned size, std::uint32_t value) {
    switch (size) {
    case 1: *at = static_cast<std::uint8_t>(value); break;
    case 2: {
        const auto half = static_cast<std::uint16_t>(value);
        std::memcpy(at, &half, 2);
        break;
    }
    default: std::memcpy(at, &value, 4);
    }
}

// Blocks in a row that are cheap on the CPU (no store, no peripheral read) a run goes through
// before it hands the CPU back: on the CPU's translated code such blocks cost less than here.
constexpr unsigned kCheapBlocksInARow = 4;

// xPSR with the runner's flags, its other bits from `base`.
std::uint32_t xpsrOf(std::uint32_t base, const fast_forward::RunnerCpu& cpu) {
    return (base & ~(kN | kZ | kC | kV)) | (cpu.n ? kN : 0) | (cpu.z ? kZ : 0) | (cpu.c ? kC : 0) | (cpu.v ? kV : 0);
}

bool within(const std::vector<map::Range>& ranges, std::uint32_t address, unsigned size) {
    for (const map::Range& range : ranges)
        if (range.contains(address, size)) return true;
    return false;
}

}  // namespace

// Loads from what the CPU reads as memory (flash, the low page, RAM) and from the
// peripherals (through the CPU's own path for them, and only where an access may not be
// undone); stores into RAM the image may write, each undone if the block is refused, and
// offered to the record of the call under way (idle skip) only once the block has run.
class Machine::RunnerPort {
public:
    explicit RunnerPort(Machine& machine)
        : m_(machine), ram_(machine.ramBytes_), slot_(machine.slotBytes_), stores_(machine.ramStores_) {}

    [[gnu::always_inline]] std::optional<std::uint32_t> load(std::uint32_t address, unsigned size, bool mayCommit) {
        if (map::kRam.contains(address, size)) return loadBytes(ram_ + (address - map::kRam.base), size);
        if (map::kSlot.contains(address, size)) return loadBytes(slot_ + (address - map::kSlot.base), size);
        if (map::kHostFlash.contains(address, size) || map::kLowPage.contains(address, size))
            return loadBytes(m_.memory_.bytesOf({address, size}).data(), size);
        if (size > 1 && memoryByte(address) && memoryByte(address + size - 1)) {
            // Across two of them (the host's flash and the slot lie side by side): byte by byte.
            std::uint32_t value = 0;
            for (unsigned i = 0; i < size; ++i) {
                const auto byte = memoryByte(address + i);
                if (!byte) return std::nullopt;
                value |= std::uint32_t{*byte} << (8 * i);
            }
            return value;
        }
        for (const auto& page : m_.mmioPages_)
            if (address - page->base < 0x1000 && address - page->base + size <= 0x1000) {
                if (!mayCommit) return std::nullopt;
                m_.runner_->notePeripheralRead(m_.lastBlock_);
                return m_.pageRead(*page, address - page->base, size);
            }
        unmapped_ = {address, size};
        return std::nullopt;
    }

    [[gnu::always_inline]] bool store(std::uint32_t address, unsigned size, std::uint32_t value) {
        const std::uint32_t offset = address - map::kRam.base;
        if (offset >= map::kRam.size || offset + size > map::kRam.size) return false;
        const std::uint8_t kind = stores_[offset / kPage];
        // A store across two pages goes only where both take it alike.
        if (kind != stores_[(offset + size - 1) / kPage] || kind == Store::Refused) return false;
        // Once the run is stopping (a fault earlier in the block), a store the machine sees on
        // the CPU changes nothing, a plain one goes ahead: as on the CPU.
        if (m_.failure_ && kind != Store::Plain) return true;
        if (kind == Store::Guarded && !m_.guard_.allows(address, size)) return false;
        const bool record = kind != Store::Plain && m_.recordingCalls_;
        if (undone_ == undo_.size() || (record && recorded_ == records_.size())) return false;
        std::uint8_t* at = ram_ + offset;
        Undo& undo = undo_[undone_++];
        undo.at = at;
        undo.size = size;
        undo.old = loadBytes(at, size);
        storeBytes(at, size, value);
        if (record) records_[recorded_++] = {address, size, value};
        return true;
    }

    // A byte of what the CPU reads as memory (not a peripheral), if it is one.
    std::optional<std::uint8_t> memoryByte(std::uint32_t address) const {
        if (map::kRam.contains(address)) return ram_[address - map::kRam.base];
        if (map::kSlot.contains(address)) return slot_[address - map::kSlot.base];
        if (map::kHostFlash.contains(address) || map::kLowPage.contains(address))
            return m_.memory_.bytesOf({address, 1})[0];
        return std::nullopt;
    }

    // The last load refused for its address being mapped to nothing.
    std::pair<std::uint32_t, unsigned> unmapped() const { return unmapped_; }

    void keep() {
        if (recorded_ == 0) {
            undone_ = 0;
            return;
        }
        for (unsigned i = 0; i < recorded_; ++i) m_.repeat_->store(records_[i].address, records_[i].size, records_[i].value);
        recorded_ = undone_ = 0;
    }
    void undo() {
        while (undone_ > 0) {
            const Undo& undo = undo_[--undone_];
            storeBytes(undo.at, undo.size, undo.old);
        }
        recorded_ = 0;
    }

private:
    struct Undo {
        std::uint8_t* at;
        unsigned size;
        std::uint32_t old;
    };
    struct Record {
        std::uint32_t address;
        unsigned size;
        std::uint32_t value;
    };

    Machine& m_;
    std::uint8_t* ram_;
    const std::uint8_t* slot_;
    const std::array<std::uint8_t, kRamPages>& stores_;
    // A block's stores (a block with more runs on the CPU).
    std::array<Undo, 32> undo_;
    std::array<Record, 32> records_;
    unsigned undone_ = 0, recorded_ = 0;
    std::pair<std::uint32_t, unsigned> unmapped_{};
};

void Machine::noteRamLayout() {
    for (unsigned page = 0; page < kRamPages; ++page) {
        const std::uint32_t base = map::kRam.base + page * kPage;
        std::uint8_t kind = Store::Refused;
        if (within(plainRam_, base, kPage)) kind = Store::Plain;
        if (within(checkedRam_, base, kPage)) kind = Store::Guarded;
        for (const auto& ram : ioRam_)
            if (base >= ram->base && base + kPage <= ram->base + ram->size) kind = ram->checked ? Store::Guarded : Store::Recorded;
        ramStores_[page] = kind;
    }
}

void Machine::runBlocks(const fast_forward::RunnableBlock& first) {
    using fast_forward::BlockEnd;
    std::array<std::uint32_t, 16> registers{};
    std::uint32_t xpsr = 0;
    engine_->readCore(0x7FFF, registers, xpsr);
    if (xpsr & kItBits) return;  // inside an IT block: the runner's blocks begin outside one
    fast_forward::RunnerCpu cpu{registers, (xpsr & kN) != 0, (xpsr & kZ) != 0, (xpsr & kC) != 0, (xpsr & kV) != 0};
    cpu.r[15] = first.address;
    // What a block that may be refused is about to change, to be put back.
    struct Saved {
        std::array<std::uint32_t, 15> r;
        bool n, z, c, v;
        std::uint16_t which = 0;
        void save(const fast_forward::RunnerCpu& cpu, std::uint16_t writes) {
            which = writes;
            for (unsigned bits = writes; bits != 0; bits &= bits - 1) {
                const auto i = static_cast<unsigned>(std::countr_zero(bits));
                r[i] = cpu.r[i];
            }
            n = cpu.n, z = cpu.z, c = cpu.c, v = cpu.v;
        }
        void restore(fast_forward::RunnerCpu& cpu) const {
            for (unsigned bits = which; bits != 0; bits &= bits - 1) {
                const auto i = static_cast<unsigned>(std::countr_zero(bits));
                cpu.r[i] = r[i];
            }
            cpu.n = n, cpu.z = z, cpu.c = c, cpu.v = v;
        }
    } before;
    RunnerPort port(*this);
    runnerCpu_ = &cpu;
    runnerXpsr_ = xpsr;
    struct Clear {
        fast_forward::RunnerCpu*& cpu;
        ~Clear() { cpu = nullptr; }
    } clear{runnerCpu_};

    // The block being run, and what entering it changed (a refused one is taken back).
    const fast_forward::RunnableBlock* block = &first;
    std::uint64_t countBefore = counter_.total();
    std::pair<std::uint32_t, std::uint32_t> lastBefore{lastBlock_, lastBlockSize_};
    bool looked = false;  // the poll fast-forward looked at it (its entry cannot be taken back)
    unsigned ran = 0, cheap = 0;
    bool leftThumb = false;
    for (;;) {
        const BlockEnd end = runner_->run(*block, cpu, port);
        if (end == BlockEnd::Refused && looked) {
            // Only a load of memory mapped to nothing refuses such a block: the fault the CPU
            // would meet there, met here.
            const auto [address, size] = port.unmapped();
            invalidAccess(UC_MEM_READ_UNMAPPED, address, size, 0);
            cpu.r[15] = block->address;
            break;
        }
        if (end == BlockEnd::Refused) {
            if (ran == 0) return;  // the CPU runs it, as if nothing had begun
            if (options_.blocks) batch_.dropLast();  // the CPU's block hook notes it again
            counter_.restoreTotal(countBefore);
            std::tie(lastBlock_, lastBlockSize_) = lastBefore;
            before.restore(cpu);
            cpu.r[15] = block->address;
            break;
        }
        ++ran;
        leftThumb = end == BlockEnd::LeftThumb;
        const std::uint32_t next = cpu.r[15];
        if (leftThumb || failure_) break;
        // The next block, if it runs here and nothing is due at its boundary.
        const fast_forward::RunnableBlock* following = runner_->proved(next);
        if (!following) {
            const auto known = counter_.knownBlock(next);
            if (known.size == 0) break;
            following = runner_->runnable(next, known.size, [&] { return known.instructions; });
        } else if (following->instructions == 0) {
            following = nullptr;
        }
        if (!following ||
            counter_.total() + following->instructions >= imageAttentionAt_.load(std::memory_order_relaxed))
            break;
        cheap = following->dear() ? 0 : cheap + 1;
        if (cheap > kCheapBlocksInARow) break;
        const bool looks = next == watchedHead_ || next == loopHead_ || recordingLoop_;
        if (looks && !following->refusedOnlyWhereItFaults) break;
        // Noted before it runs, as on the CPU (an observer that fails then stops the block's
        // watched stores): a block that may be refused is not the one that fills the batch, so
        // that a refusal can take its note back.
        if (options_.blocks && following->accesses && !looks && batch_.nextFills()) break;
        // Entered as the block hook enters a block.
        if (following->accesses) before.save(cpu, following->writes);  // only such a block may be refused
        countBefore = counter_.total();
        lastBefore = {lastBlock_, lastBlockSize_};
        counter_.add(following->instructions);
        lastBlock_ = next;
        lastBlockSize_ = following->size;
        block = following;
        looked = looks;
        if (options_.blocks && batch_.add(next, following->size)) tellBlocks();
        if (looks) {
            // A polling loop's head, or a loop's pass being noted: the poll fast-forward looks
            // at it, on the runner's registers, and may account passes of the loop at once (and
            // what is due behind them is looked at, as the block hook does).
            blockDue(next, following->size);
        }
        if (failure_) break;
    }

    std::uint16_t changed = 0;
    for (unsigned r = 0; r < 15; ++r)
        if (cpu.r[r] != registers[r]) changed |= static_cast<std::uint16_t>(1u << r);
    const std::uint32_t xpsrAfter = xpsrOf(xpsr, cpu);
    engine_->writeCore(changed, cpu.r, xpsrAfter != xpsr ? &xpsrAfter : nullptr);
    // Bit 0 is the state the CPU goes on in: clear after a branch that left Thumb state, which
    // the CPU then faults on as it would have.
    engine_->setReg(UC_ARM_REG_PC, leftThumb ? cpu.r[15] : cpu.r[15] | 1);
}

void Machine::readCore(std::uint16_t which, std::array<std::uint32_t, 16>& values, std::uint32_t& xpsr) const {
    if (!runnerCpu_) return engine_->readCore(which, values, xpsr);
    for (unsigned r = 0; r < 15; ++r)
        if (which & (1u << r)) values[r] = runnerCpu_->r[r];
    xpsr = xpsrOf(runnerXpsr_, *runnerCpu_);
}

void Machine::writeCore(std::uint16_t which, const std::array<std::uint32_t, 16>& values, const std::uint32_t* xpsr) {
    if (!runnerCpu_) return engine_->writeCore(which, values, xpsr);
    for (unsigned r = 0; r < 15; ++r)
        if (which & (1u << r)) runnerCpu_->r[r] = values[r];
    if (xpsr) {
        runnerCpu_->n = *xpsr & kN;
        runnerCpu_->z = *xpsr & kZ;
        runnerCpu_->c = *xpsr & kC;
        runnerCpu_->v = *xpsr & kV;
    }
}

CpuRegisters Machine::runnerRegisters() const {
    const fast_forward::RunnerCpu& cpu = *runnerCpu_;
    CpuRegisters regs;
    for (unsigned i = 0; i < 13; ++i) regs.r[i] = cpu.r[i];
    regs.sp = cpu.r[13];
    regs.lr = cpu.r[14];
    regs.pc = lastBlock_;
    regs.xpsr = xpsrOf(runnerXpsr_, cpu);
    return regs;
}

}  // namespace beamdraw::emu
