// The GNU build ID that an image's link recorded (ld --build-id): the note of type
// NT_GNU_BUILD_ID owned by "GNU", as lowercase hex. It names one exact image, so a
// screen, a trace or a bug report can say which image produced it.
#pragma once

#include <filesystem>
#include <string>

struct Elf;

namespace beamdraw {

// The note may sit in any section of type SHT_NOTE, or in a section named
// .note.gnu.build-id that the link kept out of the image (then not of type SHT_NOTE).
// Empty when the file records none.
std::string buildIdOf(Elf* elf);

// The same for a file; empty also when it cannot be read or is no ELF file.
std::string buildIdOf(const std::filesystem::path& path);

// "build ID 75bcb979...", or what to do when there is none, for reports and --version.
std::string describeBuildId(const std::string& id);

}  // namespace beamdraw
