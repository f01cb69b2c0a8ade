// The Thumb decoding the core relies on: instruction lengths for counting, and loads and
// stores for naming the instruction behind a memory fault.
#include "emu/machine/thumb_decoder.h"

#include <gtest/gtest.h>

namespace beamdraw::emu {
namespace {

struct LengthCase {
    const char* name;
    std::vector<std::uint8_t> code;  // little-endian halfwords
    unsigned instructions;
};

class ThumbLengths : public testing::TestWithParam<LengthCase> {};

TEST_P(ThumbLengths, CountInstructions) {
    EXPECT_EQ(countThumbInstructions(GetParam().code), GetParam().instructions);
}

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

struct OperationCase {
    const char* name;
    std::uint16_t first, second;
    std::uint32_t address;
    Kind kind;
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

TEST(ThumbDecoder, FindsTheInstructionsThatFitAnAccess) {
    // ldr r0, [pc, #8]; ldrh r1, [r0]; strh r1, [r0, r2]; ldr.w r1, [pc, #-12]; bx lr
    const std::vector<std::uint8_t> block{0x02, 0x48, 0x01, 0x88, 0x81, 0x52, 0x5F, 0xF8, 0x0C, 0x10, 0x70, 0x47};
    const std::uint32_t base = 0x08006000;
    using List = std::vector<std::uint32_t>;
    EXPECT_EQ(instructionsAccessing(block, base, false, 0x40013800, 2), (List{base + 2}));
    EXPECT_EQ(instructionsAccessing(block, base, true, 0x20000000, 2), (List{base + 4}));
    EXPECT_EQ(instructionsAccessing(block, base, false, 0x0800600C, 4), (List{base})) << "PC + 4, aligned, + 8";
    EXPECT_EQ(instructionsAccessing(block, base, false, 0x08005FFC, 4), (List{base + 6})) << "PC + 4, aligned, - 12";
    EXPECT_EQ(instructionsAccessing(block, base, false, 0x40013800, 4), List{}) << "no word load of that address";
}

}  // namespace
}  // namespace beamdraw::emu
