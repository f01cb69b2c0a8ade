#include "section_report.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

namespace beamdraw::size {
namespace {

class ElfFile {
public:
    explicit ElfFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY)) {
        if (fd_ < 0) throw ImageReadError("cannot open " + path.string() + ": build the firmware first (make firmware)");
        if (elf_version(EV_CURRENT) == EV_NONE) throw ImageReadError("libelf is unusable here");
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF)
            throw ImageReadError(path.string() + " is not an ELF image: give the linked Beamdraw.elf");
    }
    ~ElfFile() {
        if (elf_) elf_end(elf_);
        ::close(fd_);
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
    Elf* get() const { return elf_; }

private:
    int fd_;
    Elf* elf_ = nullptr;
};

}  // namespace

std::uint64_t SectionContents::unnamed() const {
    std::uint64_t named = 0;
    for (const auto& o : objects) named += o.size;
    return size > named ? size - named : 0;
}

std::vector<SectionContents> readSections(const std::filesystem::path& path) {
    ElfFile file(path);
    std::size_t strings = 0;
    if (elf_getshdrstrndx(file.get(), &strings) != 0) throw ImageReadError(path.string() + " has no section names");

    std::map<std::size_t, SectionContents> sections;  // by section index
    Elf_Scn* symtab = nullptr;
    for (Elf_Scn* scn = elf_nextscn(file.get(), nullptr); scn; scn = elf_nextscn(file.get(), scn)) {
        GElf_Shdr header;
        if (!gelf_getshdr(scn, &header)) continue;
        if (header.sh_type == SHT_SYMTAB) symtab = scn;
        if (!(header.sh_flags & SHF_ALLOC) || header.sh_size == 0) continue;
        SectionContents s;
        s.name = elf_strptr(file.get(), strings, header.sh_name);
        s.address = header.sh_addr;
        s.size = header.sh_size;
        s.loaded = header.sh_type != SHT_NOBITS;
        s.thread_local_ = header.sh_flags & SHF_TLS;
        sections.emplace(elf_ndxscn(scn), std::move(s));
    }
    if (!symtab) throw ImageReadError(path.string() + " has no symbol table: link it without stripping");

    GElf_Shdr symtab_header;
    gelf_getshdr(symtab, &symtab_header);
    Elf_Data* data = elf_getdata(symtab, nullptr);
    const auto count = symtab_header.sh_entsize ? symtab_header.sh_size / symtab_header.sh_entsize : 0;
    std::map<std::pair<std::size_t, std::uint64_t>, SectionObject> objects;  // (section, address)
    for (std::size_t i = 0; data && i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym) || sym.st_size == 0) continue;
        const auto type = GELF_ST_TYPE(sym.st_info);
        if (type != STT_FUNC && type != STT_OBJECT && type != STT_TLS) continue;
        if (!sections.count(sym.st_shndx)) continue;
        const auto address = type == STT_FUNC ? sym.st_value & ~std::uint64_t{1} : sym.st_value;
        auto& o = objects[{sym.st_shndx, address}];
        const std::string name = elf_strptr(file.get(), symtab_header.sh_link, sym.st_name);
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
