// One read-only file the stub gives its client: named in the library list
// (qXfer:libraries:read, qXfer:libraries-svr4:read) as loaded at an address, and read through the remote protocol's
// host I/O (vFile:open, pread, fstat, close). It is how a stub hands GDB the symbols and
// unwind rules of code that is not in the program's ELF, such as the host's own code the
// program is called from; GDB fetches it over the connection, so it works wherever GDB runs.
//
// Only that file can be opened, only for reading; every other name is "no such file".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace beamdraw::gdb {

struct ServedFile {
    std::string name;           // as the library list names it: an absolute path
    std::uint32_t address = 0;  // where its first loadable segment lies in the target's memory
    std::string bytes;          // the file's contents
};

class FileService {
public:
    FileService(std::optional<ServedFile> file, std::size_t packetSize)
        : file_(std::move(file)), packetSize_(packetSize) {}

    bool offered() const { return file_.has_value(); }
    // The library list with the file, or empty: as a target without an OS lists it
    // (qXfer:libraries), and as a GNU/Linux one does (qXfer:libraries-svr4), which is what a
    // GDB that takes the image for a GNU/Linux program (gdb-multiarch's default) asks for.
    std::string libraryListXml() const;
    std::string svr4LibraryListXml() const;
    // The reply to "vFile:OPERATION..." given without its "vFile:"; empty (not supported) for
    // operations other than setfs, open, pread, fstat and close.
    std::string handle(std::string_view operation);
    // A new client: nothing of the last one's is open.
    void reset() { open_ = false; }

private:
    std::string open(std::string_view arguments);
    std::string pread(std::string_view arguments);
    std::string fstat(std::string_view arguments);
    std::string close(std::string_view arguments);
    bool isOpen(std::string_view descriptor) const;

    std::optional<ServedFile> file_;
    std::size_t packetSize_;
    bool open_ = false;
};

}  // namespace beamdraw::gdb
