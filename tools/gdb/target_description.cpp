/*
 * Builds the two XML documents that tell a GDB client which registers the target has and how its
 * memory is laid out. Both are assembled as plain strings from fixed text and a few formatted
 * values, and no state is kept.
 */
#include "target_description.h"

#include <array>
#include <cstdio>

namespace beamdraw::gdb {
namespace {

// Padded to eight digits, so 0x40000 is written as "0x00040000".
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace

std::string cortexM3TargetXml() {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    // The entries carry no numbers, so their order sets them: r0 to r12 take 0 to 12 and the four
    // below take 13 to 16. That has to agree with kRegisterCount and kPcRegister.
    for (int i = 0; i <= 12; ++i)
        xml += "    <reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n";
    xml +=
        "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" group=\"general\"/>\n"
        "    <reg name=\"lr\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
        "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" group=\"general\"/>\n"
        "    <reg name=\"xpsr\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
        "  </feature>\n"
        "</target>\n";
    return xml;
}

// An empty span gives a valid map without regions.
std::string memoryMapXml(std::span<const MemoryRegionInfo> regions) {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    for (const MemoryRegionInfo& r : regions) {
        const char* type = r.type == MemoryRegionInfo::Type::Ram   ? "ram"
                           : r.type == MemoryRegionInfo::Type::Rom ? "rom"
                                                                   : "flash";
        xml += std::string("  <memory type=\"") + type + "\" start=\"" + hex(r.start) + "\" length=\"" +
               hex(r.length) + "\"";
        // Only flash has a child element, its erase block size; the other types close their tag at
        // once.
        if (r.type == MemoryRegionInfo::Type::Flash)
            xml += ">\n    <property name=\"blocksize\">" + hex(r.blockSize) + "</property>\n  </memory>\n";
        else
            xml += "/>\n";
    }
    xml += "</memory-map>\n";
    return xml;
}

}  // namespace beamdraw::gdb
