// The files a flash programmer and a bug report use: Beamdraw.bin is exactly the bytes
// the image loads, from the slot's first byte, and the link's build ID lies outside them.
#include "emu/loader/elf_image.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kFirmware = BEAMDRAW_FIRMWARE_DIR;

// A file that can't be opened gives an empty vector rather than an exception, so it shows up in
// the callers' size and content checks.
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ImageFiles, TheBinIsExactlyTheLoadedBytesFromTheSlotStart) {
    const auto image = beamdraw::emu::ElfImage::load(kFirmware / "Beamdraw.elf");
    std::vector<std::uint8_t> loaded;
    for (const auto& segment : image.segments()) {
        // A segment without file bytes has nothing in the bin; left in, its offset alone could
        // still stretch the buffer with zeros.
        if (segment.bytes.empty()) continue;
        // The physical address is where the bytes lie in flash, so .data counts at its load place
        // there and not at the RAM address it runs from.
        const std::size_t offset = segment.physicalAddress - 0x08006000u;
        // Grows to the furthest end met so far and never shrinks, so the segments may come in any
        // order; a gap between two stays zero.
        if (loaded.size() < offset + segment.bytes.size()) loaded.resize(offset + segment.bytes.size());
        std::copy(segment.bytes.begin(), segment.bytes.end(), loaded.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    EXPECT_EQ(loaded.size(), 3292u) << "descriptor 16 + .text 2176 + .data's image 1100";
    EXPECT_EQ(readBytes(kFirmware / "Beamdraw.bin"), loaded);
}

TEST(ImageFiles, TheLinkRecordsABuildIdOutsideTheLoadedBytes) {
    const std::string id = beamdraw::emu::ElfImage::load(kFirmware / "Beamdraw.elf").buildId();
    ASSERT_EQ(id.size(), 40u) << "a SHA-1 build ID: " << id;

    // The note's bytes as objcopy finds them: 12 bytes of header, "GNU\0", then the ID.
    const auto note = std::filesystem::path(testing::TempDir()) / "beamdraw-build-id.note";
    // The last argument gives objcopy an output file of its own; with the input alone it would
    // rewrite Beamdraw.elf in place.
    const std::string command = std::string(ARM_OBJCOPY) + " --dump-section .note.gnu.build-id=" + note.string() +
                                " " + (kFirmware / "Beamdraw.elf").string() + " " + note.string() + ".elf";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    const std::vector<std::uint8_t> bytes = readBytes(note);
    ASSERT_EQ(bytes.size(), 36u);
    std::string expected;
    for (std::size_t i = 16; i < bytes.size(); ++i) {
        static constexpr char kDigits[] = "0123456789abcdef";
        // High half first: 0xA7 gives 'a', then '7', so the 20 ID bytes make 40 digits.
        expected += kDigits[bytes[i] >> 4];
        expected += kDigits[bytes[i] & 0xF];
    }
    EXPECT_EQ(id, expected);
    std::filesystem::remove(note);
    std::filesystem::remove(note.string() + ".elf");
}

}  // namespace
