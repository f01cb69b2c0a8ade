/*
 * Checks where an output may go, gathers its bytes in a temporary file and renames that over the
 * place. outputPlace() resolves the target and refuses unsuitable ones; OutputFile runs it in the
 * constructor and again in commit(), since the answer can change in between. Bytes arrive through
 * write() directly or through stream(), whose Buffer hands them to write(). The first failure is
 * kept in failure_ and turns later writes into no-ops until commit() throws it. temporary_ doubles
 * as the state: non-empty means not yet in place, so the destructor removes that file.
 */
#include "common/output_file.h"

#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace beamdraw {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A bare name such as "x.png" has an empty parent, which stat() and access() would reject, so it
// becomes ".".
fs::path folderOf(const fs::path& place) {
    const fs::path parent = place.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::string linkText(const fs::path& link) {
    std::array<char, PATH_MAX> text{};
    const ssize_t length = ::readlink(link.c_str(), text.data(), text.size() - 1);
    // readlink() adds no terminating NUL, so the string is built from the returned length.
    return length < 0 ? std::string("?") : std::string(text.data(), static_cast<std::size_t>(length));
}

// The file a link leads to, with every link on the way followed (nothing when it leads
// nowhere).
std::optional<fs::path> realPath(const fs::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    fs::path resolved(real);
    // realpath() with a null buffer allocates the result with malloc, so it is released here once
    // the path has its own copy.
    std::free(real);
    return resolved;
}

// Inode numbers are unique only within one device, so both fields must match.
bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The standard streams may be files too (`> out.log`): writing the picture there would
// cut the summary off, and renaming onto it would leave the shell writing to a ghost.
void refuseStandardStreams(const fs::path& place) {
    struct stat info {};
    // A place that does not exist yet cannot be the file behind an open stream.
    if (::stat(place.c_str(), &info) != 0) return;
    constexpr const char* kNames[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd < 3; ++fd) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && sameInode(info, stream))
            throw OutputError("it is this program's " + std::string(kNames[fd]) + ": give a file of its own");
    }
}

// New files get what the user's umask allows of rw-rw-rw-, as a shell's > would make.
mode_t newFileMode() {
    // umask() reveals the mask only by setting a new one, for the whole process; reading it here
    // changes nothing. The value is octal: 0022 gives 0666 & ~0022 = 0644, also the fallback when
    // no such line is found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        const unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
        return static_cast<mode_t>(0666 & ~mask);
    }
    return 0644;
}

std::string writeProblem(int error, const fs::path& folder) {
    std::string what = std::strerror(error);
    if (error == ENOSPC || error == EDQUOT) what += ": free some space in " + folder.string() + " or write elsewhere";
    if (error == EFBIG) what += ": the file would pass the file-size limit (ulimit -f)";
    return what;
}

}  // namespace

bool namesSameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    // Device and inode decide here, so hard links match too. When this gives false, or fails
    // because a file is missing, the resolved spellings are compared instead.
    if (fs::equivalent(a, b, error)) return true;
    const auto canonicalA = fs::weakly_canonical(a, error);
    if (error) return a == b;
    const auto canonicalB = fs::weakly_canonical(b, error);
    return !error && canonicalA == canonicalB;
}

ProtectedFiles& ProtectedFiles::add(const fs::path& path, std::string what) {
    entries_.push_back({path, std::move(what)});
    return *this;
}

// Entries are tried in the order they were added, so the first description wins when two name the
// same file.
std::optional<std::string> ProtectedFiles::whichIs(const fs::path& path) const {
    for (const Entry& entry : entries_)
        if (namesSameFile(path, entry.path)) return entry.what;
    return std::nullopt;
}

fs::path outputPlace(const fs::path& target, const ProtectedFiles* guard) {
    if (target.empty()) throw OutputError("no file name given");
    fs::path place = target;
    struct stat own {};
    // lstat() looks at the link itself, where stat() would already have followed it. ENOENT means
    // a new file. ENOTDIR is let through as well: for "a.txt/x.png" the folder check below then
    // reports that "a.txt" is no folder.
    if (::lstat(target.c_str(), &own) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            throw OutputError(std::string("it cannot be looked at (") + std::strerror(errno) + ")");
    } else if (S_ISLNK(own.st_mode)) {
        struct stat led {};
        if (::stat(target.c_str(), &led) != 0) {
            // Saved at once, because the readlink() inside linkText() may overwrite errno.
            const int error = errno;
            const std::string to = linkText(target);
            if (error == ELOOP) throw OutputError("it is a link that leads round in a loop: give a file name");
            throw OutputError("it is a link to " + to + ", which " +
                              (error == ENOENT ? std::string("does not exist")
                                               : "cannot be reached (" + std::string(std::strerror(error)) + ")") +
                              ": give the file itself (a link is followed only to a file that exists)");
        }
        if (S_ISDIR(led.st_mode)) throw OutputError("it is a link to a folder: give a file name");
        if (!S_ISREG(led.st_mode))
            throw OutputError("it is a link to " + nonRegularKind(target).value_or("something") +
                              ", not to a regular file: give a file name");
        const auto real = realPath(target);
        if (!real) throw OutputError(std::string("the file it links to cannot be found (") + std::strerror(errno) + ")");
        // From here on the folder, stream and guard checks apply to the real file, so the
        // temporary file is made in its folder and not in the link's.
        place = *real;
    } else if (S_ISDIR(own.st_mode)) {
        throw OutputError("it is a folder, not a file: give a file name");
    } else if (!S_ISREG(own.st_mode)) {
        // Renaming onto it would replace the device (/dev/null, as root) with a file.
        throw OutputError("it is " + nonRegularKind(target).value_or("not a regular file") +
                          ", not a regular file: give a file name");
    }

    const fs::path folder = folderOf(place);
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode))
        throw OutputError("the folder " + folder.string() + " does not exist: create it or write elsewhere");
    if (::access(folder.c_str(), W_OK) != 0)
        throw OutputError("the folder " + folder.string() + " cannot be written to (" + std::strerror(errno) +
                          "): write elsewhere");
    refuseStandardStreams(place);
    if (guard != nullptr)
        if (const auto what = guard->whichIs(place)) throw OutputError("it is " + *what + ": give another file");
    return place;
}

class OutputFile::Buffer : public std::streambuf {
public:
    // The whole array is the put area, so overflow() is called only when it is full, and drain()
    // must make room before the extra character is stored.
    explicit Buffer(OutputFile& file) : file_(file) { setp(data_.data(), data_.data() + data_.size()); }
    void drain() {
        file_.write(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
        setp(data_.data(), data_.data() + data_.size());
    }

protected:
    int_type overflow(int_type c) override {
        drain();
        // eof asks for a flush without a character to store. not_eof() turns it into another
        // value, since returning eof would signal failure to the stream.
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    // A failure is the file's, reported by commit(): the stream itself stays good.
    int sync() override {
        drain();
        return 0;
    }

private:
    OutputFile& file_;
    std::array<char, 64 * 1024> data_{};
};

OutputFile::OutputFile(const fs::path& target, const ProtectedFiles* guard)
    : target_(target), guard_(guard), place_(outputPlace(target, guard)) {
    // The temporary file shares the folder of the place because rename() works only within one
    // filesystem.
    const fs::path folder = folderOf(place_);
    // Hidden, and named for what it becomes: ".screen.png.part-Ab3xQz".
    std::string pattern = (folder / ("." + place_.filename().string() + ".part-XXXXXX")).string();
    // mkostemp() replaces the six X in pattern itself, so afterwards pattern holds the real name.
    // It creates the file with mode 0600, hence the fchmod() below: a replaced file passes on its
    // permission bits, a new one follows the umask.
    descriptor_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor_ < 0)
        throw OutputError("no file can be made in " + folder.string() + " (" + writeProblem(errno, folder) + ")");
    temporary_ = pattern;
    struct stat old {};
    ::fchmod(descriptor_, ::stat(place_.c_str(), &old) == 0 ? (old.st_mode & 0777) : newFileMode());
}

OutputFile::~OutputFile() {
    stream_.reset();
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::fail(const std::string& what) {
    if (!failure_) failure_ = what;
}

// Bytes go straight to the descriptor, past the stream's buffer, so a caller that mixes both must
// flush the stream first to keep the order.
void OutputFile::write(std::string_view bytes) {
    while (!bytes.empty() && !failure_) {
        const ssize_t wrote = ::write(descriptor_, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        // A result of 0 is treated as a full disk, otherwise the loop could spin without progress.
        // A short write is normal: if 4096 of 10000 bytes are taken, the next round offers the
        // other 5904.
        if (wrote <= 0) {
            fail("cannot write it (" + writeProblem(wrote < 0 ? errno : ENOSPC, folderOf(place_)) + ")");
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

std::ostream& OutputFile::stream() {
    if (!stream_) {
        buffer_ = std::make_unique<Buffer>(*this);
        stream_ = std::make_unique<std::ostream>(buffer_.get());
    }
    return *stream_;
}

void OutputFile::flushBuffer() {
    if (buffer_) buffer_->drain();
}

std::string OutputFile::untouched() const {
    struct stat info {};
    return ::lstat(place_.c_str(), &info) == 0 ? "the earlier file is left as it was" : "no file was made";
}

void OutputFile::commit() {
    if (temporary_.empty()) throw OutputError("it was put in place already");
    // Flushing comes before the close, and both before the failure check, since the last buffered
    // bytes or close() itself may bring the first error.
    flushBuffer();
    if (descriptor_ >= 0) {
        const int closed = ::close(descriptor_);
        descriptor_ = -1;
        if (closed != 0) fail("cannot finish it (" + writeProblem(errno, folderOf(place_)) + ")");
    }
    if (failure_) throw OutputError(*failure_ + "; " + untouched());
    // What the target is may have changed while the file was written (a link put there).
    const fs::path now = outputPlace(target_, guard_);
    if (now != place_)
        throw OutputError("it changed while the file was written (it now leads to " + quoted(now) + "); " +
                          untouched());
    if (::rename(temporary_.c_str(), place_.c_str()) != 0)
        throw OutputError(std::string("cannot put it in place (") + std::strerror(errno) + ")");
    // Cleared only after the rename succeeded: the destructor then has nothing to unlink, and a
    // second commit() is refused. If the rename fails, the name stays and the destructor removes
    // the file.
    temporary_.clear();
}

// A failed write surfaces in commit(), and the destructor then removes the temporary file.
void writeOutputFile(const fs::path& target, std::string_view bytes, const ProtectedFiles* guard) {
    OutputFile file(target, guard);
    file.write(bytes);
    file.commit();
}

}  // namespace beamdraw
