/*
 * Carries sends from other threads to a sender that pulls them as script events. push() queues a
 * send under the mutex and adds its line time to a running total, ready() compares that total with
 * the lead, and next() takes an item off, turns it into an optional pause and then its bytes, and
 * hands these out one per call. An eventfd wakes the sender from its wait. events_ is touched by
 * next() alone and so needs no lock.
 */
#include "page_feed.h"

#include "stop_signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace beamdraw::send {

PageFeed::PageFeed(Sender& sender, StopSignals& stops, std::optional<std::uint64_t> fixedPause)
    : sender_(sender), stops_(stops), fixedPause_(fixedPause) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw std::runtime_error(std::string("cannot make the page feed's descriptor: ") + std::strerror(errno));
}

PageFeed::~PageFeed() { ::close(wake_); }

bool PageFeed::ready() const {
    const std::lock_guard lock(mutex_);
    return itemsLine_ < kLead;
}

void PageFeed::push(const web::PageSend& send) {
    {
        const std::lock_guard lock(mutex_);
        items_.push_back(send);
        itemsLine_ += send.linePicoseconds;
    }
    // The eventfd's counter holds the wake-up until it is read, so a push between the sender's
    // look at the queue and its poll() is not lost.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void PageFeed::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

std::optional<command::ScriptEvent> PageFeed::next() {
    for (;;) {
        if (!events_.empty()) {
            command::ScriptEvent event = std::move(events_.front());
            events_.pop_front();
            return event;
        }
        {
            const std::lock_guard lock(mutex_);
            if (!items_.empty()) {
                const web::PageSend send = std::move(items_.front());
                items_.pop_front();
                // The subtraction is capped so that the unsigned total cannot wrap below zero and
                // hold ready() at false.
                itemsLine_ -= std::min(itemsLine_, send.linePicoseconds);
                // What the item says of the pause behind its NUL holds for it alone.
                sender_.setFixedPause(send.pauseAfterNul ? send.pauseAfterNul : fixedPause_);
                if (send.silenceBefore > 0) {
                    command::ScriptEvent pause;
                    pause.kind = command::ScriptEvent::Kind::Pause;
                    pause.picoseconds = send.silenceBefore;
                    events_.push_back(std::move(pause));
                }
                command::ScriptEvent bytes;
                bytes.bytes = send.bytes;
                events_.push_back(std::move(bytes));
                continue;
            }
            // Tested only with the queue empty, so what was pushed before close() still goes out.
            if (closed_) return std::nullopt;
        }
        if (stops_.stopped()) return std::nullopt;
        pollfd fds[2] = {{wake_, POLLIN, 0}, {stops_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
    }
}

}  // namespace beamdraw::send
