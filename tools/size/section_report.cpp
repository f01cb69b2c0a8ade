/*
 * Turns the bytes of an ELF file into FileContents: the sections that take up memory on the
 * device, each with its named objects, largest first. ElfFile checks the bytes and owns libelf's
 * view of them. readFile() walks the section table first, filing an image's sections by index and
 * an object file's by group, and then the symbol table, whose entries find their section through
 * groupOf. The order matters, since a symbol whose section was not filed is dropped. Input it
 * refuses is reported as an ImageReadError with a kind.
 */
#include "section_report.h"

#include "common/build_id.h"
#include "common/input_file.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

namespace beamdraw::size {
namespace {

using Kind = ImageReadError::Kind;

// A console font or a script is no image, and neither is anything past this size: the
// slot holds 16 KiB, so even with full debug information an image stays far below it.
constexpr std::size_t kMaxImageBytes = 8u << 20;

// Lets unique_ptr release the handle through elf_end(), also when ElfFile's constructor throws
// after opening it.
struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};

std::string machineName(unsigned machine, bool is64) {
    switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_386: return "x86";
    case EM_AARCH64: return "64-bit ARM";
    case EM_ARM: return is64 ? "64-bit ARM" : "ARM";
    case EM_RISCV: return "RISC-V";
    default: return "machine " + std::to_string(machine);
    }
}

// The file's bytes in memory and libelf's view of them; both released however reading ends.
class ElfFile {
public:
    // The checks go from general to particular, so the message names the first thing wrong: ELF at
    // all, a readable header, the machine, the file type, then a section table within the bytes.
    ElfFile(std::vector<char> bytes, const std::string& path) : bytes_(std::move(bytes)) {
        // libelf requires elf_version() before its other functions are used.
        if (elf_version(EV_CURRENT) == EV_NONE) throw ImageReadError(Kind::Damaged, "libelf is unusable here");
        // elf_memory() works on these bytes in place, so bytes_ must not be resized or replaced
        // while elf_ is open.
        elf_.reset(elf_memory(bytes_.data(), bytes_.size()));
        if (!elf_ || elf_kind(elf_.get()) != ELF_K_ELF)
            throw ImageReadError(Kind::NotElf, path + " is not an ELF file: give the linked Beamdraw.elf or an object "
                                                      "file such as Application.o");
        if (!gelf_getehdr(elf_.get(), &header_))
            throw ImageReadError(Kind::Damaged, path + " is a damaged ELF file (" + elfError() + "): rebuild it");
        const bool is64 = header_.e_ident[EI_CLASS] == ELFCLASS64;
        if (header_.e_machine != EM_ARM || is64)
            throw ImageReadError(Kind::NotArm, path + " is an ELF file for " + machineName(header_.e_machine, is64) +
                                                   ", not for the device's 32-bit ARM (Cortex-M3): give the "
                                                   "Beamdraw image built for it (build/firmware/Beamdraw.elf)");
        if (header_.e_type != ET_EXEC && header_.e_type != ET_REL)
            throw ImageReadError(Kind::NotElf, path + " is neither a linked image nor an object file (ELF type " +
                                                   std::to_string(header_.e_type) + "): give Beamdraw.elf or Application.o");
        // A copy cut short loses the section table at its end, and libelf then shows no
        // sections at all: that is damage, not a stripped image.
        const std::uint64_t tableEnd =
            header_.e_shoff + std::uint64_t{std::max<std::uint16_t>(header_.e_shnum, 1)} * header_.e_shentsize;
        // A table at offset 1000 with 20 headers of 40 bytes ends at 1800, so a file of 1500 bytes
        // is refused. Counting at least one header covers e_shnum 0, which ELF uses when the real
        // count is too large for the field and stands in the first header.
        if (header_.e_shoff != 0 && tableEnd > bytes_.size())
            throw ImageReadError(Kind::Damaged, path + " is cut short or damaged: its section table ends at byte " +
                                                    std::to_string(tableEnd) + " of " + std::to_string(bytes_.size()) +
                                                    ": copy it again or rebuild it");
    }
    Elf* get() const { return elf_.get(); }
    FileKind kind() const { return header_.e_type == ET_REL ? FileKind::Object : FileKind::Image; }

    static std::vector<char> read(const std::filesystem::path& path) {
        try {
            return readRegularFile(path, kMaxImageBytes);
        } catch (const InputFileError& e) {
            // The kit's own files are made by the firmware build.
            const bool kitFile = path.filename() == "Beamdraw.elf" || path.filename() == "Application.o";
            // Decides the hint: a kit file that cannot be opened gets the build command, another
            // such file no hint, and a file refused for a different reason the advice to give the
            // linked image.
            const bool missing = e.reason() == InputFileError::Reason::CannotOpen;
            throw ImageReadError(Kind::Unreadable, "cannot read " + path.string() + ": " + e.what() +
                                                       (missing && kitFile ? "; build the firmware first (make firmware)"
                                                        : missing          ? ""
                                                                           : "; give the linked Beamdraw.elf"));
        }
    }
    static std::string elfError() {
        const char* message = elf_errmsg(-1);
        return message ? message : "unknown libelf error";
    }

private:
    std::vector<char> bytes_;
    // Declared after bytes_ and so destroyed before it: elf_end() runs while the bytes still
    // exist.
    std::unique_ptr<Elf, ElfCloser> elf_;
    GElf_Ehdr header_{};
};

// A damaged image may name strings that are not there: they read as empty.
std::string stringAt(Elf* elf, std::size_t section, std::size_t offset) {
    const char* text = elf_strptr(elf, section, offset);
    return text ? text : "";
}

// An object file keeps each function and variable in a section of its own
// (.text.Application_Handler); the link gathers them by kind, and so does the report.
std::string groupOfInputSection(const std::string& name) {
    static constexpr std::array kGroups{".text", ".rodata", ".data", ".bss", ".tdata", ".tbss", ".ARM.exidx",
                                        ".ARM.extab", ".init_array", ".fini_array"};
    // The prefix must be followed by a dot: .text.Application_Handler becomes .text, while
    // .textual and a plain .text come back unchanged.
    for (const std::string_view group : kGroups)
        if (name.size() > group.size() && name.compare(0, group.size(), group) == 0 && name[group.size()] == '.')
            return std::string(group);
    return name;
}

}  // namespace

std::string demangle(const std::string& name) {
    // Names without the _Z prefix stay as they are, because __cxa_demangle() also decodes bare
    // type codes: a C function called i would be shown as int.
    if (name.size() < 3 || name.compare(0, 2, "_Z") != 0) return name;
    int status = 0;
    // The demangler allocates its result with malloc(), hence free() as the deleter.
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
    return status == 0 && plain ? std::string(plain.get()) : name;
}

// Bytes that no object accounts for, such as padding. A size of 100 with objects of 60 and 30
// leaves 10; objects of 60 and 50, possible where symbols overlap, give 0 instead of wrapping
// round.
std::uint64_t SectionContents::unnamed() const {
    std::uint64_t named = 0;
    for (const auto& o : objects) named += o.size;
    return size > named ? size - named : 0;
}

SizeTotals& SizeTotals::operator+=(const SizeTotals& other) {
    text += other.text;
    data += other.data;
    bss += other.bss;
    return *this;
}

// Puts each section into exactly one sum: not writable is text, writable with bytes in the file is
// data, and writable without them is bss.
SizeTotals FileContents::totals() const {
    SizeTotals sums;
    for (const SectionContents& s : sections) {
        if (!s.writable) sums.text += s.size;
        else if (s.loaded) sums.data += s.size;
        else sums.bss += s.size;
    }
    return sums;
}

FileContents readFile(const std::filesystem::path& path) { return readFile(ElfFile::read(path), path.string()); }

// path only labels the result and the messages; nothing is opened here. Names are copied into
// strings, so the returned contents do not depend on file, which closes on return.
FileContents readFile(std::vector<char> bytes, const std::string& path) {
    ElfFile file(std::move(bytes), path);
    FileContents contents;
    contents.path = path;
    contents.kind = file.kind();
    contents.buildId = buildIdOf(file.get());
    const bool object = contents.kind == FileKind::Object;
    std::size_t strings = 0;
    if (elf_getshdrstrndx(file.get(), &strings) != 0)
        throw ImageReadError(Kind::Damaged, path + " has no section names: rebuild it");

    std::map<std::string, SectionContents> groups;  // by name, for an object's input sections
    std::map<std::size_t, SectionContents> placed;  // by section index, for an image
    std::map<std::size_t, std::string> groupOf;     // section index -> the group it is reported in
    Elf_Scn* symtab = nullptr;
    for (Elf_Scn* scn = elf_nextscn(file.get(), nullptr); scn; scn = elf_nextscn(file.get(), scn)) {
        GElf_Shdr header;
        if (!gelf_getshdr(scn, &header)) continue;
        // Noted before the filter below, which would skip it: a symbol table is normally not
        // allocated on the device.
        if (header.sh_type == SHT_SYMTAB) symtab = scn;
        // Debug information and string tables lack SHF_ALLOC in a normal build and drop out here,
        // as do empty sections.
        if (!(header.sh_flags & SHF_ALLOC) || header.sh_size == 0) continue;
        SectionContents s;
        s.name = stringAt(file.get(), strings, header.sh_name);
        if (s.name.empty()) s.name = "(section " + std::to_string(elf_ndxscn(scn)) + ")";
        s.address = header.sh_addr;
        s.size = header.sh_size;
        s.loaded = header.sh_type != SHT_NOBITS;
        // A section that is both writable and executable counts as not writable, so totals() puts
        // code placed in RAM under text.
        s.writable = (header.sh_flags & SHF_WRITE) && !(header.sh_flags & SHF_EXECINSTR);
        s.thread_local_ = header.sh_flags & SHF_TLS;
        if (!object) {
            groupOf[elf_ndxscn(scn)] = s.name;
            placed.emplace(elf_ndxscn(scn), std::move(s));
            continue;
        }
        const std::string group = groupOfInputSection(s.name);
        groupOf[elf_ndxscn(scn)] = group;
        // Only the first section of a group is stored; later ones add their size. .text.a with 40
        // bytes and .text.b with 24 make a .text of 64. The loaded, writable and thread-local
        // flags stay those of the first.
        auto [it, fresh] = groups.try_emplace(group, s);
        it->second.name = group;
        it->second.address = 0;  // not placed before the link
        if (!fresh) it->second.size += s.size;
    }
    if (!symtab)
        throw ImageReadError(Kind::Stripped, path + " has no symbol table: it was stripped; give the image as the "
                                                    "build makes it (build/firmware/Beamdraw.elf keeps its symbols)");

    GElf_Shdr symtab_header;
    if (!gelf_getshdr(symtab, &symtab_header))
        throw ImageReadError(Kind::Damaged, path + " has a damaged symbol table: rebuild the image");
    Elf_Data* data = elf_getdata(symtab, nullptr);
    if (!data && symtab_header.sh_size != 0)
        throw ImageReadError(Kind::Damaged, path + " has a symbol table past its end (" + ElfFile::elfError() +
                                                "): copy it again or rebuild it");
    // A damaged header may claim more entries than the section holds.
    const auto count = symtab_header.sh_entsize && data
                           ? std::min<std::uint64_t>(symtab_header.sh_size, data->d_size) / symtab_header.sh_entsize
                           : 0;
    std::map<std::pair<std::size_t, std::uint64_t>, SectionObject> objects;  // (section, address)
    for (std::size_t i = 0; data && i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym) || sym.st_size == 0) continue;
        const auto type = GELF_ST_TYPE(sym.st_info);
        if (type != STT_FUNC && type != STT_OBJECT && type != STT_TLS) continue;
        // Undefined and absolute symbols carry indexes that no filed section has, so they end here
        // together with symbols of skipped sections.
        if (!groupOf.count(sym.st_shndx)) continue;
        // Bit 0 of a function's value marks Thumb code and is no part of the address: 0x08006101
        // stands for code at 0x08006100. A variable may really lie at an odd address, so its value
        // is kept.
        const auto address = type == STT_FUNC ? sym.st_value & ~std::uint64_t{1} : sym.st_value;
        auto& o = objects[{sym.st_shndx, address}];
        const std::string name = demangle(stringAt(file.get(), symtab_header.sh_link, sym.st_name));
        o.names = o.names.empty() ? name : o.names + "=" + name;
        o.address = address;
        // Aliases at one address share an entry, with names joined by "=" and the largest size
        // kept. Adding the sizes would count the same bytes twice and make unnamed() too small.
        o.size = std::max<std::uint64_t>(o.size, sym.st_size);
    }
    // The lookups with [] find entries that exist: groupOf was filled together with the section or
    // group it leads to.
    for (auto& [key, found] : objects)
        (object ? groups[groupOf[key.first]] : placed[key.first]).objects.push_back(found);

    // Sorts a section's objects and moves the section into the result, so each may be passed once
    // only; that is why the named groups are erased before the last loop.
    auto finish = [&](SectionContents& s) {
        std::sort(s.objects.begin(), s.objects.end(), [](const auto& a, const auto& b) {
            return a.size != b.size ? a.size > b.size : a.address < b.address;
        });
        contents.sections.push_back(std::move(s));
    };
    // Sections of an image keep the order of their indexes. For an object file this map is empty,
    // and for an image groups is, so only one kind of loop has work.
    for (auto& [index, s] : placed) finish(s);
    // An object's groups in the order the link lays them out: code, constants, data, zeroed data.
    for (const char* first : {".text", ".rodata", ".data", ".bss"})
        if (auto it = groups.find(first); it != groups.end()) {
            finish(it->second);
            groups.erase(it);
        }
    // What remains after the four named groups follows in the map's order, by name.
    for (auto& [name, s] : groups) finish(s);
    return contents;
}

std::vector<char> readStandardInput() {
    try {
        return beamdraw::readStandardInput(kMaxImageBytes);
    } catch (const InputFileError& e) {
        // Rethrown as ImageReadError, so a caller handles standard input and named files alike.
        throw ImageReadError(Kind::Unreadable, std::string("cannot read standard input: ") + e.what() +
                                                   "; give the linked Beamdraw.elf");
    }
}

std::vector<SectionContents> readSections(const std::filesystem::path& path) { return readFile(path).sections; }

std::vector<SectionContents> readSections(std::vector<char> bytes, const std::string& path) {
    return readFile(std::move(bytes), path).sections;
}

}  // namespace beamdraw::size
