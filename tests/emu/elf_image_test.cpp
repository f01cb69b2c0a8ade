// The image loader: what it reads from a good image, and that every bad file is refused with
// the right kind of error and a message that names the problem.
#include "fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace beamdraw::emu::test {
namespace {

using Kind = ImageError::Kind;

// The stream is a temporary, so it is flushed and closed at the end of its statement. The file is
// complete before its path is returned and the loader opens it. An existing file of the same name
// is overwritten.
std::filesystem::path writeTemp(const std::string& name, const std::vector<char>& bytes) {
    const auto path = std::filesystem::path(testing::TempDir()) / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Only ever shortens: a length beyond the file's size gives the whole file, without padding. A
// file that cannot be opened gives an empty vector.
std::vector<char> prefixOf(const std::filesystem::path& path, std::size_t length) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    bytes.resize(std::min(bytes.size(), length));
    return bytes;
}

std::vector<char> fileBytes(const std::filesystem::path& path) { return prefixOf(path, SIZE_MAX); }

// The fixture with one field of its second program header (the .data segment) changed.
std::filesystem::path withDataSegment(const std::string& name, std::size_t fieldOffset, std::uint32_t value) {
    // Everything but the one field stays valid, so a refusal can only come from the changed
    // address. With a header table at offset 52, for example, the second entry starts at 84 and
    // its physical address is patched at 96. The value is copied in the host's byte order, which
    // has to be little-endian to match the image.
    auto bytes = fileBytes(fixturePath("core_fixture.elf"));
    std::uint32_t table = 0;
    std::memcpy(&table, bytes.data() + 28, 4);  // e_phoff
    std::memcpy(bytes.data() + table + 32 + fieldOffset, &value, 4);  // Elf32_Phdr is 32 bytes
    return writeTemp(name, bytes);
}
// Byte offsets of p_vaddr and p_paddr within an Elf32_Phdr: where the segment lies at run time,
// and where it is loaded.
constexpr std::size_t kVirtualAddress = 8, kPhysicalAddress = 12;

// An ELF header alone: 64-bit, little-endian, for machine 40 (which is ARM's number too).
std::vector<char> elf64Header() {
    // The zeros leave the header without program or section tables. They also supply the high
    // bytes of the little-endian fields set below, so a single byte is enough for each.
    std::vector<char> bytes(64, 0);
    // After the magic come the class (2, 64-bit), the byte order (1, little-endian) and the
    // version (1). Only the class is wrong for this loader, as the machine number set below is
    // ARM's.
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(bytes.data(), ident, sizeof ident);
    bytes[16] = 2;   // ET_EXEC
    bytes[18] = 40;  // EM_ARM
    bytes[20] = 1;   // EV_CURRENT
    bytes[52] = 64;  // e_ehsize
    return bytes;
}

struct BadImage {
    const char* name;
    // A function rather than a path, so that temporary files are created when the case runs and
    // not while the parameter list is being built.
    std::function<std::filesystem::path()> path;
    Kind kind;
    // A fragment of the expected message. The full text also holds the path, which differs between
    // machines and is checked separately.
    const char* messagePart;
};

class RefusedImage : public testing::TestWithParam<BadImage> {};

TEST_P(RefusedImage, IsRefusedWithItsKindAndAClearMessage) {
    const BadImage& bad = GetParam();
    const auto path = bad.path();
    try {
        // Reaching the next line means that a bad image was accepted. An exception of a type other
        // than ImageError is not caught here and fails the test too.
        ElfImage::load(path);
        FAIL() << "loaded " << path;
    } catch (const ImageError& e) {
        EXPECT_EQ(e.kind(), bad.kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(bad.messagePart), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << "names the file: " << e.what();
    }
}

// The 60-byte file holds the full 52-byte ELF header but only 8 bytes after it, so it is
// recognised as ELF and then found damaged. In the overlap messages the end address is inclusive:
// the four .data bytes placed at 0x08006140 end at 0x08006143. The run-time overlap covers eight
// bytes, 0x08006100 to 0x08006107, because a segment can occupy more memory than the bytes it
// loads.
INSTANTIATE_TEST_SUITE_P(
    Loader, RefusedImage,
    testing::Values(
        BadImage{"missing", [] { return fixturePath("no_such_image.elf"); }, Kind::Unreadable, "cannot read"},
        BadImage{"directory", [] { return fixturePath(""); }, Kind::Unreadable, "directory"},
        BadImage{"text", [] { return std::filesystem::path(BEAMDRAW_EMU_FIXTURE_SOURCE) / "core_fixture.ld"; },
                 Kind::NotElf, "not an ELF file"},
        BadImage{"empty", [] { return writeTemp("empty.elf", {}); }, Kind::NotElf, "not an ELF file"},
        BadImage{"truncated",
                 [] { return writeTemp("truncated.elf", prefixOf(fixturePath("core_fixture.elf"), 60)); },
                 Kind::NotElf, "damaged"},
        BadImage{"host_program", [] { return std::filesystem::path("/bin/true"); }, Kind::NotArm,
                 "not for 32-bit little-endian ARM"},
        BadImage{"object_file", [] { return fixturePath("core_fixture.o"); }, Kind::NotArm,
                 "not a linked executable"},
        BadImage{"outside_slot", [] { return fixturePath("outside_slot.elf"); }, Kind::OutsideSlot,
                 "outside the application slot"},
        BadImage{"past_slot_end", [] { return fixturePath("past_slot_end.elf"); }, Kind::OutsideSlot,
                 "outside the application slot"},
        BadImage{"no_descriptor", [] { return fixturePath("no_descriptor.elf"); }, Kind::OutsideSlot,
                 "descriptor"},
        BadImage{"device", [] { return std::filesystem::path("/dev/zero"); }, Kind::Unreadable,
                 "a character device"},
        BadImage{"fifo",
                 [] {
                     const auto path = std::filesystem::path(testing::TempDir()) / "image.fifo";
                     // mkfifo fails if the path exists, so one left by an earlier run has to go
                     // first.
                     std::filesystem::remove(path);
                     ::mkfifo(path.c_str(), 0600);
                     // Nothing ever writes to this FIFO, and opening it for reading in the
                     // ordinary blocking way would wait for a writer. The loader has to look at
                     // the file type first, or the test hangs.
                     return path;
                 },
                 Kind::Unreadable, "a FIFO"},
        BadImage{"huge",
                 [] {
                     const auto path = writeTemp("huge.elf", fileBytes(fixturePath("core_fixture.elf")));
                     // Grows a good image to 64 MiB (67,108,864 bytes) with zeros. Its headers
                     // remain valid, which leaves the size as the only reason to refuse it.
                     std::filesystem::resize_file(path, 64u << 20);
                     return path;
                 },
                 Kind::Unreadable, "more than"},
        BadImage{"elf64", [] { return writeTemp("elf64.elf", elf64Header()); }, Kind::NotArm,
                 "is an ELF file 64-bit, not for 32-bit little-endian ARM"},
        BadImage{"segments_share_flash",
                 [] { return withDataSegment("share_flash.elf", kPhysicalAddress, 0x08006140); },
                 Kind::OutsideSlot, "segments 0 and 1 overlap in flash at 0x08006140..0x08006143"},
        BadImage{"segments_share_ram",
                 [] { return withDataSegment("share_ram.elf", kVirtualAddress, 0x08006100); },
                 Kind::OutsideSlot, "segments 0 and 1 overlap at run time at 0x08006100..0x08006107"}),
    [](const testing::TestParamInfo<BadImage>& info) { return info.param.name; });

TEST(Loader, ReadsSegmentsByLoadAddressAndTheSymbolTable) {
    const ElfImage image = coreImage();

    // .data is loaded in the slot (behind the code) although it runs in RAM.
    const Segment* data = nullptr;
    bool descriptorLoaded = false;
    for (const auto& segment : image.segments()) {
        // Checks the segment's whole loaded range, not just where it starts.
        EXPECT_TRUE(memory_map::kSlot.contains(segment.physicalAddress, segment.bytes.size()));
        descriptorLoaded |= segment.physicalAddress == memory_map::kDescriptor;
        // The .data segment is recognised by its run-time address, the base of RAM, since its load
        // address lies in the slot like that of the others.
        if (segment.virtualAddress == memory_map::kRam.base) data = &segment;
    }
    EXPECT_TRUE(descriptorLoaded);
    // Has to end the test when no segment runs at the base of RAM, because the pointer is
    // dereferenced next.
    ASSERT_NE(data, nullptr);
    // The startup code's source address for .data and the segment's load address must agree, or
    // the initial values would be copied from the wrong place.
    EXPECT_EQ(data->physicalAddress, image.symbol("_sidata")->value);
    EXPECT_EQ(data->bytes, (std::vector<std::uint8_t>{7, 0, 0, 0}));

    EXPECT_EQ(image.symbol("ApplicationItem")->value, memory_map::kDescriptor);
    EXPECT_EQ(image.symbol("data_word")->size, 4u);
    const Symbol callService = *image.symbol("call_service");
    EXPECT_TRUE(callService.function);
    EXPECT_EQ(callService.value & 1, 1u) << "Thumb functions keep bit 0";
    // The offset counts from the instruction address with bit 0 cleared. Counting from the
    // symbol's raw value would give +0x5 here.
    EXPECT_EQ(image.describeAddress((callService.value & ~1u) + 6), "call_service+0x6");
    EXPECT_FALSE(image.symbol("no_such_symbol"));
}

// A fault report names the code address by its function only: the real image's errno is a
// thread-local template at offset 0 and gCommand an object in RAM; neither holds code.
TEST(Loader, NamesCodeAddressesAfterFunctionsOnly) {
    const ElfImage image = ElfImage::load(std::string(BEAMDRAW_FIRMWARE_DIR) + "/Beamdraw.elf");
    // If the image had no errno symbol at offset 0, the empty name expected for address 0 would
    // prove nothing, so its presence is required first.
    ASSERT_TRUE(image.symbol("errno"));
    EXPECT_EQ(image.describeAddress(0), "");
    // Four bytes past the symbol's start, so that the lookup for an address inside an object is
    // tested and not only an exact match.
    EXPECT_EQ(image.describeAddress(image.symbol("gCommand")->value + 4), "");
    const Symbol handler = *image.symbol("Application_Handler");
    // The counterpart to the empty answers above: in the same image, an address inside a function
    // still gets its name and offset.
    EXPECT_EQ(image.describeAddress((handler.value & ~1u) + 2), "Application_Handler+0x2");
}

// The build ID names one exact image: the loader gives the bytes the link was told to
// record, and nothing for an image linked without one.
TEST(Loader, ReadsTheBuildIdTheLinkRecorded) {
    // The ID is given as lowercase hex, two digits per byte in recorded order: 32 digits for 16
    // bytes.
    EXPECT_EQ(ElfImage::load(fixturePath("with_build_id.elf")).buildId(), "0123456789abcdeffedcba9876543210");
    EXPECT_EQ(coreImage().buildId(), "") << "core_fixture.elf is linked without --build-id";
    // Malformed or foreign notes do not make the load fail; the image simply reports an empty ID.
    EXPECT_EQ(ElfImage::load(fixturePath("damaged_note.elf")).buildId(), "")
        << "a note of another owner, and one claiming bytes beyond its section, are no build ID";
}

}  // namespace
}  // namespace beamdraw::emu::test
