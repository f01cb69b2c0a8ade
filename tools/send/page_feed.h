// The real device's side of the page (beamdraw-send serve): what the twin puts on its line
// comes here, and the sender takes it to the port as a script's events, one item at a time,
// so the port's pacing is the sender's own. The twin gives the next item only while what the
// sender has not yet taken is short (ready(): under kLead of line time), so the two lines
// keep step, and a sender thread that is a little late (a busy machine) opens no gap on the
// twin's line that the real one would not have.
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

    // What the twin may have put on its line ahead of the sender.
    static constexpr std::uint64_t kLead = 50'000'000'000;  // 50 ms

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
    std::uint64_t waitingLine_ = 0;  // the line time of items_
    bool closed_ = false;
    std::deque<command::ScriptEvent> events_;  // of the item being sent
};

}  // namespace beamdraw::send
