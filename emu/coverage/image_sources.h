// What an image's ELF file says about its code, for coverage: the DWARF line table (which
// source line each address belongs to, read with elfutils' libdw), the Thumb code ranges
// (the ARM mapping symbols $t and $d: code apart from the literal pools between it) with
// their bytes, and the functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::coverage {

class SourcesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Addresses [begin, end) that belong to one source line.
struct LineRange {
    std::uint32_t begin = 0, end = 0;
    std::uint32_t file = 0;  // index into ImageSources::files()
    std::uint32_t line = 0;
};

// Thumb instructions from begin (a $t mapping symbol) to the next mapping symbol or the end
// of their section.
struct CodeRange {
    std::uint32_t begin = 0;
    std::vector<std::uint8_t> bytes;
    std::uint32_t end() const { return begin + static_cast<std::uint32_t>(bytes.size()); }
};

struct Function {
    std::string name;  // as in the symbol table (mangled)
    std::uint32_t address = 0;  // bit 0 clear
    std::uint32_t size = 0;
};

class ImageSources {
public:
    // Throws SourcesError naming the file and what it lacks (no line table: built without -g,
    // or stripped; no mapping symbols: the symbol table is gone).
    static ImageSources load(const std::filesystem::path& elf);

    const std::vector<std::string>& files() const { return files_; }
    // Sorted by address, none overlapping, each inside a code range.
    const std::vector<LineRange>& lines() const { return lines_; }
    const std::vector<CodeRange>& code() const { return code_; }
    const std::vector<Function>& functions() const { return functions_; }
    // The line the address belongs to.
    const LineRange* lineAt(std::uint32_t address) const;

private:
    std::vector<std::string> files_;
    std::vector<LineRange> lines_;
    std::vector<CodeRange> code_;
    std::vector<Function> functions_;
};

}  // namespace beamdraw::coverage
