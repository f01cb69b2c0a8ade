// The Thumb decoding the core relies on: instruction lengths for counting, and loads and
// stores for naming the instruction behind a memory fault.
#include "emu/machine/thumb_decoder.h"

#include <gtest/gtest.h>

#include <optional>

namespace beamdraw::emu {
namespace {

// Runs the Thumb decoder over fixed encodings and compares the result with hand-written
// expectations: instruction counts, memory operations, branches and IT block lengths. Three of the
// decoders are driven by tables, in which a row holds the input and the expected fields and its
// name becomes the name of the test. The search for instructions that fit an access is checked on
// one small block, since it combines walking the code with decoding loads and stores. The decoders
// take all they need as arguments, so cases can be added or moved freely.
struct LengthCase {
    const char* name;
    std::vector<std::uint8_t> code;  // little-endian halfwords
    unsigned instructions;
};

class ThumbLengths : public testing::TestWithParam<LengthCase> {};

TEST_P(ThumbLengths, CountInstructions) {
    EXPECT_EQ(countThumbInstructions(GetParam().code), GetParam().instructions);
}

// The top five bits of the first halfword decide the length: 11101, 11110 and 11111 start a 32-bit
// instruction, while 11100 is still a 16-bit branch. "mixed" is 2 + 4 + 2 bytes, hence three
// instructions. In the last row the second halfword, 0xBF00, would be a nop if it were looked at
// by itself; a count of 1 shows that the walk steps over it.
INSTANTIATE_TEST_SUITE_P(
    ThumbDecoder, ThumbLengths,
    testing::Values(LengthCase{"nop", {0x00, 0xBF}, 1},
                    LengthCase{"branch_to_self_11100_is_16_bit", {0xFE, 0xE7}, 1},
                    LengthCase{"ldrd_11101_is_32_bit", {0xD0, 0xE9, 0x00, 0x23}, 1},
                    LengthCase{"bl_11110_is_32_bit", {0x00, 0xF0, 0x00, 0xF8}, 1},
                    LengthCase{"ldr_w_11111_is_32_bit", {0xD0, 0xF8, 0x00, 0x10}, 1},
                    LengthCase{"mixed", {0x00, 0xBF, 0x4F, 0xF0, 0x00, 0x00, 0x70, 0x47}, 3},
                    LengthCase{"second_half_of_32_bit_not_counted", {0x00, 0xF0, 0x00, 0xBF}, 1}),
    [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

using Kind = MemoryOperation::Kind;

// One instruction and the memory operation expected of it. Rows for 16-bit instructions leave the
// second halfword 0.
struct OperationCase {
    const char* name;
    std::uint16_t first, second;
    // Matters only to loads relative to the PC; the other rows pass 0.
    std::uint32_t address;
    Kind kind;
    // Bytes accessed, or 0 where the row expects no single size, as for push, ldmia, strd and
    // ldrex, and where no memory is touched.
    unsigned size;
    bool literal;
    std::uint32_t literalAddress;
};

class ThumbMemoryOperations : public testing::TestWithParam<OperationCase> {};

TEST_P(ThumbMemoryOperations, Decode) {
    const OperationCase& c = GetParam();
    const MemoryOperation op = decodeMemoryOperation(c.first, c.second, c.address);
    EXPECT_EQ(op.kind, c.kind);
    EXPECT_EQ(op.size, c.size);
    EXPECT_EQ(op.literal, c.literal);
    // The literal address is compared only for literal loads. It is the instruction's address plus
    // 4, rounded down to a word, plus or minus the offset: at 0x08006002 the PC reads 0x08006006,
    // rounds down to 0x08006004, and 8 more gives 0x0800600C.
    if (c.literal) {
        EXPECT_EQ(op.literalAddress, c.literalAddress);
    }
}

// Encodings as arm-none-eabi-as produces them.
INSTANTIATE_TEST_SUITE_P(
    ThumbDecoder, ThumbMemoryOperations,
    testing::Values(OperationCase{"ldr_literal", 0x4802, 0, 0x08006002, Kind::Load, 4, true, 0x0800600C},
                    OperationCase{"str_immediate", 0x6041, 0, 0, Kind::Store, 4, false, 0},
                    OperationCase{"strh_register", 0x5281, 0, 0, Kind::Store, 2, false, 0},
                    OperationCase{"ldrsb_register", 0x5681, 0, 0, Kind::Load, 1, false, 0},
                    OperationCase{"ldrb_immediate", 0x78C1, 0, 0, Kind::Load, 1, false, 0},
                    OperationCase{"ldr_sp_relative", 0x9902, 0, 0, Kind::Load, 4, false, 0},
                    OperationCase{"push", 0xB510, 0, 0, Kind::Store, 0, false, 0},
                    OperationCase{"pop", 0xBD10, 0, 0, Kind::Load, 0, false, 0},
                    OperationCase{"ldmia", 0xC806, 0, 0, Kind::Load, 0, false, 0},
                    OperationCase{"adds_touches_no_memory", 0x3001, 0, 0, Kind::None, 0, false, 0},
                    OperationCase{"ldr_w_literal_minus", 0xF85F, 0x100C, 0x14, Kind::Load, 4, true, 0x0C},
                    OperationCase{"ldrh_w_immediate", 0xF8B0, 0x1100, 0, Kind::Load, 2, false, 0},
                    OperationCase{"str_w_negative_offset", 0xF840, 0x1C04, 0, Kind::Store, 4, false, 0},
                    OperationCase{"strd", 0xE9C2, 0x0100, 0, Kind::Store, 0, false, 0},
                    OperationCase{"ldrex", 0xE851, 0x0F00, 0, Kind::Load, 0, false, 0},
                    OperationCase{"stmdb", 0xE92D, 0x0070, 0, Kind::Store, 0, false, 0},
                    OperationCase{"bl_touches_no_memory", 0xF7FF, 0xFFFE, 0, Kind::None, 0, false, 0}),
    [](const testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

// The instructions start at offsets 0, 2, 4, 6 and 10, the ldr.w taking four bytes. The search is
// given no register values, so a load or store through a register can be matched by direction and
// size only, whereas a literal load must also match the address.
TEST(ThumbDecoder, FindsTheInstructionsThatFitAnAccess) {
    // ldr r0, [pc, #8]; ldrh r1, [r0]; strh r1, [r0, r2]; ldr.w r1, [pc, #-12]; bx lr
    const std::vector<std::uint8_t> block{0x02, 0x48, 0x01, 0x88, 0x81, 0x52, 0x5F, 0xF8, 0x0C, 0x10, 0x70, 0x47};
    const std::uint32_t base = 0x08006000;
    using List = std::vector<std::uint32_t>;
    // The ldrh is the only two-byte load; the strh has the same size but the wrong direction.
    EXPECT_EQ(instructionsAccessing(block, base, false, 0x40013800, 2), (List{base + 2}));
    EXPECT_EQ(instructionsAccessing(block, base, true, 0x20000000, 2), (List{base + 4}));
    EXPECT_EQ(instructionsAccessing(block, base, false, 0x0800600C, 4), (List{base})) << "PC + 4, aligned, + 8";
    EXPECT_EQ(instructionsAccessing(block, base, false, 0x08005FFC, 4), (List{base + 6})) << "PC + 4, aligned, - 12";
    // Both word loads are literal loads whose addresses are known and differ from this one, and
    // the ldrh has the wrong size, so nothing is left.
    EXPECT_EQ(instructionsAccessing(block, base, false, 0x40013800, 4), List{}) << "no word load of that address";
}

using Branch = BranchInstruction::Kind;

// One instruction and the branch expected of it. Call is for branches that leave a return address,
// Table for tbb and tbh, and None for encodings that only resemble a branch.
struct BranchCase {
    const char* name;
    std::uint16_t first, second;
    std::uint32_t address;
    Branch kind;
    // True only for a condition in the instruction itself, which includes the zero tests of cbz
    // and cbnz.
    bool conditional;
    // Empty when the destination comes from a register or from memory, even for a literal load
    // into the PC, and when the instruction is no branch.
    std::optional<std::uint32_t> target;
};

class ThumbBranches : public testing::TestWithParam<BranchCase> {};

TEST_P(ThumbBranches, Decode) {
    const BranchCase& c = GetParam();
    // Direct targets count from the instruction's address plus 4, without the rounding that
    // literal loads use: the cbz at 0x106 has offset 0x5C, and 0x10A + 0x5C = 0x166. Backward
    // offsets are sign-extended: 0xF8 in the bne at 0x50C is -8 halfwords, so 0x510 - 0x10 =
    // 0x500.
    const BranchInstruction branch = decodeBranch(c.first, c.second, c.address);
    EXPECT_EQ(branch.kind, c.kind);
    EXPECT_EQ(branch.conditional, c.conditional);
    EXPECT_EQ(branch.target, c.target);
}

// Encodings and targets as arm-none-eabi-as and objdump give them.
INSTANTIATE_TEST_SUITE_P(
    ThumbDecoder, ThumbBranches,
    testing::Values(BranchCase{"beq_n_forward", 0xD033, 0, 0x100, Branch::Jump, true, 0x16A},
                    BranchCase{"bne_n_backward", 0xD1F8, 0, 0x50C, Branch::Jump, true, 0x500},
                    BranchCase{"b_n", 0xE1FC, 0, 0x104, Branch::Jump, false, 0x500},
                    BranchCase{"cbz", 0xB373, 0, 0x106, Branch::Jump, true, 0x166},
                    BranchCase{"cbnz", 0xBB68, 0, 0x108, Branch::Jump, true, 0x166},
                    BranchCase{"bx_lr", 0x4770, 0, 0x10A, Branch::Jump, false, std::nullopt},
                    BranchCase{"blx_register", 0x4798, 0, 0x10C, Branch::Call, false, std::nullopt},
                    BranchCase{"pop_with_pc", 0xBD10, 0, 0x10E, Branch::Jump, false, std::nullopt},
                    BranchCase{"pop_without_pc", 0xBC10, 0, 0x110, Branch::None, false, std::nullopt},
                    BranchCase{"mov_pc", 0x4697, 0, 0x112, Branch::Jump, false, std::nullopt},
                    BranchCase{"add_pc", 0x448F, 0, 0x114, Branch::Jump, false, std::nullopt},
                    BranchCase{"mov_r8_is_no_branch", 0x4690, 0, 0x116, Branch::None, false, std::nullopt},
                    BranchCase{"udf_is_no_branch", 0xDE00, 0, 0x100, Branch::None, false, std::nullopt},
                    BranchCase{"svc_is_no_branch", 0xDF01, 0, 0x100, Branch::None, false, std::nullopt},
                    BranchCase{"bhi_w_forward", 0xF21F, 0x8772, 0x118, Branch::Jump, true, 0x20000},
                    BranchCase{"bne_w_backward", 0xF47F, 0xADFC, 0x504, Branch::Jump, true, 0x100},
                    BranchCase{"b_w_forward", 0xF01F, 0xBF6E, 0x120, Branch::Jump, false, 0x20000},
                    BranchCase{"b_w_backward", 0xF7FF, 0xBDFE, 0x500, Branch::Jump, false, 0x100},
                    BranchCase{"bl_forward", 0xF01F, 0xFF6C, 0x124, Branch::Call, false, 0x20000},
                    BranchCase{"bl_backward", 0xF7FF, 0xFDFA, 0x508, Branch::Call, false, 0x100},
                    BranchCase{"mrs_is_no_branch", 0xF3EF, 0x8010, 0x100, Branch::None, false, std::nullopt},
                    BranchCase{"tbb", 0xE8DF, 0xF003, 0x128, Branch::Table, false, std::nullopt},
                    BranchCase{"tbh", 0xE8D0, 0xF011, 0x12C, Branch::Table, false, std::nullopt},
                    BranchCase{"pop_w_with_pc", 0xE8BD, 0x8030, 0x130, Branch::Jump, false, std::nullopt},
                    BranchCase{"ldmdb_with_pc", 0xE910, 0x8002, 0x134, Branch::Jump, false, std::nullopt},
                    BranchCase{"pop_w_without_pc", 0xE8BD, 0x0030, 0x138, Branch::None, false, std::nullopt},
                    BranchCase{"ldr_pc_post_indexed", 0xF85D, 0xFB04, 0x13C, Branch::Jump, false, std::nullopt},
                    BranchCase{"ldr_pc_immediate", 0xF8D0, 0xF008, 0x140, Branch::Jump, false, std::nullopt},
                    BranchCase{"ldr_pc_literal", 0xF8DF, 0xF004, 0x144, Branch::Jump, false, std::nullopt},
                    BranchCase{"ldr_r0_is_no_branch", 0xF8D1, 0x0008, 0x148, Branch::None, false, std::nullopt}),
    [](const testing::TestParamInfo<BranchCase>& info) { return info.param.name; });

// The lowest set bit of the four-bit mask ends the block, so the length is 4 minus that bit's
// position: mask 0xC in 0xBF0C has bit 2 lowest, giving 2, and mask 1 in 0xBF41 gives 4.
TEST(ThumbDecoder, TellsTheLengthOfAnItBlock) {
    EXPECT_EQ(itBlockLength(0xBF18), 1u) << "it ne";
    EXPECT_EQ(itBlockLength(0xBF0C), 2u) << "ite eq";
    EXPECT_EQ(itBlockLength(0xBF46), 3u) << "itte mi";
    EXPECT_EQ(itBlockLength(0xBF41), 4u) << "itttt mi";
    // Mask 8 alone would give a length of 1; the condition field, 14, makes it 0.
    EXPECT_EQ(itBlockLength(0xBFE8), 0u) << "it al: always runs";
    // A zero mask marks a hint such as nop or wfi, which shares the 0xBF prefix with IT.
    EXPECT_EQ(itBlockLength(0xBF00), 0u) << "nop";
    EXPECT_EQ(itBlockLength(0xBF30), 0u) << "wfi";
    EXPECT_EQ(itBlockLength(0x4770), 0u) << "bx lr";
}

}  // namespace
}  // namespace beamdraw::emu
