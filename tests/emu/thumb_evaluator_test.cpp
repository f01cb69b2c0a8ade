// The fast-forward's Thumb evaluator against the CPU engine itself: random instructions of
// every kind it evaluates (shifts, adds and subtracts, logic, compares, moves of the high
// registers, extends, 32-bit immediates and shifted registers, bit fields, IT blocks, branches
// and calls), from random registers and flags, must leave exactly the registers, flags and
// PC the engine leaves. And what it must refuse, it refuses. Also the arithmetic that finds
// a counting loop's exit without evaluating its passes, against trying pass after pass.
#include "emu/fast_forward/poll_loop.h"
#include "emu/fast_forward/thumb_evaluator.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace beamdraw::emu::fast_forward {
namespace {

constexpr std::uint32_t kCode = 0x08000000;
constexpr std::uint32_t kThumb = 1u << 24;

class NoLoads final : public LoadPort {
public:
    std::optional<std::uint32_t> load(const Load&) const override { return std::nullopt; }
};

// A bare Cortex-M3 engine running one short piece of code.
class Engine {
public:
    Engine() {
        uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
        uc_mem_map_ptr(uc_, kCode, code_.size(), UC_PROT_ALL, code_.data());
    }
    ~Engine() { uc_close(uc_); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs `halfwords` from kCode, from the registers and flags given: `instructions` of them,
    // or (0) up to their end (the engine's count leaves an IT instruction out).
    void run(const std::vector<std::uint16_t>& halfwords, unsigned instructions, std::array<std::uint32_t, 16>& r,
             std::uint32_t& xpsr) {
        std::memset(code_.data(), 0, code_.size());
        std::memcpy(code_.data(), halfwords.data(), halfwords.size() * 2);
        uc_ctl_remove_cache(uc_, kCode, kCode + code_.size());
        for (int i = 0; i < 13; ++i) uc_reg_write(uc_, UC_ARM_REG_R0 + i, &r[i]);
        uc_reg_write(uc_, UC_ARM_REG_LR, &r[14]);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
        const auto end = static_cast<std::uint32_t>(kCode + 2 * halfwords.size());
        uc_emu_start(uc_, kCode | 1, instructions == 0 ? end : 0xFFFFFFFF, 0, instructions);
        for (int i = 0; i < 13; ++i) uc_reg_read(uc_, UC_ARM_REG_R0 + i, &r[i]);
        uc_reg_read(uc_, UC_ARM_REG_LR, &r[14]);
        uc_reg_read(uc_, UC_ARM_REG_PC, &r[15]);
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    }

private:
    uc_engine* uc_ = nullptr;
    std::vector<std::uint8_t> code_ = std::vector<std::uint8_t>(0x10000);
};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }
    std::uint32_t word() {
        // Values near the boundaries the flags care about, and any.
        static constexpr std::uint32_t kEdges[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE};
        return pick(3) == 0 ? kEdges[pick(std::size(kEdges))] : static_cast<std::uint32_t>(random_());
    }
    unsigned low() { return pick(8); }
    unsigned anyButSpPc() {  // r0..r12, lr
        const unsigned r = pick(14);
        return r == 13 ? 14 : r;
    }

    // One instruction that sets registers or flags, as halfwords.
    std::vector<std::uint16_t> dataProcessing() {
        switch (pick(9)) {
        case 0: return {h(pick(3) << 11 | pick(32) << 6 | low() << 3 | low())};                   // LSL/LSR/ASR imm
        case 1: return {h(0x1800 | pick(4) << 9 | low() << 6 | low() << 3 | low())};              // ADD/SUB reg, imm3
        case 2: return {h(0x2000 | pick(4) << 11 | low() << 8 | pick(256))};                      // MOV/CMP/ADD/SUB imm8
        case 3: return {h(0x4000 | pick(16) << 6 | low() << 3 | low())};                          // data processing
        case 4: {                                                                                  // ADD/CMP/MOV high
            const unsigned op = pick(3), rdn = anyButSpPc(), rm = anyButSpPc();
            return {h(0x4400 | op << 8 | (rdn & 8) << 4 | rm << 3 | (rdn & 7))};
        }
        case 5: return {h(0xB200 | pick(4) << 6 | low() << 3 | low())};                           // SXTH/SXTB/UXTH/UXTB
        case 6: {                                                                                  // modified immediate
            static constexpr unsigned kOps[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
            const unsigned op = kOps[pick(std::size(kOps))], s = pick(2);
            unsigned rn = anyButSpPc(), rd = anyButSpPc();
            if ((op == 2 || op == 3) && pick(2)) rn = 15;                // MOV, MVN
            if ((op == 0 || op == 4 || op == 8 || op == 13) && s && pick(2)) rd = 15;  // TST, TEQ, CMN, CMP
            return {h(0xF000 | pick(2) << 10 | op << 5 | s << 4 | rn), h(pick(8) << 12 | rd << 8 | pick(256))};
        }
        case 7: {                                                                                  // shifted register
            static constexpr unsigned kOps[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
            const unsigned op = kOps[pick(std::size(kOps))], s = pick(2), type = pick(4);
            unsigned rn = anyButSpPc(), rd = anyButSpPc(), imm5 = pick(32);
            if (type == 3 && imm5 == 0) imm5 = 1;  // not RRX
            if ((op == 2 || op == 3) && pick(2)) rn = 15;
            if ((op == 0 || op == 4 || op == 8 || op == 13) && s && pick(2)) rd = 15;
            return {h(0xEA00 | op << 5 | s << 4 | rn), h((imm5 >> 2) << 12 | rd << 8 | (imm5 & 3) << 6 | type << 4 | anyButSpPc())};
        }
        default: {                                                                                 // plain immediates
            const unsigned rd = anyButSpPc(), rn = anyButSpPc();
            switch (pick(5)) {
            case 0: return {h(0xF200 | pick(2) << 10 | rn), h(pick(8) << 12 | rd << 8 | pick(256))};   // ADDW
            case 1: return {h(0xF2A0 | pick(2) << 10 | rn), h(pick(8) << 12 | rd << 8 | pick(256))};   // SUBW
            case 2: return {h(0xF240 | pick(2) << 10 | pick(16)), h(pick(8) << 12 | rd << 8 | pick(256))};  // MOVW
            case 3: return {h(0xF2C0 | pick(2) << 10 | pick(16)), h(pick(8) << 12 | rd << 8 | pick(256))};  // MOVT
            default: {                                                                                      // UBFX, SBFX
                const unsigned lsb = pick(32), width = 1 + pick(32 - lsb);
                return {h((pick(2) ? 0xF3C0 : 0xF340) | rn), h((lsb >> 2) << 12 | rd << 8 | (lsb & 3) << 6 | (width - 1))};
            }
            }
        }
        }
    }

    std::vector<std::uint16_t> branch() {
        switch (pick(5)) {
        case 0: return {h(0xD000 | pick(14) << 8 | pick(256))};  // B<cond>
        case 1: return {h(0xE000 | pick(2048))};                  // B
        case 2: return {h(0xB100 | pick(2) << 11 | pick(2) << 9 | pick(32) << 3 | low())};  // CBZ, CBNZ
        case 3: {                                                                           // B<cond>.W
            const unsigned cond = pick(14);
            return {h(0xF000 | pick(2) << 10 | cond << 6 | pick(64)), h(0x8000 | pick(2) << 13 | pick(2) << 11 | pick(2048))};
        }
        default:  // BL, B.W
            return {h(0xF000 | pick(2) << 10 | pick(1024)), h((pick(2) ? 0xD000 : 0x9000) | pick(2) << 13 | pick(2) << 11 | pick(2048))};
        }
    }

private:
    static std::uint16_t h(unsigned value) { return static_cast<std::uint16_t>(value); }
    std::mt19937 random_;
};

std::uint32_t flagsOf(std::uint32_t xpsr) { return xpsr & 0xF0000000u; }

struct Piece {
    std::vector<std::uint16_t> code;
    unsigned instructions;
    bool toEnd = false;  // the engine runs to the piece's end (no branch in it)
};

void expectSameAsEngine(Engine& engine, const Piece& piece, Generator& g, const char* what) {
    std::array<std::uint32_t, 16> r{};
    for (unsigned i = 0; i < 15; ++i) r[i] = g.word();
    r[13] = 0x20004000;
    std::uint32_t xpsr = kThumb | (g.pick(16) << 28);
    std::array<std::uint32_t, 16> cpu = r;
    std::uint32_t cpuXpsr = xpsr;
    engine.run(piece.code, piece.toEnd ? 0 : piece.instructions, cpu, cpuXpsr);

    std::vector<std::uint8_t> bytes(piece.code.size() * 2);
    std::memcpy(bytes.data(), piece.code.data(), bytes.size());
    const ThumbEvaluator evaluator(bytes, kCode);
    r[15] = kCode;
    EvalState state = EvalState::fromCpu(r, xpsr);
    const NoLoads noLoads;
    for (unsigned i = 0; i < piece.instructions; ++i) {
        const Step step = evaluator.step(state, noLoads);
        ASSERT_EQ(step.refused, nullptr) << what << ": " << step.refused;
    }
    std::string listing;
    for (const std::uint16_t hw : piece.code) listing += " " + std::to_string(hw);
    for (unsigned i = 0; i < 15; ++i) {
        if (i == 13) continue;
        EXPECT_EQ(state.r[i], cpu[i]) << what << " r" << i << ", halfwords" << listing;
    }
    EXPECT_EQ(state.r[15], cpu[15] & ~1u) << what << " pc, halfwords" << listing;
    EXPECT_EQ(flagsOf(state.xpsr(xpsr)), flagsOf(cpuXpsr)) << what << " flags, halfwords" << listing;
}

TEST(ThumbEvaluator, AgreesWithTheCpuEngineOnRandomInstructions) {
    Engine engine;
    Generator g(20261222);
    for (int i = 0; i < 3000; ++i) {
        const auto code = g.dataProcessing();
        expectSameAsEngine(engine, {code, 1}, g, "data processing");
        if (HasFailure()) return;
    }
    for (int i = 0; i < 1000; ++i) {
        expectSameAsEngine(engine, {g.branch(), 1}, g, "branch");
        if (HasFailure()) return;
    }
}

TEST(ThumbEvaluator, AgreesWithTheCpuEngineInsideItBlocks) {
    Engine engine;
    Generator g(7);
    for (int i = 0; i < 1500; ++i) {
        // IT with one to four instructions of 16 bits (inside an IT block they set no flags)
        // or 32 bits; firstcond 0..13 and any mask.
        const unsigned length = 1 + g.pick(4);
        const unsigned mask = (g.pick(1u << (length - 1)) << (5 - length) | (1u << (4 - length))) & 0xF;
        Piece piece{{static_cast<std::uint16_t>(0xBF00 | g.pick(14) << 4 | mask)}, length + 1, true};
        for (unsigned k = 0; k < length; ++k) {
            auto instruction = g.dataProcessing();
            piece.code.insert(piece.code.end(), instruction.begin(), instruction.end());
        }
        expectSameAsEngine(engine, piece, g, "IT block");
        if (HasFailure()) return;
    }
}

TEST(ThumbEvaluator, RefusesWhatItMustNotEvaluate) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> code;
    };
    const Case cases[] = {
        {"a store", {0x6001}},                  // str r1, [r0]
        {"a byte store", {0x7001}},             // strb r1, [r0]
        {"push", {0xB510}},                     // push {r4, lr}
        {"pop", {0xBD10}},                      // pop {r4, pc}
        {"a stack pointer change", {0xB082}},   // sub sp, #8
        {"mov into the stack pointer", {0x4685}},  // mov sp, r0
        {"mov into the PC", {0x4687}},          // mov pc, r0
        {"a 32-bit store", {0xF8C0, 0x1004}},   // str.w r1, [r0, #4]
        {"stmia", {0xC006}},                    // stmia r0!, {r1, r2}
        {"svc", {0xDF00}},                      // svc #0
        {"wfi", {0xBF30}},                      // wfi
        {"blx register", {0x4780}},             // blx r0
        {"a load with write-back", {0xF850, 0x1B04}},  // ldr r1, [r0], #4
    };
    const NoLoads noLoads;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes(c.code.size() * 2);
        std::memcpy(bytes.data(), c.code.data(), bytes.size());
        const ThumbEvaluator evaluator(bytes, kCode);
        std::array<std::uint32_t, 16> r{};
        r[0] = 0x20000001;  // odd: a bx to it stays in Thumb state
        r[15] = kCode;
        EvalState state = EvalState::fromCpu(r, kThumb);
        EXPECT_NE(evaluator.step(state, noLoads).refused, nullptr) << c.what;
    }
}

// The exit of a loop that counts, found from a few candidate passes, against evaluating the
// exit's comparison pass after pass: every condition, both directions, counters near every
// value where a flag turns.
TEST(PollLoopExit, FirstExitAgreesWithTryingEveryPass) {
    const std::uint32_t bounds[] = {0, 1, 100, 800000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const std::uint32_t near[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    constexpr std::uint64_t kPasses = 400;
    for (const auto kind : {FlagOrigin::Kind::Subtract, FlagOrigin::Kind::Add}) {
        for (unsigned condition = 0; condition <= Step::kNonZero; ++condition) {
            if (condition >= 14 && condition < Step::kZero) continue;
            for (const std::uint32_t step : {1u, 0xFFFFFFFFu}) {
                for (const std::uint32_t b : bounds) {
                    for (const std::uint32_t offset : {0u, step}) {
                        PollLoop loop;
                        loop.counter = 2;
                        loop.step = step;
                        loop.exitStep = 0;
                        loop.exitCondition = condition;
                        loop.exitOrigin.kind = kind;
                        loop.exitOrigin.b = b;
                        loop.exitOffset = offset;
                        findExitCounters(loop);
                        for (const bool staysWhenTaken : {false, true}) {
                            loop.staysWhenTaken = staysWhenTaken;
                            std::vector<std::uint32_t> starts;
                            for (const std::uint32_t value : near)
                                for (const std::uint32_t around : {value + b, value - b, value})
                                    for (const std::uint32_t back : {0u, 150u, 399u}) starts.push_back(around - back * step);
                            for (const std::uint32_t counter : starts) {
                                std::uint64_t expected = kPasses;
                                for (std::uint64_t j = 0; j < kPasses; ++j)
                                    if (exitsAt(loop, counter + static_cast<std::uint32_t>(j) * step)) {
                                        expected = j;
                                        break;
                                    }
                                ASSERT_EQ(firstExit(loop, counter, kPasses), expected)
                                    << "condition " << condition << " b " << b << " counter " << counter << " step "
                                    << step;
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace beamdraw::emu::fast_forward
