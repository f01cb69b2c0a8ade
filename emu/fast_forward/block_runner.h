// Block running: blocks of the image that hold only operations the runner knows (moves and
// arithmetic, loads and stores of one, two or several registers, branches, calls and returns:
// block_code.h) run here, decoded once, instead of on the CPU, one after another, from the block hook. On
// this engine a store into RAM costs what two trips to the allocator and back cost, and a
// peripheral read a trip through the engine's I/O path: receiving a byte costs several times
// less here.
//
// Only a block the CPU translated runs here, as the CPU cut it, so that its count, the block
// reports and every check the machine makes at a block boundary come out as on the CPU. What
// can refuse at run time is a memory access to memory the machine keeps from the runner. A
// refused block leaves nothing behind (its stores are undone) and the CPU runs it from its
// start; what cannot be undone (a peripheral read, which may take a byte or clear a flag) is
// let through only as the block's last access through a register, after which nothing of the
// block can refuse.
#pragma once

#include "emu/fast_forward/block_code.h"

#include "emu/fast_forward/thumb_arithmetic.h"

#include <array>
#include <bit>
#include <concepts>
#include <utility>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace beamdraw::emu::fast_forward {

// The processor's registers and flags as the runner keeps them (r[15]: the next instruction).
struct RunnerCpu {
    std::array<std::uint32_t, 16> r{};
    bool n = false, z = false, c = false, v = false;
};

// The memory a block runs against, as the machine lets the runner reach it.
//   std::optional<std::uint32_t> load(address, size, mayCommit)
//       nullopt: refused. mayCommit: an access that cannot be undone may be made now.
//   bool store(address, size, value)   false: refused (nothing stored)
//   void keep()    the block ran: what it stored stands
//   void undo()    the block was refused: what it stored is undone
template <class Port>
concept BlockPort = requires(Port port, std::uint32_t address, unsigned size, std::uint32_t value) {
    { port.load(address, size, true) } -> std::same_as<std::optional<std::uint32_t>>;
    { port.store(address, size, value) } -> std::same_as<bool>;
    port.keep();
    port.undo();
};

// A block proved to run here.
struct RunnableBlock {
    std::uint32_t address = 0, size = 0;
    unsigned instructions = 0;  // 0: not runnable
    std::uint32_t firstOperation = 0;
    // The operation (from the block's first) of its last access through a register: an access
    // that cannot be undone may come only there.
    unsigned lastAccess = 0;
    // What makes the block dear on the CPU: it stores, or it was seen reading a peripheral.
    bool stores = false, readsPeripheral = false;
    bool accesses = false;  // through a register: it may be refused
    std::uint16_t writes = 0;  // the registers it may write (r0..r14), a bit each
    // Its one access through a register is a load of one register: a refusal then means the
    // address is mapped to nothing, where the CPU would fault.
    bool refusedOnlyWhereItFaults = true;
    bool dear() const { return stores || readsPeripheral; }
};

// How a block ended.
enum class BlockEnd {
    Ran,        // cpu.r[15]: the next block
    LeftThumb,  // ran, its last branch leaving Thumb state; cpu.r[15]: where it went
    Refused,    // nothing of it stands; the CPU runs it
};

class BlockRunner {
public:
    // code: the application slot's bytes from `base`; blocks are decoded from them.
    BlockRunner(std::span<const std::uint8_t> code, std::uint32_t base);

    // The block at `address` as the CPU cut it (size bytes, instructions() of them, asked only
    // when it is decoded), if it runs here; null if not. Decoded once for each address and size.
    // (`instructions` by value: a caller's lambda that holds what it needs by value then
    // takes the address of nothing, which spares the block hook a guarded stack frame in
    // the sanitizer build, where this is not inlined.)
    template <std::invocable Instructions>
    const RunnableBlock* runnable(std::uint32_t address, std::uint32_t size, Instructions instructions) {
        const std::uint32_t index = (address - base_) / 2;
        if (index >= proofs_.size() || size == 0) return nullptr;
        RunnableBlock& proof = proofs_[index];
        if (proof.size != size) [[unlikely]]
            prove(proof, address, size, instructions());
        return proof.instructions != 0 ? &proof : nullptr;
    }
    // The block proved at `address`, runnable or not (instructions 0); null if none was.
    const RunnableBlock* proved(std::uint32_t address) const {
        const std::uint32_t index = (address - base_) / 2;
        return index < proofs_.size() && proofs_[index].size != 0 ? &proofs_[index] : nullptr;
    }
    // The CPU cut the block at `address` anew: what was proved of it goes.
    void forgetBlock(std::uint32_t address) {
        const std::uint32_t index = (address - base_) / 2;
        if (index < proofs_.size()) proofs_[index] = {};
    }
    // The block at `address` read a peripheral (on the CPU or here).
    void notePeripheralRead(std::uint32_t address) {
        const std::uint32_t index = (address - base_) / 2;
        if (index < proofs_.size() && proofs_[index].instructions != 0) proofs_[index].readsPeripheral = true;
    }
    // The code was rewritten: every decoded block goes.
    void forget();

    // Runs the block on `cpu`, which it leaves as the CPU would (refused: as it may be; the
    // caller drops it). Port: a BlockPort (a template, so that its accesses are inlined).
    template <BlockPort Port>
    BlockEnd run(const RunnableBlock& block, RunnerCpu& cpu, Port& port) const;

private:
    void prove(RunnableBlock& proof, std::uint32_t address, std::uint32_t size, unsigned instructions);

    std::span<const std::uint8_t> code_;
    std::uint32_t base_;
    // By the block's first halfword: what was proved of it (size 0: nothing yet).
    std::vector<RunnableBlock> proofs_;
    std::vector<Operation> operations_;
};

namespace runner_detail {

using Op = Operation;
using Alu = Op::Alu;
using Operand = Op::Operand;

// One form of the arithmetic, its choices made when it was compiled: an operation runs the
// form its decoder picked, without looking at which it is.
template <Alu kAlu, Operand kOperand, bool kSetFlags>
void arithmetic(const Op& op, RunnerCpu& cpu) {
    constexpr bool kLogic = kAlu == Alu::And || kAlu == Alu::Bic || kAlu == Alu::Orr || kAlu == Alu::Orn ||
                            kAlu == Alu::Eor || kAlu == Alu::Mov || kAlu == Alu::Mvn;
    Shifted operand;
    if constexpr (kOperand == Operand::Immediate)
        operand = {op.imm, op.carryOut == Op::kKeepCarry ? cpu.c : op.carryOut != 0};
    else if constexpr (kOperand == Operand::Register)
        operand = op.shiftAmount == 0 ? Shifted{cpu.r[op.rm], cpu.c} : shift(cpu.r[op.rm], op.shiftType, op.shiftAmount, cpu.c);
    else
        operand = shift(cpu.r[op.rm], op.shiftType, cpu.r[op.rs] & 0xFF, cpu.c);
    std::uint32_t n = 0;
    if constexpr (kAlu != Alu::Mov && kAlu != Alu::Mvn) n = cpu.r[op.rn];
    std::uint32_t result = 0;
    Sum sum{};
    if constexpr (kAlu == Alu::And) result = n & operand.v;
    if constexpr (kAlu == Alu::Bic) result = n & ~operand.v;
    if constexpr (kAlu == Alu::Orr) result = n | operand.v;
    if constexpr (kAlu == Alu::Orn) result = n | ~operand.v;
    if constexpr (kAlu == Alu::Eor) result = n ^ operand.v;
    if constexpr (kAlu == Alu::Mov) result = operand.v;
    if constexpr (kAlu == Alu::Mvn) result = ~operand.v;
    if constexpr (kAlu == Alu::Mul) result = n * operand.v;
    if constexpr (kAlu == Alu::Add) sum = addWithCarry(n, operand.v, false);
    if constexpr (kAlu == Alu::Adc) sum = addWithCarry(n, operand.v, cpu.c);
    if constexpr (kAlu == Alu::Sbc) sum = addWithCarry(n, ~operand.v, cpu.c);
    if constexpr (kAlu == Alu::Sub) sum = addWithCarry(n, ~operand.v, true);
    if constexpr (kAlu == Alu::Rsb) sum = addWithCarry(~n, operand.v, true);
    if constexpr (!kLogic && kAlu != Alu::Mul) result = sum.v;
    if constexpr (kSetFlags) {
        cpu.n = (result >> 31) != 0;
        cpu.z = result == 0;
        if constexpr (kLogic) {
            cpu.c = operand.carry;
        } else if constexpr (kAlu != Alu::Mul) {  // a multiplication leaves C and V as they were
            cpu.c = sum.carry;
            cpu.v = sum.overflow;
        }
    }
    if (op.rd != Op::kDiscard) cpu.r[op.rd] = result;
}

using ArithmeticForm = void (*)(const Op&, RunnerCpu&);

template <std::size_t... kForms>
constexpr std::array<ArithmeticForm, sizeof...(kForms)> arithmeticForms(std::index_sequence<kForms...>) {
    return {&arithmetic<static_cast<Alu>(kForms / (2 * Op::kOperands)),
                        static_cast<Operand>((kForms / 2) % Op::kOperands), (kForms % 2) != 0>...};
}
// By Operation::aluForm.
inline constexpr auto kArithmetic = arithmeticForms(std::make_index_sequence<Op::kAlus * Op::kOperands * 2>{});

}  // namespace runner_detail

template <BlockPort Port>
BlockEnd BlockRunner::run(const RunnableBlock& block, RunnerCpu& cpu, Port& port) const {
    using Op = Operation;
    using Kind = Op::Kind;
    const Op* op = operations_.data() + block.firstOperation;
    const Op* const end = op + block.instructions;
    std::uint32_t next = block.address + block.size;
    bool leftThumb = false;
    for (unsigned i = 0; op != end; ++op, ++i) {
        if (op->conditional && !conditionPasses(Nzcv{cpu.n, cpu.z, cpu.c, cpu.v}, op->condition)) continue;
        switch (op->kind) {
        case Kind::Nop: break;
        case Kind::Alu: runner_detail::kArithmetic[op->aluForm](*op, cpu); break;
        case Kind::Movt: cpu.r[op->rd] = (cpu.r[op->rd] & 0xFFFF) | (op->imm << 16); break;
        case Kind::BitField: {
            const std::uint32_t field = op->width == 32 ? cpu.r[op->rn] : (cpu.r[op->rn] >> op->shiftAmount) & ((1u << op->width) - 1);
            cpu.r[op->rd] = op->signExtend ? signExtend(field, op->width) : field;
            break;
        }
        case Kind::Extend: {
            const std::uint32_t value = cpu.r[op->rm] & (op->size == 1 ? 0xFFu : 0xFFFFu);
            cpu.r[op->rd] = op->signExtend ? signExtend(value, 8u * op->size) : value;
            break;
        }
        case Kind::Load:
        case Kind::Store: {
            std::uint32_t address = op->imm;  // a literal's
            std::uint32_t base = 0, moved = 0;
            if (op->rn != Op::kNone) {
                base = cpu.r[op->rn];
                const std::uint32_t offset = op->registerOffset ? cpu.r[op->rm] << op->shiftAmount : op->imm;
                moved = base + offset;
                address = op->index == Op::Index::PostWriteBack ? base : moved;
            }
            if (op->kind == Kind::Load) {
                const auto value = port.load(address, op->size, i >= block.lastAccess);
                if (!value) {
                    port.undo();
                    return BlockEnd::Refused;
                }
                std::uint32_t v = *value;
                if (op->signExtend) v = signExtend(v, 8u * op->size);
                cpu.r[op->rd] = v;
            } else {
                const std::uint32_t mask = op->size == 4 ? 0xFFFFFFFFu : (1u << (8 * op->size)) - 1;
                if (!port.store(address, op->size, cpu.r[op->rd] & mask)) {
                    port.undo();
                    return BlockEnd::Refused;
                }
            }
            if (op->index != Op::Index::Offset) cpu.r[op->rn] = moved;
            break;
        }
        case Kind::LoadMultiple:
        case Kind::StoreMultiple: {
            const bool load = op->kind == Kind::LoadMultiple;
            const std::uint32_t base = cpu.r[op->rn];
            if (op->registers == 0) {  // LDRD, STRD
                const std::uint32_t moved = base + op->imm;
                const std::uint32_t address = op->index == Op::Index::PostWriteBack ? base : moved;
                if (load) {
                    const auto first = port.load(address, 4, false), second = port.load(address + 4, 4, false);
                    if (!first || !second) {
                        port.undo();
                        return BlockEnd::Refused;
                    }
                    cpu.r[op->rd] = *first;
                    cpu.r[op->rm] = *second;
                } else if (!port.store(address, 4, cpu.r[op->rd]) || !port.store(address + 4, 4, cpu.r[op->rm])) {
                    port.undo();
                    return BlockEnd::Refused;
                }
                if (op->index != Op::Index::Offset) cpu.r[op->rn] = moved;
                break;
            }
            const std::uint32_t bytes = 4u * static_cast<std::uint32_t>(std::popcount(op->registers));
            const bool down = op->index == Op::Index::PreWriteBack;
            std::uint32_t address = down ? base - bytes : base;
            std::array<std::uint32_t, 16> loaded{};
            for (unsigned r = 0; r < 16; ++r) {
                if (!(op->registers & (1u << r))) continue;
                if (load) {
                    const auto value = port.load(address, 4, false);
                    if (!value) {
                        port.undo();
                        return BlockEnd::Refused;
                    }
                    loaded[r] = *value;
                } else if (!port.store(address, 4, cpu.r[r])) {
                    port.undo();
                    return BlockEnd::Refused;
                }
                address += 4;
            }
            if (op->index != Op::Index::Offset) cpu.r[op->rn] = down ? base - bytes : base + bytes;
            if (load) {
                for (unsigned r = 0; r < 15; ++r)
                    if (op->registers & (1u << r)) cpu.r[r] = loaded[r];
                if (op->registers & 0x8000) {  // a PC loaded: a branch, as bx is
                    leftThumb = !(loaded[15] & 1);
                    next = leftThumb ? loaded[15] : loaded[15] & ~1u;
                }
            }
            break;
        }
        case Kind::Branch: next = op->imm; break;
        case Kind::BranchIf:
            if (conditionPasses(Nzcv{cpu.n, cpu.z, cpu.c, cpu.v}, op->condition)) next = op->imm;
            break;
        case Kind::CompareBranch:
            if ((cpu.r[op->rn] != 0) == op->signExtend) next = op->imm;
            break;
        case Kind::Call:
            cpu.r[14] = (op->address + 4) | 1;
            next = op->imm;
            break;
        case Kind::BranchExchange: {
            const std::uint32_t target = cpu.r[op->rm];
            leftThumb = !(target & 1);
            next = target & ~1u;
            if (leftThumb) next = target;
            break;
        }
        }
    }
    port.keep();
    cpu.r[15] = next;
    return leftThumb ? BlockEnd::LeftThumb : BlockEnd::Ran;
}

}  // namespace beamdraw::emu::fast_forward
