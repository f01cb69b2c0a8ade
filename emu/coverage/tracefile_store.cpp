/*
 * Adds coverage to a tracefile on disk that several processes may share. The path goes through
 * followLinks and checkFolder first; then, with the folder locked, the file is read, merged in
 * memory and replaced whole by renaming a temporary over it. In the helpers, target is the path
 * behind the links, where the work happens, and named is the path the caller gave, which the
 * errors quote. checkTracefileTarget runs the checks and a trial merge without locking or writing.
 */
#include "emu/coverage/tracefile_store.h"

#include "common/input_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace beamdraw::coverage {
namespace {

constexpr std::size_t kLargestTracefile = 256u << 20;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Gives up ownership: the destructor skips the -1 left behind, so the descriptor is not closed
    // twice.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::filesystem::path folderOf(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& problem) {
    throw TracefileStoreError("cannot add coverage to " + file.string() + ": " + problem);
}

std::string errnoText() { return std::strerror(errno); }

// What the file holds now; an empty account if it does not exist yet.
Tracefile readExisting(const std::filesystem::path& target, const std::filesystem::path& named) {
    std::error_code error;
    if (!std::filesystem::exists(target, error)) return Tracefile{};
    std::vector<char> bytes;
    try {
        bytes = readRegularFile(target, kLargestTracefile);
    } catch (const InputFileError& e) {
        fail(named, e.what());
    }
    try {
        return Tracefile::parse(std::string_view(bytes.data(), bytes.size()), target.string());
    } catch (const TracefileError& e) {
        fail(named, std::string("it holds no lcov tracefile (") + e.what() + "): remove it or name another file");
    }
}

void checkFolder(const std::filesystem::path& target, const std::filesystem::path& named) {
    const auto folder = folderOf(target);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        fail(named, "the folder " + folder.string() + " does not exist: create it or write elsewhere");
    if (::access(folder.c_str(), W_OK) != 0)
        fail(named, "the folder " + folder.string() + " cannot be written to (" + errnoText() + "): write elsewhere");
    if (const auto kind = nonRegularKind(target)) fail(named, "it is " + *kind + ", not a regular file");
}

// A new file beside the target, made with the usual permissions (the umask applies).
Descriptor createBeside(const std::filesystem::path& target, const std::filesystem::path& named, std::string& name) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        // For cov.info, process 42 and stamp 1000 the first name is .cov.info.part-42-1000-0. It
        // lies in the target's folder because rename works only within one file system.
        name = (folderOf(target) / ("." + target.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(stamp) + "-" + std::to_string(attempt)))
                   .string();
        Descriptor out(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (out.get() >= 0) return out;
        // Only a name already taken is worth another try. The failed Descriptor holds -1 and
        // closes nothing, so errno still tells of the open.
        if (errno != EEXIST) break;
    }
    fail(named, "cannot make a file beside it (" + errnoText() + ")");
}

// Writes text to a new file in the target's folder and renames it over the target.
void replaceWhole(const std::filesystem::path& target, const std::filesystem::path& named, const std::string& text) {
    std::string temporary;
    Descriptor out = createBeside(target, named, temporary);
    // Callers build the message, errno text included, before unlink can change errno. The lambda
    // ends by throwing, and the destructor of out closes the file if it is still open.
    const auto discard = [&](const std::string& problem) {
        ::unlink(temporary.c_str());
        fail(named, problem);
    };
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(out.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) discard("writing failed (" + errnoText() + "): check the free space there");
        written += static_cast<std::size_t>(n);
    }
    struct stat existing {};
    // The mask drops the file type bits: 0100644 becomes 0644. For a target that does not exist
    // stat fails, and the new file keeps the mode it was made with.
    if (::stat(target.c_str(), &existing) == 0 && ::fchmod(out.get(), existing.st_mode & 07777) != 0)
        discard("cannot give it the permissions of the file it replaces (" + errnoText() + ")");
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(out.get()) != 0) discard("writing failed (" + errnoText() + ")");
    if (::close(out.release()) != 0) discard("writing failed (" + errnoText() + ")");
    if (::rename(temporary.c_str(), target.c_str()) != 0) discard("cannot put it in place (" + errnoText() + ")");
}

}  // namespace

// Renaming over a link would replace the link itself, so the path behind it is found first. A
// relative link counts from the link's own folder: /a/cov pointing to b/x.info gives /a/b/x.info.
// A path that does not exist yet is returned as it is.
std::filesystem::path followLinks(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(current, error)) return current;
        const auto link = std::filesystem::read_symlink(current, error);
        if (error) fail(path, "its link cannot be read (" + error.message() + ")");
        current = link.is_absolute() ? link : folderOf(current) / link;
    }
    fail(path, "its symbolic links go round in a loop");
}

void checkTracefileTarget(const std::filesystem::path& file, const std::string& testName) {
    const auto target = followLinks(file);
    checkFolder(target, file);
    // Carries only the name, so merge throws if the file holds coverage under another one.
    Tracefile ours(testName);
    try {
        ours.merge(readExisting(target, file));
    } catch (const TracefileError& e) {
        fail(file, std::string(e.what()) + ": name another file");
    }
}

void addToTracefile(const std::filesystem::path& file, const Tracefile& coverage) {
    const auto target = followLinks(file);
    checkFolder(target, file);
    // One writer at a time in the folder: each reads what the one before it wrote.
    const Descriptor folder(::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::flock(folder.get(), LOCK_EX) != 0)
        fail(file, "cannot lock its folder (" + errnoText() + ")");
    // Read only once the lock is held, or another writer's counts could be lost. The lock sits on
    // the folder because the rename puts a new file under the target's name; it lasts until folder
    // is destroyed, after the rename.
    Tracefile merged = readExisting(target, file);
    try {
        merged.merge(coverage);
    } catch (const TracefileError& e) {
        fail(file, std::string(e.what()) + ": name another file");
    }
    replaceWhole(target, file, merged.format());
}

}  // namespace beamdraw::coverage
