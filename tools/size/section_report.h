// What each allocated section of a Beamdraw image or object file holds: its named objects
// (aliases at one address shown once, C++ names demangled) and the bytes no symbol names
// (literals, alignment, reserved room).
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::size {

struct SectionObject {
    std::string names;  // "memmove=__aeabi_memmove" for aliases, each name demangled
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

struct SectionContents {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool loaded = false;         // has bytes in the file (not NOBITS)
    bool writable = false;       // data, not code or constants
    bool thread_local_ = false;  // a TLS template: it takes no address space of its own
    std::vector<SectionObject> objects;  // largest first
    std::uint64_t unnamed() const;
};

// The three sums arm-none-eabi-size prints: code and constants, initialised data, zeroed data.
struct SizeTotals {
    std::uint64_t text = 0;
    std::uint64_t data = 0;
    std::uint64_t bss = 0;
    std::uint64_t total() const { return text + data + bss; }
    SizeTotals& operator+=(const SizeTotals& other);
};

enum class FileKind {
    Image,   // linked: sections at their addresses in the slot and RAM
    Object,  // relocatable (Application.o): sections not placed yet, grouped as the link groups them
};

struct FileContents {
    std::string path;
    FileKind kind = FileKind::Image;
    std::string buildId;  // the GNU build ID the link recorded (hex), empty if none
    std::vector<SectionContents> sections;
    SizeTotals totals() const;
};

class ImageReadError : public std::runtime_error {
public:
    enum class Kind {
        Unreadable,  // missing, no regular file, too large
        NotElf,      // not an ELF file at all
        NotArm,      // an ELF file for another machine or word size
        Stripped,    // no symbol table
        Damaged,     // an ELF file whose tables do not hold together
    };
    ImageReadError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Throws ImageReadError for a file that is missing or not a 32-bit ARM ELF file with symbols.
FileContents readFile(const std::filesystem::path& path);
// The same for a file's bytes already read (standard input); name names it in messages.
FileContents readFile(std::vector<char> bytes, const std::string& name);
// At most as many bytes as any image may have, from standard input. Throws ImageReadError.
std::vector<char> readStandardInput();

// The sections alone (as readFile).
std::vector<SectionContents> readSections(const std::filesystem::path& elf);
std::vector<SectionContents> readSections(std::vector<char> bytes, const std::string& name);

// "_ZN12_GLOBAL__N_110ReadNumberEPcPKc" -> "(anonymous namespace)::ReadNumber(char*, char const*)";
// a name that is not a mangled C++ name as it stands.
std::string demangle(const std::string& name);

}  // namespace beamdraw::size
