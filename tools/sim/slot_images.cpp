/*
 * Takes new slot contents from two sources, a debugger's load in flashed() and a rebuilt image
 * file in reloadIfDue(). Both rewrite the machine's slot, record a LaterImage through remember()
 * and print a line. A load that matches no file leaves current_ as it was. A reload also sets
 * reloadWrittenAt_, which the next handlerCallBegins() uses up.
 */
#include "slot_images.h"

#include "slot_identity.h"

#include "common/build_id.h"
#include "common/duration.h"
#include "emu/machine/machine.h"
#include "emu/memory/memory_map.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace beamdraw::sim {

namespace map = emu::memory_map;

void SlotImages::flashed(emu::Machine& machine, const FlashedSlot& slot, std::uint64_t now) {
    const std::optional<emu::ElfImage> known = imageFlashed(slot, file_);
    machine.rewriteSlot(slot.bytes, known ? &*known : nullptr);
    LaterImage later{{}, {}, slotDigest(slot.bytes), "loaded by the debugger", now};
    if (known) {
        current_ = *known;
        later.file = file_;
        later.buildId = current_.buildId();
        out_ << "gdb: the client loaded " << file_.string() << ", " << describeBuildId(later.buildId) << std::endl;
    } else {
        out_ << "gdb: the client loaded bytes that match no image file (slot digest " << later.slotDigest << "; "
             << file_.string() << " holds others): fault reports still name the functions of "
             << current_.path().string() << std::endl;
    }
    remember(std::move(later));
}

bool SlotImages::reloadIfDue(emu::Machine& machine, ImageReload& reload, std::uint64_t now) {
    auto fresh = reload.poll([&](const emu::ElfImage& candidate) {
        // Both tests are needed: after a load that matched no file, current_ still carries the
        // earlier build ID while the slot holds other bytes.
        return candidate.buildId() == current_.buildId() &&
               slotBytesOf(candidate) == machine.memory().read(map::kSlot.base, map::kSlot.size);
    });
    if (!fresh) return false;
    const std::vector<std::uint8_t> bytes = slotBytesOf(fresh->image);
    machine.rewriteSlot(bytes, &fresh->image);
    current_ = std::move(fresh->image);
    remember({file_, current_.buildId(), slotDigest(bytes), "reloaded", now});
    reloadWrittenAt_ = fresh->written;
    out_ << "reload: " << file_.string() << ", " << describeBuildId(current_.buildId())
         << ": the application starts anew with it" << std::endl;
    return true;
}

void SlotImages::remember(LaterImage later) {
    // At most 17 entries are held, the first 16 and the last: the 18th image replaces the 17th,
    // and leftOut_ becomes 1.
    if (later_.size() <= kFirstKept) {
        later_.push_back(std::move(later));
        return;
    }
    later_.back() = std::move(later);  // the last so far takes the place of the one before
    ++leftOut_;
}

void SlotImages::handlerCallBegins() {
    if (!reloadWrittenAt_) return;
    // The exchange empties reloadWrittenAt_, so a reload is reported once, not at every handler
    // call.
    const auto since = std::chrono::system_clock::now() - *std::exchange(reloadWrittenAt_, std::nullopt);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A wall clock set back in between gives a negative span; max() makes it zero before the cast
    // to unsigned.
    out_ << "reload: the new image's first handler call came "
         << formatDuration(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)) * 1000)
         << " (wall time) after the file was written" << std::endl;
}

}  // namespace beamdraw::sim
