// What each allocated section of a linked image holds: its named objects (aliases at one
// address shown once) and the bytes no symbol names (literals, alignment, reserved room).
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::size {

struct SectionObject {
    std::string names;  // "memmove=__aeabi_memmove" for aliases
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

struct SectionContents {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool loaded = false;         // has bytes in the image (not NOBITS)
    bool thread_local_ = false;  // a TLS template: it takes no address space of its own
    std::vector<SectionObject> objects;  // largest first
    std::uint64_t unnamed() const;
};

class ImageReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ImageReadError for a file that is missing or not an ELF image.
std::vector<SectionContents> readSections(const std::filesystem::path& elf);
// The same for a file's bytes already read; name names it in messages.
std::vector<SectionContents> readSections(std::vector<char> bytes, const std::string& name);

}  // namespace beamdraw::size
