// Every file the kit writes (pictures, traces, previews, reports) goes through here, so
// that each appears whole or not at all, and only where the user meant:
// - the bytes go to a temporary file beside the file they replace and are renamed onto
//   it at the end, so a reader sees the old file or the whole new one;
// - a target that is a link is followed: the file it leads to is written, in that file's
//   own folder, and the link stays a link (renaming onto the link would replace it with a
//   file: as root, `--png /dev/stdout` would have replaced /dev/stdout for everyone);
// - refused, before anything is written: a folder, a device, a FIFO or a socket (also
//   behind a link), a link that leads nowhere (where it would lead was not named by the
//   user), the program's own standard input, output or error, and every file the caller
//   protects (the run's inputs and its other outputs).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw {

// Why an output cannot be written, in words for the user (the caller says which output
// it was: "cannot write the picture x.png: " + what()).
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Two paths that name one file: the same file through links or other spellings, or the
// same place for files that do not exist yet.
bool namesSameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// The files no output may replace, each with what it is ("the script").
class ProtectedFiles {
public:
    ProtectedFiles& add(const std::filesystem::path& path, std::string what);
    // What the file at `path` is, when it is one of them.
    std::optional<std::string> whichIs(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::filesystem::path path;
        std::string what;
    };
    std::vector<Entry> entries_;
};

// Where the bytes for `target` go: the target, or the file a link leads to. Throws
// OutputError for every target refused above, and when the folder does not exist or
// cannot be written to. Looks only; writes nothing.
std::filesystem::path outputPlace(const std::filesystem::path& target, const ProtectedFiles* guard = nullptr);

// A file being written beside its place, put there by commit(). A write that fails is
// kept as the file's failure (the disk is full, a file-size limit): later writes are
// dropped and commit() reports it, so a long run that streams into the file goes on and
// its other outputs are still written.
class OutputFile {
public:
    // Throws OutputError (the target is refused, or no file can be made beside it).
    explicit OutputFile(const std::filesystem::path& target, const ProtectedFiles* guard = nullptr);
    ~OutputFile();  // a file never committed is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view bytes);
    // The file as a stream (buffered; what it cannot write becomes the failure).
    std::ostream& stream();
    // The first failure so far, if any.
    const std::optional<std::string>& failure() const { return failure_; }
    // Puts the file in place. Throws OutputError (a write failed, or the place has become
    // something that must not be replaced since the file was begun); the place is then
    // left as it was.
    void commit();

    const std::filesystem::path& place() const { return place_; }

private:
    class Buffer;

    void fail(const std::string& what);
    void flushBuffer();
    std::string untouched() const;  // what became of the place, for a failure

    std::filesystem::path target_;
    const ProtectedFiles* guard_;
    std::filesystem::path place_;
    std::filesystem::path temporary_;
    int descriptor_ = -1;
    std::optional<std::string> failure_;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

// The whole file at once. Throws OutputError.
void writeOutputFile(const std::filesystem::path& target, std::string_view bytes,
                     const ProtectedFiles* guard = nullptr);

}  // namespace beamdraw
