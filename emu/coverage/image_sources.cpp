/*
 * Reads an ELF image and keeps its functions, its Thumb code with the bytes, and the address
 * ranges of its source lines. The order in load is fixed: symbols come first, since the mapping
 * symbols cut the sections into code ranges, and those ranges then clip the rows of the line
 * table. The clipped ranges end up sorted by address, which lineAt needs for its binary search. An
 * image without Thumb ranges or line rows ends in SourcesError.
 */
#include "emu/coverage/image_sources.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace beamdraw::coverage {
namespace {

struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};
struct DwarfCloser {
    void operator()(Dwarf* dwarf) const { dwarf_end(dwarf); }
};

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct Symbols {
    std::vector<std::pair<std::uint32_t, bool>> mapping;  // address, true for $t (code)
    std::vector<Function> functions;
};

// "$t", "$t.1", ...: the ARM ELF mapping symbols.
std::optional<bool> mappingSymbol(const char* name) {
    // The tests run left to right and stop at the first mismatch, so an empty or one-character
    // name is not read past its terminator. "$t" and "$t.12" give true, "$d" and "$a" give false,
    // and "$tab" gives nothing.
    if (name[0] != '$' || (name[1] != 't' && name[1] != 'd' && name[1] != 'a')) return std::nullopt;
    if (name[2] != '\0' && name[2] != '.') return std::nullopt;
    return name[1] == 't';
}

Symbols readSymbols(Elf* elf) {
    Symbols symbols;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header;
        if (!gelf_getshdr(scn, &header) || header.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || header.sh_entsize == 0) continue;
        const std::size_t count = header.sh_size / header.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym symbol;
            if (!gelf_getsym(data, static_cast<int>(i), &symbol)) continue;
            const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
            // Undefined symbols have no address here, and section indices from SHN_LORESERVE up
            // are reserved values such as SHN_ABS rather than real sections.
            if (!name || symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= SHN_LORESERVE) continue;
            const auto address = static_cast<std::uint32_t>(symbol.st_value);
            // The mapping test comes first so that a marker does not land among the functions. Bit
            // 0 of a Thumb function's symbol value marks the instruction set and is cleared to get
            // the address: 0x08000101 becomes 0x08000100.
            if (const auto code = mappingSymbol(name))
                symbols.mapping.emplace_back(address, *code);
            else if (GELF_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_size > 0)
                symbols.functions.push_back({name, address & ~1u, static_cast<std::uint32_t>(symbol.st_size)});
        }
    }
    std::sort(symbols.mapping.begin(), symbols.mapping.end());
    // unique drops only neighbours, so it relies on the sort just before it.
    symbols.mapping.erase(std::unique(symbols.mapping.begin(), symbols.mapping.end(),
                                      [](const auto& a, const auto& b) { return a.first == b.first; }),
                          symbols.mapping.end());
    std::sort(symbols.functions.begin(), symbols.functions.end(),
              [](const Function& a, const Function& b) { return a.address < b.address; });
    return symbols;
}

// The Thumb ranges of every loaded executable section, cut at its mapping symbols.
std::vector<CodeRange> readCode(Elf* elf, const Symbols& symbols) {
    std::vector<CodeRange> code;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header;
        if (!gelf_getshdr(scn, &header) || header.sh_type != SHT_PROGBITS) continue;
        if ((header.sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_EXECINSTR)) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        // With the whole section in the buffer, the offsets at - base and stop - base stay inside
        // it.
        if (!data || !data->d_buf || data->d_size != header.sh_size) continue;
        const auto base = static_cast<std::uint32_t>(header.sh_addr);
        const auto end = static_cast<std::uint32_t>(header.sh_addr + header.sh_size);
        const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
        for (std::size_t i = 0; i < symbols.mapping.size(); ++i) {
            const auto [at, isCode] = symbols.mapping[i];
            if (!isCode || at < base || at >= end) continue;
            // A range runs to the next marker or the section's end. With $t at 0x100 and 0x120 and
            // $d at 0x140, the first pass stores 0x100 to 0x120; the second finds that end equal
            // to its own start and appends 0x120 to 0x140.
            std::uint32_t stop = end;
            for (std::size_t j = i + 1; j < symbols.mapping.size(); ++j)
                if (symbols.mapping[j].first > at) {
                    stop = std::min(stop, symbols.mapping[j].first);
                    break;
                }
            if (!code.empty() && code.back().end() == at) {  // $t behind $t: one range
                code.back().bytes.insert(code.back().bytes.end(), bytes + (at - base), bytes + (stop - base));
                continue;
            }
            code.push_back({at, std::vector<std::uint8_t>(bytes + (at - base), bytes + (stop - base))});
        }
    }
    // Sections come in file order, which need not be address order.
    std::sort(code.begin(), code.end(), [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
    return code;
}

// Every row of every unit's line program gives its line the addresses up to the next row of
// its sequence.
void readLines(Dwarf* dwarf, std::vector<std::string>& files, std::vector<LineRange>& lines) {
    std::map<std::string, std::uint32_t> fileIndex;
    Dwarf_CU* unit = nullptr;
    Dwarf_CU* next = nullptr;
    Dwarf_Die unitDie;
    std::uint8_t unitType = 0;
    Dwarf_Half version = 0;
    for (; dwarf_get_units(dwarf, unit, &next, &version, &unitType, &unitDie, nullptr) == 0; unit = next) {
        Dwarf_Lines* rows = nullptr;
        std::size_t count = 0;
        if (dwarf_getsrclines(&unitDie, &rows, &count) != 0) continue;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            Dwarf_Line* row = dwarf_onesrcline(rows, i);
            Dwarf_Line* following = dwarf_onesrcline(rows, i + 1);
            bool endsSequence = false;
            Dwarf_Addr begin = 0, end = 0;
            int line = 0;
            // An end-of-sequence row only closes the range before it; pairing it with the next row
            // would claim the gap between two sequences.
            if (!row || !following || dwarf_lineendsequence(row, &endsSequence) != 0 || endsSequence) continue;
            // Of several rows in a run at one address only the last can get a range, as the others
            // would be empty.
            if (dwarf_lineaddr(row, &begin) != 0 || dwarf_lineaddr(following, &end) != 0 || end <= begin) continue;
            if (dwarf_lineno(row, &line) != 0 || line <= 0) continue;  // 0: code of no line
            const char* file = dwarf_linesrc(row, nullptr, nullptr);
            if (!file) continue;
            const auto [entry, added] = fileIndex.try_emplace(file, static_cast<std::uint32_t>(files.size()));
            if (added) files.emplace_back(std::filesystem::path(file).lexically_normal().string());
            lines.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), entry->second,
                             static_cast<std::uint32_t>(line)});
        }
    }
}

// Lines over literal pools or padding hold no instruction: only their parts inside code count.
std::vector<LineRange> clipToCode(const std::vector<LineRange>& lines, const std::vector<CodeRange>& code) {
    // A line range that spans several code ranges is split: [0x100, 0x120) over code at [0x100,
    // 0x108) and [0x110, 0x130) gives [0x100, 0x108) and [0x110, 0x120).
    std::vector<LineRange> clipped;
    for (const LineRange& range : lines)
        for (const CodeRange& part : code) {
            const std::uint32_t begin = std::max(range.begin, part.begin), end = std::min(range.end, part.end());
            if (begin < end) clipped.push_back({begin, end, range.file, range.line});
        }
    std::sort(clipped.begin(), clipped.end(), [](const LineRange& a, const LineRange& b) { return a.begin < b.begin; });
    return clipped;
}

}  // namespace

ImageSources ImageSources::load(const std::filesystem::path& path) {
    const std::string name = path.string();
    // libelf wants elf_version called before its other functions.
    if (elf_version(EV_CURRENT) == EV_NONE) throw SourcesError("libelf is unusable: " + std::string(elf_errmsg(-1)));
    ReadOnlyFile file(path);
    if (file.fd() < 0) throw SourcesError("cannot open " + name + ": " + std::strerror(errno));
    // Locals die in reverse order, so the Dwarf handle goes before the Elf handle it reads from,
    // and that one before the file descriptor.
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(file.fd(), ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw SourcesError(name + " is not an ELF file");

    ImageSources sources;
    const Symbols symbols = readSymbols(elf.get());
    sources.functions_ = symbols.functions;
    sources.code_ = readCode(elf.get(), symbols);
    if (sources.code_.empty())
        throw SourcesError(name + " has no Thumb code marked by mapping symbols ($t): give the linked image with "
                                  "its symbol table, not a stripped one");

    std::unique_ptr<Dwarf, DwarfCloser> dwarf(dwarf_begin_elf(elf.get(), DWARF_C_READ, nullptr));
    std::vector<LineRange> lines;
    if (dwarf) readLines(dwarf.get(), sources.files_, lines);
    if (lines.empty())
        throw SourcesError(name + " has no DWARF line table: build the image with -g and give it unstripped");
    sources.lines_ = clipToCode(lines, sources.code_);
    return sources;
}

const LineRange* ImageSources::lineAt(std::uint32_t address) const {
    // upper_bound finds the first range that begins behind the address, which leaves the one
    // before it as the candidate. With ranges [0x100, 0x104) and [0x108, 0x10c), 0x102 finds the
    // first; 0x106 picks the first too but lies past its end and gives null.
    auto after = std::upper_bound(lines_.begin(), lines_.end(), address,
                                  [](std::uint32_t a, const LineRange& range) { return a < range.begin; });
    if (after == lines_.begin()) return nullptr;
    const LineRange& range = *std::prev(after);
    return address < range.end ? &range : nullptr;
}

}  // namespace beamdraw::coverage
