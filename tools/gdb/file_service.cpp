#include "file_service.h"

#include "packet_codec.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace beamdraw::gdb {
namespace {

// The protocol's own errno values (File-I/O), not the host's.
constexpr unsigned kNoSuchFile = 2;   // ENOENT
constexpr unsigned kBadFile = 9;      // EBADF
constexpr unsigned kReadOnly = 13;    // EACCES
constexpr unsigned kInvalid = 22;     // EINVAL
constexpr std::uint64_t kReadOnlyFlags = 0;  // O_RDONLY; any other flag asks to write or create
constexpr int kDescriptor = 1;

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string failure(unsigned error) { return "F-1," + hex(error); }

// The comma-separated hex numbers of a packet's arguments; nullopt if any is not one.
template <std::size_t N>
std::optional<std::array<std::uint64_t, N>> numbers(std::string_view text) {
    std::array<std::uint64_t, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto comma = i + 1 < N ? text.find(',') : std::string_view::npos;
        if (i + 1 < N && comma == std::string_view::npos) return std::nullopt;
        const auto value = parseHexNumber(text.substr(0, comma));
        if (!value) return std::nullopt;
        values[i] = *value;
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return values;
}

void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string FileService::libraryListXml() const {
    if (!file_) return {};
    char address[16];
    std::snprintf(address, sizeof address, "0x%08x", file_->address);
    return "<library-list>\n  <library name=\"" + file_->name + "\"><segment address=\"" + address +
           "\"/></library>\n</library-list>\n";
}

std::string FileService::svr4LibraryListXml() const {
    if (!file_) return {};
    // Linked for where it lies: no load bias (l_addr), no dynamic section (l_ld).
    return "<library-list-svr4 version=\"1.0\">\n  <library name=\"" + file_->name +
           "\" lm=\"0x1\" l_addr=\"0x0\" l_ld=\"0x0\" lmid=\"0x0\"/>\n</library-list-svr4>\n";
}

std::string FileService::handle(std::string_view operation) {
    const auto colon = operation.find(':');
    const std::string_view name = operation.substr(0, colon);
    const std::string_view arguments = colon == std::string_view::npos ? std::string_view{} : operation.substr(colon + 1);
    if (!file_) return "";
    if (name == "setfs") return "F0";  // one file system: the stub's, whatever process GDB names
    if (name == "open") return open(arguments);
    if (name == "pread") return pread(arguments);
    if (name == "fstat") return fstat(arguments);
    if (name == "close") return close(arguments);
    return "";
}

std::string FileService::open(std::string_view arguments) {
    const auto comma = arguments.find(',');
    if (comma == std::string_view::npos) return failure(kInvalid);
    const auto path = fromHex(arguments.substr(0, comma));
    const auto flagsAndMode = numbers<2>(arguments.substr(comma + 1));
    if (!path || !flagsAndMode) return failure(kInvalid);
    if (std::string_view(reinterpret_cast<const char*>(path->data()), path->size()) != file_->name)
        return failure(kNoSuchFile);
    if ((*flagsAndMode)[0] != kReadOnlyFlags) return failure(kReadOnly);
    open_ = true;
    return "F" + hex(kDescriptor);
}

bool FileService::isOpen(std::string_view descriptor) const {
    const auto fd = parseHexNumber(descriptor);
    return open_ && fd && *fd == kDescriptor;
}

std::string FileService::pread(std::string_view arguments) {
    const auto values = numbers<3>(arguments);
    if (!values) return failure(kInvalid);
    const auto [fd, count, offset] = *values;
    if (!open_ || fd != kDescriptor) return failure(kBadFile);
    const std::string& bytes = file_->bytes;
    if (offset >= bytes.size()) return "F0;";
    // Escapes may double each byte: the reply stays within the packet size.
    const std::size_t room = (packetSize_ - 32) / 2;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>({count, room, bytes.size() - offset}));
    return "F" + hex(length) + ";" + escapeBinary(std::string_view(bytes).substr(offset, length));
}

std::string FileService::fstat(std::string_view arguments) {
    if (!isOpen(arguments)) return failure(kBadFile);
    // The protocol's struct stat: big-endian, 32-bit fields but for the three sizes.
    std::string stat;
    putBigEndian(stat, 0, 4);        // st_dev
    putBigEndian(stat, 1, 4);        // st_ino
    putBigEndian(stat, 0100444, 4);  // st_mode: a regular file, read-only
    putBigEndian(stat, 1, 4);        // st_nlink
    putBigEndian(stat, 0, 4);        // st_uid
    putBigEndian(stat, 0, 4);        // st_gid
    putBigEndian(stat, 0, 4);        // st_rdev
    putBigEndian(stat, file_->bytes.size(), 8);  // st_size
    putBigEndian(stat, 512, 8);                  // st_blksize
    putBigEndian(stat, (file_->bytes.size() + 511) / 512, 8);  // st_blocks
    putBigEndian(stat, 0, 4);        // st_atime
    putBigEndian(stat, 0, 4);        // st_mtime
    putBigEndian(stat, 0, 4);        // st_ctime
    return "F" + hex(stat.size()) + ";" + escapeBinary(stat);
}

std::string FileService::close(std::string_view arguments) {
    if (!isOpen(arguments)) return failure(kBadFile);
    open_ = false;
    return "F0";
}

}  // namespace beamdraw::gdb
