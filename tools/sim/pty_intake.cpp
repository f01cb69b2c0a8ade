#include "pty_intake.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace beamdraw::sim {
namespace {

// How long this thread has waited for a processor so far, as the kernel counts it (the
// second field of /proc/thread-self/schedstat, in nanoseconds); nothing where it is not kept.
class WaitForProcessor {
public:
    WaitForProcessor() : file_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~WaitForProcessor() {
        if (file_ >= 0) ::close(file_);
    }
    WaitForProcessor(const WaitForProcessor&) = delete;
    WaitForProcessor& operator=(const WaitForProcessor&) = delete;

    std::chrono::nanoseconds total() const {
        std::array<char, 128> text{};
        if (file_ < 0 || ::pread(file_, text.data(), text.size() - 1, 0) <= 0) return {};
        char* end = nullptr;
        std::strtoull(text.data(), &end, 10);  // time run
        return std::chrono::nanoseconds(std::strtoull(end, nullptr, 10));
    }

private:
    int file_;
};

}  // namespace

PtyIntake::PtyIntake(PtyPort& port) : port_(port) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw PtyError(std::string("pseudo-terminal: cannot make its wake-up event (") + std::strerror(errno) + ")");
    reader_ = std::thread([this] { read(); });
}

PtyIntake::~PtyIntake() {
    ending_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    reader_.join();
    ::close(wake_);
}

std::vector<PtyArrival> PtyIntake::take() {
    std::vector<PtyArrival> taken;
    {
        const std::lock_guard lock(mutex_);
        if (failure_) throw PtyError(*failure_);
        taken.assign(std::make_move_iterator(arrived_.begin()), std::make_move_iterator(arrived_.end()));
        arrived_.clear();
        bytes_ = 0;
        waiting_.store(0, std::memory_order_release);
    }
    if (!taken.empty()) {
        const std::uint64_t one = 1;  // room again: the reader may read on
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }
    return taken;
}

void PtyIntake::read() {
    // Best effort: most users may not, and the stamp's correction serves them.
    sched_param lowestRealTime{};
    lowestRealTime.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &lowestRealTime);
    std::vector<std::uint8_t> bytes;
    const WaitForProcessor waited;
    auto last = std::chrono::steady_clock::now();
    bool wasFull = false;
    while (!ending_.load()) {
        bool room = false;
        {
            const std::lock_guard lock(mutex_);
            room = bytes_ < kMostWaiting && !failure_;
        }
        if (!room) wasFull = true;
        pollfd fds[2] = {{wake_, POLLIN, 0}, {port_.fd(), static_cast<short>(room ? POLLIN : 0), 0}};
        const auto waitedBefore = waited.total();
        const int ready = ::poll(fds, 2, -1);
        // The bytes were there when the thread was woken, before it waited for a processor.
        const auto woken = std::chrono::steady_clock::now() - (waited.total() - waitedBefore);
        if (ready < 0 && errno != EINTR) {
            const std::lock_guard lock(mutex_);
            failure_ = std::string("pseudo-terminal: waiting for it failed (") + std::strerror(errno) + ")";
            return;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
        }
        if (!room || !(fds[1].revents & (POLLIN | POLLHUP))) continue;
        bytes.clear();
        try {
            port_.readAvailable(bytes);
        } catch (const PtyError& e) {
            const std::lock_guard lock(mutex_);
            failure_ = e.what();
            return;
        }
        if (bytes.empty()) {
            // POLLHUP while no client holds the terminal open: wait for one without spinning.
            if (fds[1].revents & POLLHUP) ::poll(fds, 1, 10);
            continue;
        }
        const auto at = std::max(woken, last);  // in order, whatever the correction
        last = at;
        const std::lock_guard lock(mutex_);
        bytes_ += bytes.size();
        arrived_.push_back({bytes, at, std::exchange(wasFull, false)});
        waiting_.store(bytes_, std::memory_order_release);
    }
}

}  // namespace beamdraw::sim
