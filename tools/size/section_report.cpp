#include "section_report.h"

#include "common/input_file.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <map>
#include <memory>

namespace beamdraw::size {
namespace {

// A console font or a script is no image, and neither is anything past this size: the
// slot holds 16 KiB, so even with full debug information an image stays far below it.
constexpr std::size_t kMaxImageBytes = 8u << 20;

struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};

// The file's bytes in memory and libelf's view of them; both released however reading ends.
class ElfFile {
public:
    ElfFile(std::vector<char> bytes, const std::string& path) : bytes_(std::move(bytes)) {
        if (elf_version(EV_CURRENT) == EV_NONE) throw ImageReadError("libelf is unusable here");
        elf_.reset(elf_memory(bytes_.data(), bytes_.size()));
        if (!elf_ || elf_kind(elf_.get()) != ELF_K_ELF)
            throw ImageReadError(path + " is not an ELF image: give the linked Beamdraw.elf");
        GElf_Ehdr header;
        if (!gelf_getehdr(elf_.get(), &header))
            throw ImageReadError(path + " is a damaged ELF image (" + elfError() + "): rebuild it");
    }
    Elf* get() const { return elf_.get(); }

    static std::vector<char> read(const std::filesystem::path& path) {
        try {
            return readRegularFile(path, kMaxImageBytes);
        } catch (const InputFileError& e) {
            const bool missing = e.reason() == InputFileError::Reason::CannotOpen;
            throw ImageReadError("cannot read " + path.string() + ": " + e.what() +
                                 (missing ? "; build the firmware first (make firmware)"
                                          : "; give the linked Beamdraw.elf"));
        }
    }
private:
    static std::string elfError() {
        const char* message = elf_errmsg(-1);
        return message ? message : "unknown libelf error";
    }

    std::vector<char> bytes_;
    std::unique_ptr<Elf, ElfCloser> elf_;
};

// A damaged image may name strings that are not there: they read as empty.
std::string stringAt(Elf* elf, std::size_t section, std::size_t offset) {
    const char* text = elf_strptr(elf, section, offset);
    return text ? text : "";
}

}  // namespace

std::uint64_t SectionContents::unnamed() const {
    std::uint64_t named = 0;
    for (const auto& o : objects) named += o.size;
    return size > named ? size - named : 0;
}

std::vector<SectionContents> readSections(const std::filesystem::path& path) {
    return readSections(ElfFile::read(path), path.string());
}

std::vector<SectionContents> readSections(std::vector<char> bytes, const std::string& path) {
    ElfFile file(std::move(bytes), path);
    std::size_t strings = 0;
    if (elf_getshdrstrndx(file.get(), &strings) != 0) throw ImageReadError(path + " has no section names");

    std::map<std::size_t, SectionContents> sections;  // by section index
    Elf_Scn* symtab = nullptr;
    for (Elf_Scn* scn = elf_nextscn(file.get(), nullptr); scn; scn = elf_nextscn(file.get(), scn)) {
        GElf_Shdr header;
        if (!gelf_getshdr(scn, &header)) continue;
        if (header.sh_type == SHT_SYMTAB) symtab = scn;
        if (!(header.sh_flags & SHF_ALLOC) || header.sh_size == 0) continue;
        SectionContents s;
        s.name = stringAt(file.get(), strings, header.sh_name);
        if (s.name.empty()) s.name = "(section " + std::to_string(elf_ndxscn(scn)) + ")";
        s.address = header.sh_addr;
        s.size = header.sh_size;
        s.loaded = header.sh_type != SHT_NOBITS;
        s.thread_local_ = header.sh_flags & SHF_TLS;
        sections.emplace(elf_ndxscn(scn), std::move(s));
    }
    if (!symtab) throw ImageReadError(path + " has no symbol table: link it without stripping");

    GElf_Shdr symtab_header;
    if (!gelf_getshdr(symtab, &symtab_header))
        throw ImageReadError(path + " has a damaged symbol table: rebuild the image");
    Elf_Data* data = elf_getdata(symtab, nullptr);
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
        if (!sections.count(sym.st_shndx)) continue;
        const auto address = type == STT_FUNC ? sym.st_value & ~std::uint64_t{1} : sym.st_value;
        auto& o = objects[{sym.st_shndx, address}];
        const std::string name = stringAt(file.get(), symtab_header.sh_link, sym.st_name);
        o.names = o.names.empty() ? name : o.names + "=" + name;
        o.address = address;
        o.size = std::max<std::uint64_t>(o.size, sym.st_size);
    }
    for (auto& [key, object] : objects) sections[key.first].objects.push_back(object);

    std::vector<SectionContents> out;
    for (auto& [index, s] : sections) {
        std::sort(s.objects.begin(), s.objects.end(), [](const auto& a, const auto& b) {
            return a.size != b.size ? a.size > b.size : a.address < b.address;
        });
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace beamdraw::size
