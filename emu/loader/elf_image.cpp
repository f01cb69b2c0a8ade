/*
 * Turns a linked ELF file into the segments, symbols and build id the emulator works with, or
 * throws an ImageError that says what is wrong and what to do about it. load() reads the file and
 * parse() checks it from the outside in: file kind, target, header tables, each loadable segment,
 * overlaps between them, and last the descriptor at the start of the slot. The order matters,
 * since later steps narrow values to 32 bits and index into the file on the strength of earlier
 * checks. Segment bytes and symbol names are copied out, so they do not depend on the file buffer
 * or the libelf handle once parse() returns.
 */
#include "emu/loader/elf_image.h"

#include "common/build_id.h"
#include "common/input_file.h"
#include "emu/machine/hex.h"
#include "emu/memory/memory_map.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <memory>

namespace beamdraw::emu {
namespace {

using Kind = ImageError::Kind;
namespace map = memory_map;

// Ends the libelf handle on each way out of parse(), the throws included. elf_memory() works on
// the caller's buffer without copying it, so the buffer must outlive the handle.
struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

// The slot holds 16 KiB; even with full debug information an image stays far below this.
constexpr std::size_t kMaxImageBytes = 8u << 20;

std::vector<char> readFile(const std::filesystem::path& path) {
    try {
        return readRegularFile(path, kMaxImageBytes);
    } catch (const InputFileError& e) {
        // The reason changes just the hint: a file that cannot be opened may not have been built
        // yet, while any other failure suggests that the path names the wrong thing.
        const bool missing = e.reason() == InputFileError::Reason::CannotOpen;
        throw ImageError(Kind::Unreadable, "cannot read firmware image '" + path.string() + "': " + e.what() +
                                               (missing ? "; build the firmware first or give the right path"
                                                        : "; give the path of the linked image file (Beamdraw.elf)"));
    }
}

// The argument -1 asks libelf for its most recent error. The fallback is there because a
// std::string must not be built from a null pointer.
std::string elfError() {
    const char* message = elf_errmsg(-1);
    return message ? message : "unknown libelf error";
}

// Gathers class, byte order and machine mismatches into one message, so that a wrong toolchain
// shows at once. An x86-64 host build, for example, gives "64-bit, for machine 62 (ARM is 40)";
// its byte order matches and adds nothing.
void checkHeader(const GElf_Ehdr& header, const std::string& name) {
    std::string problems;
    const auto add = [&problems](const std::string& problem) {
        problems += (problems.empty() ? "" : ", ") + problem;
    };
    if (header.e_ident[EI_CLASS] != ELFCLASS32)
        add(header.e_ident[EI_CLASS] == ELFCLASS64 ? "64-bit" : "of ELF class " + std::to_string(header.e_ident[EI_CLASS]));
    if (header.e_ident[EI_DATA] != ELFDATA2LSB) add(header.e_ident[EI_DATA] == ELFDATA2MSB ? "big-endian" : "of unknown byte order");
    if (header.e_machine != EM_ARM) add("for machine " + std::to_string(header.e_machine) + " (ARM is 40)");
    if (!problems.empty())
        throw ImageError(Kind::NotArm, "'" + name + "' is an ELF file " + problems +
                                           ", not for 32-bit little-endian ARM; build the image with "
                                           "arm-none-eabi-gcc for the Cortex-M3");
    // Tested after the target, so that an ARM object file is told to link rather than to change
    // compiler. Shared objects (type 3) are refused here too.
    if (header.e_type != ET_EXEC)
        throw ImageError(Kind::NotArm, "'" + name + "' is an ARM ELF file of type " +
                                           std::to_string(header.e_type) +
                                           ", not a linked executable (type 2; a .o file is type 1); link it "
                                           "into an image first");
}

Segment readSegment(const GElf_Phdr& header, const std::vector<char>& file, std::size_t index,
                    const std::string& name) {
    // The second test subtracts instead of adding, so no sum can wrap, and the first test keeps
    // the difference from going below zero. In a file of 1000 bytes, a segment at offset 900 with
    // 200 bytes fails because 200 is more than the 100 left.
    if (header.p_offset > file.size() || header.p_filesz > file.size() - header.p_offset)
        throw ImageError(Kind::NotElf, "'" + name + "' is a damaged ELF file: segment " + std::to_string(index) +
                                           " claims bytes beyond the end of the file; rebuild the image");
    // The load address counts here, not the run-time one: initialised data lies in flash but runs
    // in RAM. A segment without file bytes takes no flash and passes, which also keeps the "- 1"
    // in the message from wrapping. For example, 0x100 bytes at 0x08009F80 would reach 0x0800A07F
    // and are refused.
    if (header.p_filesz > 0 && !map::kSlot.contains(header.p_paddr, header.p_filesz))
        throw ImageError(Kind::OutsideSlot,
                         "'" + name + "': segment " + std::to_string(index) + " loads " +
                             std::to_string(header.p_filesz) + " bytes at " + hex32(header.p_paddr) + ".." +
                             hex32(header.p_paddr + header.p_filesz - 1) +
                             ", outside the application slot 0x08006000..0x08009FFF; link the image for the "
                             "slot (check the link description's memory regions)");
    Segment segment;
    // These casts lose nothing, because checkHeader() has already insisted on a 32-bit ELF file,
    // whose fields libelf merely widened.
    segment.physicalAddress = static_cast<std::uint32_t>(header.p_paddr);
    segment.virtualAddress = static_cast<std::uint32_t>(header.p_vaddr);
    segment.memorySize = static_cast<std::uint32_t>(header.p_memsz);
    segment.flags = header.p_flags;
    segment.index = index;
    const auto first = file.begin() + static_cast<std::ptrdiff_t>(header.p_offset);
    // Holds the file's bytes alone. memorySize may be larger; in ELF the remainder is memory that
    // starts as zeros.
    segment.bytes.assign(first, first + static_cast<std::ptrdiff_t>(header.p_filesz));
    return segment;
}

// Two loadable segments that share flash bytes (or run-time addresses) would overwrite each
// other when loaded: the image's layout is broken, whatever the run would do later.
void checkOverlaps(const std::vector<Segment>& segments, const std::string& name) {
    // Start and size are 64 bits wide so that their sum does not wrap for a segment that ends at
    // the top of the 32-bit address space.
    struct Extent {
        std::uint64_t start, size;
        std::size_t segment;
    };
    const auto check = [&](std::vector<Extent> extents, const char* where) {
        // Once sorted by start, comparing neighbours is enough: as long as no pair has overlapped,
        // the previous extent ends furthest of those seen. Extents that merely touch are allowed.
        std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
        for (std::size_t i = 1; i < extents.size(); ++i) {
            const Extent& before = extents[i - 1];
            const Extent& after = extents[i];
            if (after.start >= before.start + before.size) continue;
            // The shared part ends where the shorter reach ends. With 0x200 bytes at 0x08006000
            // and 0x40 bytes at 0x08006100, the message names 0x08006100..0x0800613F.
            const std::uint64_t end = std::min(before.start + before.size, after.start + after.size);
            throw ImageError(Kind::OutsideSlot,
                             "'" + name + "': loadable segments " + std::to_string(before.segment) + " and " +
                                 std::to_string(after.segment) + " overlap " + where + " at " +
                                 hex32(static_cast<std::uint32_t>(after.start)) + ".." +
                                 hex32(static_cast<std::uint32_t>(end - 1)) +
                                 "; each byte must belong to one segment: check the link description");
        }
    };
    // Flash use is measured by file bytes at the load address, run-time use by memory size at the
    // virtual address. Zero-initialised data therefore counts in the second list but not in the
    // first.
    std::vector<Extent> flash, running;
    for (const Segment& segment : segments) {
        if (!segment.bytes.empty()) flash.push_back({segment.physicalAddress, segment.bytes.size(), segment.index});
        if (segment.memorySize > 0) running.push_back({segment.virtualAddress, segment.memorySize, segment.index});
    }
    check(flash, "in flash");
    check(running, "at run time");
}

void readSymbols(Elf* elf, std::map<std::string, Symbol, std::less<>>& symbols) {
    std::map<std::string, bool, std::less<>> isGlobal;
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        // A stripped image has no such table and leaves symbols empty, which is not an error. The
        // entry size is the divisor below, so zero must be turned away here.
        if (!gelf_getshdr(section, &header) || header.sh_type != SHT_SYMTAB || header.sh_entsize == 0) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        if (!data) continue;
        const std::size_t count = header.sh_size / header.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym entry;
            // Undefined entries have no address in this image; the table's reserved first entry is
            // dropped by the same test.
            if (!gelf_getsym(data, static_cast<int>(i), &entry) || entry.st_shndx == SHN_UNDEF) continue;
            const int type = GELF_ST_TYPE(entry.st_info);
            if (type == STT_SECTION || type == STT_FILE) continue;
            const char* name = elf_strptr(elf, header.sh_link, entry.st_name);
            // Skip unnamed entries and the ARM mapping symbols ($t, $d, $a).
            if (!name || name[0] == '\0' || name[0] == '$') continue;
            const bool global = GELF_ST_BIND(entry.st_info) != STB_LOCAL;
            auto known = isGlobal.find(name);
            // A global symbol replaces a local one of the same name; otherwise the first one found
            // stays. With two static functions called init followed by a global init, the first
            // static is stored, the second skipped, and the global takes its place.
            if (known != isGlobal.end() && (known->second || !global)) continue;
            isGlobal[name] = global;
            // The value is kept as the file has it, so a Thumb function's address still has bit 0
            // set. describeAddress() clears it before comparing.
            symbols[name] = Symbol{static_cast<std::uint32_t>(entry.st_value),
                                   static_cast<std::uint32_t>(entry.st_size), type == STT_FUNC};
        }
    }
}

void checkDescriptor(const std::vector<Segment>& segments, const std::map<std::string, Symbol, std::less<>>& symbols,
                     const std::string& name) {
    bool covered = false;
    // One segment has to cover the whole descriptor; two that hold half of it each do not count.
    for (const auto& segment : segments)
        covered |= map::Range{segment.physicalAddress, static_cast<std::uint32_t>(segment.bytes.size())}.contains(
            map::kDescriptor, map::kDescriptorSize);
    if (!covered)
        throw ImageError(Kind::OutsideSlot, "'" + name +
                                                "' has no loadable bytes at 0x08006000..0x0800600F: the "
                                                "descriptor ApplicationItem must fill the slot's first 16 "
                                                "bytes; place its section first in flash");
    // The symbol is a second check and may be absent, as in a stripped image, which then passes on
    // its bytes alone.
    auto item = symbols.find("ApplicationItem");
    if (item != symbols.end() && item->second.value != map::kDescriptor)
        throw ImageError(Kind::OutsideSlot, "'" + name + "': ApplicationItem is at " +
                                                hex32(item->second.value) +
                                                ", not at the slot's first byte 0x08006000; place its section "
                                                "first in flash");
}

}  // namespace

ImageError::ImageError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

ElfImage ElfImage::load(const std::filesystem::path& path) { return parse(readFile(path), path); }

ElfImage ElfImage::parse(std::vector<char> file, const std::filesystem::path& path) {
    const std::string name = path.string();
    // libelf requires this call before it will open anything.
    elf_version(EV_CURRENT);
    ElfHandle elf(elf_memory(file.data(), file.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
        throw ImageError(Kind::NotElf, "'" + name +
                                           "' is not an ELF file; give the linked firmware image "
                                           "(Beamdraw.elf), not a .bin, .hex or text file");
    GElf_Ehdr header;
    if (!gelf_getehdr(elf.get(), &header))
        throw ImageError(Kind::NotElf,
                         "'" + name + "' is a damaged ELF file (" + elfError() + "); rebuild the image");
    checkHeader(header, name);
    // The operands are widened to 64 bits, so 32-bit offsets and 16-bit counts and sizes cannot
    // overflow. Three program headers of 32 bytes at offset 52 end at 148, so a file cut to 100
    // bytes is refused. A missing table, all zeros, ends at 0 and passes.
    const auto tableEnd = [](std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
        return offset + count * entry;
    };
    if (tableEnd(header.e_phoff, header.e_phnum, header.e_phentsize) > file.size() ||
        tableEnd(header.e_shoff, header.e_shnum, header.e_shentsize) > file.size())
        throw ImageError(Kind::NotElf, "'" + name + "' is a damaged ELF file: its header tables reach beyond the "
                                                    "end of the file (truncated?); rebuild the image");

    std::size_t headerCount = 0;
    if (elf_getphdrnum(elf.get(), &headerCount) != 0)
        throw ImageError(Kind::NotElf, "'" + name + "' is a damaged ELF file: its program headers cannot be "
                                           "read (" + elfError() + "); rebuild the image");
    ElfImage image;
    image.path_ = path;
    for (std::size_t i = 0; i < headerCount; ++i) {
        GElf_Phdr program;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &program))
            throw ImageError(Kind::NotElf, "'" + name + "' is a damaged ELF file: program header " +
                                               std::to_string(i) + " cannot be read; rebuild the image");
        // Other header types may describe bytes that already lie inside a loadable segment, which
        // checkOverlaps() would take for a clash. The index passed on is the program header's own,
        // so messages match the file's header table. An image with no loadable segment is refused
        // later, by checkDescriptor().
        if (program.p_type == PT_LOAD) image.segments_.push_back(readSegment(program, file, i, name));
    }
    checkOverlaps(image.segments_, name);
    readSymbols(elf.get(), image.symbols_);
    image.buildId_ = buildIdOf(elf.get());
    checkDescriptor(image.segments_, image.symbols_, name);
    return image;
}

std::optional<Symbol> ElfImage::symbol(std::string_view name) const {
    auto found = symbols_.find(name);
    if (found == symbols_.end()) return std::nullopt;
    return found->second;
}

// Walks the symbols in name order and takes the first function that covers the address, so of two
// names for the same code the alphabetically earlier one is given. Returns an empty string when
// none covers it.
std::string ElfImage::describeAddress(std::uint32_t address) const {
    for (const auto& [name, symbol] : symbols_) {
        // Data and thread-local symbols never name code (a thread-local one's value is an
        // offset in the thread's block, not an address at all).
        if (!symbol.function) continue;
        // For a Thumb function with value 0x08006101 and size 0x20, start is 0x08006100: address
        // 0x08006110 is named with offset 0x10, and 0x08006120 is already outside. Functions
        // without a size, as assembly labels can be, are passed over.
        const std::uint32_t start = symbol.value & ~1u;
        if (symbol.size > 0 && address >= start && address - start < symbol.size)
            return address == start ? name : name + "+" + hexShort(address - start);
    }
    return {};
}

}  // namespace beamdraw::emu
