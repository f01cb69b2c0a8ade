#include "emu/fast_forward/block_runner.h"

#include "emu/fast_forward/thumb_arithmetic.h"

#include <algorithm>

namespace beamdraw::emu::fast_forward {
namespace {

using Op = Operation;
using Kind = Op::Kind;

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
            lastAccess = decoded;
            proof.accesses = true;
        }
        if (op->kind == Kind::Store || op->kind == Kind::StoreMultiple) proof.stores = true;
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
