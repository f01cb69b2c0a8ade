// The block runner against the CPU engine itself. Random halfwords are kept wherever the
// runner's decoder takes them, so every form it knows comes up (data processing, loads and
// stores of one, two and several registers with every addressing mode, the stack's, branches,
// calls and returns, IT blocks); from random registers and flags, with memory to load from and
// store into, a block the runner runs must leave exactly the registers, flags, PC and memory
// the engine leaves. The runner may refuse a block (the CPU then runs it), but never run one
// the engine faults on.
#include "emu/fast_forward/block_runner.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace beamdraw::emu::fast_forward {
namespace {

constexpr std::uint32_t kCode = 0x08006000, kCodeSize = 0x4000;
constexpr std::uint32_t kRam = 0x20000000, kRamSize = 0x1000;
constexpr std::uint32_t kThumb = 1u << 24;

// Memory as the machine lets the runner reach it, here the test's RAM and code: stores into
// RAM only, undone when the block is refused.
class TestPort {
public:
    TestPort(std::vector<std::uint8_t>& ram, const std::vector<std::uint8_t>& code) : ram_(ram), code_(code) {}

    std::optional<std::uint32_t> load(std::uint32_t address, unsigned size, bool) {
        std::uint32_t value = 0;
        if (address >= kRam && address - kRam + size <= kRamSize) {
            std::memcpy(&value, ram_.data() + (address - kRam), size);
            return value;
        }
        if (address >= kCode && address - kCode + size <= kCodeSize) {
            std::memcpy(&value, code_.data() + (address - kCode), size);
            return value;
        }
        return std::nullopt;
    }
    bool store(std::uint32_t address, unsigned size, std::uint32_t value) {
        if (address < kRam || address - kRam + size > kRamSize) return false;
        std::memcpy(ram_.data() + (address - kRam), &value, size);
        return true;
    }
    void keep() { saved_ = ram_; }
    void undo() { ram_ = saved_; }

private:
    std::vector<std::uint8_t>& ram_;
    const std::vector<std::uint8_t>& code_;
    std::vector<std::uint8_t> saved_ = ram_;
};
static_assert(BlockPort<TestPort>);

// A bare Cortex-M3 engine with the test's code and RAM.
class Engine {
public:
    Engine(std::vector<std::uint8_t>& code, std::vector<std::uint8_t>& ram) : code_(code) {
        uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
        uc_mem_map_ptr(uc_, kCode, kCodeSize, UC_PROT_ALL, code.data());
        uc_mem_map_ptr(uc_, kRam, kRamSize, UC_PROT_READ | UC_PROT_WRITE, ram.data());
    }
    ~Engine() { uc_close(uc_); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs the code at kCode up to `end` (or `instructions` of it, 0: to the end); false if the
    // engine faulted.
    bool run(std::uint32_t end, unsigned instructions, std::array<std::uint32_t, 16>& r, std::uint32_t& xpsr) {
        uc_ctl_remove_cache(uc_, kCode, kCode + kCodeSize);
        for (int i = 0; i < 13; ++i) uc_reg_write(uc_, UC_ARM_REG_R0 + i, &r[i]);
        uc_reg_write(uc_, UC_ARM_REG_SP, &r[13]);
        uc_reg_write(uc_, UC_ARM_REG_LR, &r[14]);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
        const uc_err error = uc_emu_start(uc_, kCode | 1, instructions == 0 ? end : 0xFFFFFFFF, 0, instructions);
        for (int i = 0; i < 13; ++i) uc_reg_read(uc_, UC_ARM_REG_R0 + i, &r[i]);
        uc_reg_read(uc_, UC_ARM_REG_SP, &r[13]);
        uc_reg_read(uc_, UC_ARM_REG_LR, &r[14]);
        uc_reg_read(uc_, UC_ARM_REG_PC, &r[15]);
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
        return error == UC_ERR_OK;
    }

private:
    uc_engine* uc_ = nullptr;
    std::vector<std::uint8_t>& code_;
};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }
    std::uint16_t halfword() { return static_cast<std::uint16_t>(random_()); }
    // A register's value: an address in the RAM (word-aligned, mostly), or anything.
    std::uint32_t value() {
        static constexpr std::uint32_t kEdges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        switch (pick(4)) {
        case 0: return kEdges[pick(std::size(kEdges))];
        case 1: return static_cast<std::uint32_t>(random_());
        default: return kRam + 0x400 + (pick(0x800) & (pick(4) == 0 ? ~0u : ~3u));
        }
    }
    // An instruction the decoder takes, 16 or 32 bits.
    std::vector<std::uint16_t> instruction(std::vector<std::uint8_t>& code, std::uint8_t it) {
        for (;;) {
            std::vector<std::uint16_t> halfwords{halfword()};
            if (pick(2)) halfwords[0] = static_cast<std::uint16_t>(0xE800 + pick(0x1800));  // 32 bits
            if ((halfwords[0] >> 11) >= 0b11101) halfwords.push_back(halfword());
            place(code, halfwords, it != 0 ? 2 : 0);
            std::uint8_t state = it;
            // Not an IT of its own: a block does not end inside one.
            if (decodeOperation(code, kCode, kCode + (it != 0 ? 2 : 0), state) && state == 0) return halfwords;
        }
    }
    static void place(std::vector<std::uint8_t>& code, const std::vector<std::uint16_t>& halfwords, unsigned at) {
        std::memcpy(code.data() + at, halfwords.data(), halfwords.size() * 2);
    }

private:
    std::mt19937 random_;
};

std::string listing(const std::vector<std::uint16_t>& halfwords) {
    std::string text;
    for (const std::uint16_t hw : halfwords) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, " %04x", hw);
        text += buffer;
    }
    return text;
}

struct Trial {
    std::vector<std::uint16_t> code;  // from kCode
    unsigned instructions = 1;
    bool inIt = false;
};

// The code and RAM both sides run on, and the engine over them (opened once: it is slow to open).
struct Bench {
    std::vector<std::uint8_t> code = std::vector<std::uint8_t>(kCodeSize), ram = std::vector<std::uint8_t>(kRamSize);
    Engine engine{code, ram};
    BlockRunner runner{code, kCode};
};

// One trial; false if the runner refused it (the CPU would run it).
bool expectSameAsEngine(Bench& bench, const Trial& trial, Generator& g) {
    std::vector<std::uint8_t>& code = bench.code;
    std::vector<std::uint8_t>& ram = bench.ram;
    for (auto& byte : ram) byte = static_cast<std::uint8_t>(g.pick(256));
    for (std::size_t i = trial.code.size() * 2; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(g.pick(256));
    Generator::place(code, trial.code, 0);
    std::array<std::uint32_t, 16> r{};
    for (unsigned i = 0; i < 15; ++i) r[i] = g.value();
    r[13] = kRam + 0x800 + 8 * g.pick(64);
    const std::uint32_t xpsr = kThumb | (g.pick(16) << 28);

    const std::vector<std::uint8_t> ramBefore = ram;
    BlockRunner& runner = bench.runner;
    runner.forget();
    const auto size = static_cast<std::uint32_t>(trial.code.size() * 2);
    const RunnableBlock* block = runner.runnable(kCode, size, [&] { return trial.instructions; });
    if (!block) {
        ADD_FAILURE() << "a block of what the decoder takes is not runnable:" << listing(trial.code);
        return false;
    }
    RunnerCpu cpu{r, (xpsr >> 31 & 1) != 0, (xpsr >> 30 & 1) != 0, (xpsr >> 29 & 1) != 0, (xpsr >> 28 & 1) != 0};
    cpu.r[15] = kCode;
    TestPort port(ram, code);
    const BlockEnd end = runner.run(*block, cpu, port);
    if (end == BlockEnd::Refused) {
        EXPECT_EQ(ram, ramBefore) << "a refused block left a store behind:" << listing(trial.code);
        return false;
    }
    const std::vector<std::uint8_t> ramByRunner = ram;

    ram = ramBefore;
    Engine& engine = bench.engine;
    std::array<std::uint32_t, 16> engineR = r;
    std::uint32_t engineXpsr = xpsr;
    // The engine's count leaves the IT instruction out.
    const bool ran = engine.run(kCode + size, trial.inIt ? trial.instructions - 1 : trial.instructions, engineR, engineXpsr);
    const std::string what = listing(trial.code);
    // A branch out of the test's code: the engine stops where it cannot fetch.
    if (!ran && (cpu.r[15] < kCode || cpu.r[15] >= kCode + kCodeSize)) return true;
    EXPECT_TRUE(ran) << "the engine faulted where the runner ran:" << what;
    for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(cpu.r[i], engineR[i]) << "r" << i << ":" << what;
    EXPECT_EQ(cpu.r[15], engineR[15] & ~(end == BlockEnd::LeftThumb ? 0u : 1u)) << "pc:" << what;
    const std::uint32_t flags = (cpu.n ? 8u : 0) | (cpu.z ? 4u : 0) | (cpu.c ? 2u : 0) | (cpu.v ? 1u : 0);
    EXPECT_EQ(flags, engineXpsr >> 28) << "flags:" << what;
    EXPECT_TRUE(ramByRunner == ram) << "memory:" << what;
    return true;
}

TEST(BlockRunner, AgreesWithTheCpuEngineOnEveryInstructionItTakes) {
    Generator g(20261225);
    Bench bench;
    std::vector<std::uint8_t> scratch(kCodeSize);
    unsigned ran = 0;
    constexpr int kTrials = 8000;
    for (int i = 0; i < kTrials && !HasFailure(); ++i) {
        const auto halfwords = g.instruction(scratch, 0);
        if (expectSameAsEngine(bench, {halfwords, 1, false}, g)) ++ran;
    }
    EXPECT_GT(ran, kTrials / 2) << "most blocks run (the rest touch memory outside the test's RAM)";
}

// What writes SP by arithmetic (random halfwords seldom come upon these): SUBW and ADDW by odd
// amounts, ADD and SUB of a register, SUB SP, #imm7. The engine keeps what is written, the low
// two bits too, and so must the runner.
TEST(BlockRunner, AgreesWithTheCpuEngineOnWhatItWritesToSp) {
    Generator g(13);
    Bench bench;
    const std::vector<std::vector<std::uint16_t>> forms = {
        {0xF2AD, 0x0D02}, {0xF20D, 0x0D07}, {0xEB0D, 0x0D00}, {0xEBAD, 0x0D41}, {0xB081}, {0xF1AD, 0x0D03}};
    for (const auto& form : forms)
        for (int i = 0; i < 50 && !HasFailure(); ++i) EXPECT_TRUE(expectSameAsEngine(bench, {form, 1, false}, g));
}

TEST(BlockRunner, AgreesWithTheCpuEngineInsideItBlocks) {
    Generator g(7);
    Bench bench;
    std::vector<std::uint8_t> scratch(kCodeSize);
    for (int i = 0; i < 3000 && !HasFailure(); ++i) {
        // IT with one instruction, under any condition.
        const auto it = static_cast<std::uint16_t>(0xBF08 | g.pick(14) << 4);
        const auto halfwords = g.instruction(scratch, static_cast<std::uint8_t>(it & 0xFF));
        std::vector<std::uint16_t> piece{it};
        piece.insert(piece.end(), halfwords.begin(), halfwords.end());
        expectSameAsEngine(bench, {piece, 2, true}, g);
    }
}

}  // namespace
}  // namespace beamdraw::emu::fast_forward
