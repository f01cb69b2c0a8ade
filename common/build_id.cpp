/*
 * Digs the build ID out of an ELF image and renders it as text. The path overload opens the file
 * and gives a libelf handle to the Elf* overload, which walks the sections and passes the raw
 * bytes of those that may hold notes to findBuildId. The first ID found ends the walk. A file that
 * cannot be opened or read as ELF gives an empty string, the same answer as an image without an
 * ID, and describeBuildId words both alike.
 */
#include "common/build_id.h"

#include <gelf.h>
#include <libelf.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace beamdraw {
namespace {

constexpr char kOwner[] = "GNU";  // with its NUL, as a note's name holds it

bool mayHoldBuildId(Elf* elf, const GElf_Shdr& header, std::size_t names) {
    if (header.sh_type == SHT_NOTE) return true;
    // elf_strptr returns null for a name offset it cannot resolve, hence the test before strcmp.
    const char* name = header.sh_type == SHT_PROGBITS ? elf_strptr(elf, names, header.sh_name) : nullptr;
    return name && std::strcmp(name, ".note.gnu.build-id") == 0;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// Notes as the file holds them (its own byte order): name size, descriptor size, type,
// then name and descriptor, each padded to the section's alignment. Every size is checked
// against what is left, so a damaged note ends the search instead of reading past it.
std::string findBuildId(std::span<const std::uint8_t> notes, bool bigEndian, std::size_t align) {
    // Builds the number byte by byte, so neither the host's byte order nor the alignment of the
    // data matters: 00 00 00 14 in a big-endian file is 20.
    const auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value |= std::uint32_t{notes[at + i]} << (bigEndian ? 8 * (3 - i) : 8 * i);
        return value;
    };
    // Rounds up to a multiple of align: 20 stays 20 with 4 and becomes 24 with 8. The sizes are
    // 32-bit values held in 64 bits, so the sum cannot wrap.
    const auto padded = [&](std::uint64_t size) { return (size + align - 1) / align * align; };
    std::size_t at = 0;
    // 12 bytes are the three header words. The checks below keep `at` within the notes, so this
    // unsigned subtraction cannot wrap.
    while (notes.size() - at >= 12) {
        const std::uint64_t nameSize = word(at), descSize = word(at + 4), type = word(at + 8);
        const std::size_t name = at + 12;
        const std::uint64_t left = notes.size() - name;
        // The name is tested first so that the subtraction after it cannot go below zero. The
        // descriptor counts unpadded here: a last note whose trailing padding is cut off can still
        // match.
        if (padded(nameSize) > left || descSize > left - padded(nameSize)) break;
        const std::size_t desc = name + padded(nameSize);
        if (type == NT_GNU_BUILD_ID && nameSize == sizeof kOwner && descSize > 0 &&
            std::memcmp(notes.data() + name, kOwner, sizeof kOwner) == 0)
            return hex(notes.subspan(desc, descSize));
        if (padded(descSize) > notes.size() - desc) break;
        at = desc + padded(descSize);
    }
    return {};
}

}  // namespace

std::string buildIdOf(Elf* elf) {
    std::size_t names = 0;
    GElf_Ehdr file;
    if (!elf || !gelf_getehdr(elf, &file) || elf_getshdrstrndx(elf, &names) != 0) return {};
    const bool bigEndian = file.e_ident[EI_DATA] == ELFDATA2MSB;
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header) || !mayHoldBuildId(elf, header, names)) continue;
        Elf_Data* data = elf_rawdata(section, nullptr);  // the file's bytes, in the file's byte order
        if (!data || !data->d_buf) continue;
        const std::span bytes(static_cast<const std::uint8_t*>(data->d_buf), data->d_size);
        // Notes are padded to 4 bytes unless the section asks for 8; an alignment of 0 or 1 also
        // ends up as 4, which keeps the division in padded valid.
        const std::string id = findBuildId(bytes, bigEndian, header.sh_addralign == 8 ? 8 : 4);
        if (!id.empty()) return id;
    }
    return {};
}

std::string describeBuildId(const std::string& id) {
    return id.empty() ? "no build ID (the image was linked without -Wl,--build-id)" : "build ID " + id;
}

std::string buildIdOf(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string id;
    // libelf wants its version agreed before elf_begin, which fails otherwise.
    elf_version(EV_CURRENT);
    if (Elf* elf = elf_begin(fd, ELF_C_READ, nullptr)) {
        if (elf_kind(elf) == ELF_K_ELF) id = buildIdOf(elf);
        elf_end(elf);
    }
    close(fd);
    return id;
}

}  // namespace beamdraw
