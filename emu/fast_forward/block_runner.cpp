#include "emu/fast_forward/block_runner.h"

#include "emu/fast_forward/thumb_arithmetic.h"

#include <algorithm>

namespace beamdraw::emu::fast_forward {
namespace {

using Op = Operation;
using Kind = Op::Kind;

std::uint16_t bit(unsigned r) { return r < 15 ? static_cast<std::uint16_t>(1u << r) : 0; }

// The registers (r0..r14) an operation may write.
std::uint16_t registersWritten(const Op& op) {
    const std::uint16_t base = op.index != Op::Index::Offset && op.rn != Op::kNone ? bit(op.rn) : 0;
    switch (op.kind) {
    case Kind::Alu: return op.rd != Op::kDiscard ? bit(op.rd) : 0;
    case Kind::Movt: case Kind::BitField: case Kind::Extend: return bit(op.rd);
    case Kind::Load: return bit(op.rd) | base;
    case Kind::Store: case Kind::StoreMultiple: return base;
    case Kind::LoadMultiple:
        return static_cast<std::uint16_t>((op.registers == 0 ? bit(op.rd) | bit(op.rm) : op.registers & 0x7FFF) | base);
    case Kind::Call: return bit(14);
    default: return 0;
    }
}

}  // namespace

BlockRunner::BlockRunner(std::span<const std::uint8_t> code, std::uint32_t base)
    : code_(code), base_(base), proofs_(code.size() / 2) {}

void BlockRunner::forget() {
    std::fill(proofs_.begin(), proofs_.end(), RunnableBlock{});
    operations_.clear();
}

void BlockRunner::prove(RunnableBlock& proof, std::uint32_t address, std::uint32_t size, unsigned instructions) {
    // Blocks decoded anew at other sizes leave their old operations behind: a bound on them.
    if (operations_.size() > 4 * proofs_.size()) forget();
    proof = {};
    proof.address = address;
    proof.size = size;
    proof.firstOperation = static_cast<std::uint32_t>(operations_.size());
    std::uint8_t it = 0;
    std::uint32_t pc = address;
    unsigned decoded = 0, lastAccess = 0;
    while (pc < address + size) {
        const auto op = decodeOperation(code_, base_, pc, it);
        if (!op) break;
        if (op->accessesThroughRegister()) {
            if (proof.accesses || op->kind != Kind::Load) proof.refusedOnlyWhereItFaults = false;
            lastAccess = decoded;
            proof.accesses = true;
        }
        if (op->kind == Kind::Store || op->kind == Kind::StoreMultiple) proof.stores = true;
        proof.writes |= registersWritten(*op);
        operations_.push_back(*op);
        ++decoded;
        pc += op->length;
        // A branch ends the block as the CPU cut it.
        if (op->branches() && pc != address + size) break;
    }
    if (pc != address + size || decoded != instructions || it != 0) {
        operations_.resize(proof.firstOperation);
        return;  // not runnable: the CPU cut it otherwise, or it holds what the runner does not know
    }
    proof.instructions = instructions;
    proof.lastAccess = lastAccess;
}

}  // namespace beamdraw::emu::fast_forward
