// The firmware image as the machine loads it: loadable segments by physical (load)
// address and the symbol table. ElfImage::load checks that the file is a linked 32-bit
// little-endian ARM executable whose loadable bytes lie in the application slot, with the
// descriptor at the slot's first byte, and that no two loadable segments overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::emu {

class ImageError : public std::runtime_error {
public:
    enum class Kind { Unreadable, NotElf, NotArm, OutsideSlot };
    ImageError(Kind kind, const std::string& message);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct Segment {
    std::uint32_t physicalAddress = 0;  // where the bytes are loaded (p_paddr)
    std::uint32_t virtualAddress = 0;   // where the code expects them at run time (p_vaddr)
    std::vector<std::uint8_t> bytes;    // the file bytes (p_filesz of them)
    std::uint32_t memorySize = 0;       // p_memsz
    std::uint32_t flags = 0;            // PF_R / PF_W / PF_X
    std::size_t index = 0;              // its program header's index in the file
};

struct Symbol {
    std::uint32_t value = 0;  // as in the file: a Thumb function's value has bit 0 set
    std::uint32_t size = 0;
    bool function = false;
};

class ElfImage {
public:
    // Throws ImageError saying what is wrong with the file and what to do about it.
    static ElfImage load(const std::filesystem::path& path);
    // The same for a file's bytes already read; path names it in messages.
    static ElfImage parse(std::vector<char> bytes, const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::map<std::string, Symbol, std::less<>>& symbols() const { return symbols_; }
    std::optional<Symbol> symbol(std::string_view name) const;
    // The GNU build ID the link recorded, as lowercase hex; empty if the image has none.
    const std::string& buildId() const { return buildId_; }
    // "name+0x12" for the function that holds a code address; empty if none does.
    std::string describeAddress(std::uint32_t address) const;

private:
    std::filesystem::path path_;
    std::vector<Segment> segments_;
    std::map<std::string, Symbol, std::less<>> symbols_;
    std::string buildId_;
};

}  // namespace beamdraw::emu
