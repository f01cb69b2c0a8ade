// The real device's side of the page (beamdraw-send serve): what the twin puts on its line
// comes here, and the sender takes it to the port as a script's events, one item at a time,
// so the port's pacing is the sender's own. The twin gives more only while what the sender
// has still to take is less than kLead of line time (ready()), so the two lines keep step;
// the lead keeps a sender whose thread is slow to wake from putting a silence on the
// twin's line that the device's line does not have (it would hide the losses of a pacing
// that is too short).
#pragma once

#include "sender.h"

#include "web/live_exchange.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace beamdraw::send {

class PageFeed : public EventSource {
public:
    // `fixedPause`: the sender's own pause behind each NUL (--pause), or nothing for paced.
    PageFeed(Sender& sender, StopSignals& stops, std::optional<std::uint64_t> fixedPause);
    ~PageFeed() override;
    PageFeed(const PageFeed&) = delete;
    PageFeed& operator=(const PageFeed&) = delete;

    // How far the twin may run ahead of the sender, in line time.
    static constexpr std::uint64_t kLead = 250'000'000'000;  // 250 ms

    // The twin's side (any thread).
    bool ready() const;
    void push(const web::PageSend& send);
    // Nothing more comes: the sender ends once it has sent what it has.
    void close();

    // The sender's side: waits for the next item, a close or a stop signal.
    std::optional<command::ScriptEvent> next() override;

private:
    Sender& sender_;
    StopSignals& stops_;
    std::optional<std::uint64_t> fixedPause_;
    int wake_ = -1;
    mutable std::mutex mutex_;
    std::deque<web::PageSend> items_;
    std::uint64_t itemsLine_ = 0;  // the line time of items_
    bool closed_ = false;
    std::deque<command::ScriptEvent> events_;  // of the item being sent
};

}  // namespace beamdraw::send
