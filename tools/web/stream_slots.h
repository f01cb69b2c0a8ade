// The event streams that may be open at once, and who gives way when a page asks for one
// and every slot is taken: a page always gets its stream.
//
// The stream whose client has stalled longest (its socket full: a page that stopped reading,
// a tab left in the background, a client that never read) goes first, and its connection is
// cut at once. When none has stalled, the oldest stream gives way: it is told so, and ends
// at its next update with a word to its page (which then waits before it asks again).
#pragma once

#include "connection_stream.h"

#include <memory>
#include <mutex>
#include <vector>

namespace beamdraw::web {

class StreamSlots;

// One stream's hold on a slot; released when it is destroyed.
class StreamSlot {
public:
    ~StreamSlot();
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

    // A newer page took this stream's slot: the stream ends at its next update.
    bool displaced() const { return displaced_; }

private:
    friend class StreamSlots;
    StreamSlot(StreamSlots& slots, ConnectionStream& stream) : slots_(slots), stream_(stream) {}

    StreamSlots& slots_;
    ConnectionStream& stream_;
    ConnectionStream::Clock::time_point opened_ = ConnectionStream::Clock::now();
    std::atomic<bool> displaced_{false};
};

class StreamSlots {
public:
    explicit StreamSlots(unsigned capacity) : capacity_(capacity) {}

    // A slot for the stream on this connection, made free first if all are taken. The
    // connection must outlive the slot.
    std::unique_ptr<StreamSlot> take(ConnectionStream& stream);
    unsigned open() const;

private:
    friend class StreamSlot;
    void release(StreamSlot& slot);

    unsigned capacity_;
    mutable std::mutex mutex_;
    std::vector<StreamSlot*> held_;  // in the order they were taken
};

}  // namespace beamdraw::web
