// Input files read whole (images): only regular files, and only up to a size that makes
// sense for what they hold, so that a device (/dev/zero), a FIFO or a huge file neither
// hangs the program nor fills its memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw {

class InputFileError : public std::runtime_error {
public:
    enum class Reason { CannotOpen, NotRegular, TooLarge, ReadFailed };
    InputFileError(Reason reason, const std::string& problem) : std::runtime_error(problem), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// "a folder", "a FIFO", "a character device", ... when the path (links followed) names
// something other than a regular file; nothing for a regular file or a path that does not
// exist. Never blocks.
std::optional<std::string> nonRegularKind(const std::filesystem::path& path);

// The file's bytes. Throws InputFileError whose message says what is wrong (without the
// path: the caller names the file in its own words) for a file that cannot be opened, is
// not a regular file, or holds more than maxBytes.
std::vector<char> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// Standard input read to its end ("-" where a program reads a file), at most maxBytes.
// Throws InputFileError (TooLarge, ReadFailed).
std::vector<char> readStandardInput(std::size_t maxBytes);

}  // namespace beamdraw
