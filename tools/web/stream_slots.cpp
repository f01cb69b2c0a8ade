/*
 * Hands out stream slots and pushes out an earlier stream when all are taken. take and release
 * change the list under one mutex.
 */
#include "stream_slots.h"

#include <algorithm>

namespace beamdraw::web {

StreamSlot::~StreamSlot() { slots_.release(*this); }

std::unique_ptr<StreamSlot> StreamSlots::take(ConnectionStream& stream) {
    // Declared before the lock, so if push_back throws, the mutex is free again when the slot's
    // destructor takes it.
    std::unique_ptr<StreamSlot> slot(new StreamSlot(*this, stream));
    const std::lock_guard lock(mutex_);
    if (held_.size() >= capacity_ && !held_.empty()) {
        auto victim = held_.begin();  // the oldest, unless one has stalled
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            const ConnectionStream& s = (*it)->stream_;
            if (!s.stalled()) continue;
            const ConnectionStream& v = (*victim)->stream_;
            if (!v.stalled() || s.stalledSince() < v.stalledSince()) victim = it;
        }
        StreamSlot& leaving = **victim;
        leaving.displaced_ = true;
        // The leaving slot cannot vanish here: its destructor needs the mutex held by this call.
        if (leaving.stream_.stalled()) leaving.stream_.cut();
        held_.erase(victim);
    }
    held_.push_back(slot.get());
    return slot;
}

unsigned StreamSlots::open() const {
    const std::lock_guard lock(mutex_);
    return static_cast<unsigned>(held_.size());
}

void StreamSlots::release(StreamSlot& slot) {
    const std::lock_guard lock(mutex_);
    // A displaced slot is already gone from the list, and erasing it finds nothing.
    std::erase(held_, &slot);
}

}  // namespace beamdraw::web
