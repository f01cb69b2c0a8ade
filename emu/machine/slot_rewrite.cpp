// The application slot rewritten under a living machine: what was derived from the old bytes
// is dropped (the code translated from bytes that changed; instruction counts, the
// fast-forward's proven loops and repeating calls), and what was derived from the old image
// (symbols, the write guard and the RAM mapping it decides) follows the new one.
#include "emu/hooks/machine_hooks.h"
#include "emu/machine/machine.h"
#include "emu/machine/unicorn_engine.h"

#include <stdexcept>
#include <vector>

namespace beamdraw::emu {

namespace map = memory_map;

namespace {

// The spans where `before` and `after` (of one size, from `base`) differ, those less than
// kNear bytes apart taken as one: a block translated from them is dropped whole either way.
std::vector<map::Range> changedSpans(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
                                     std::uint32_t base) {
    constexpr std::size_t kNear = 64;
    std::vector<map::Range> spans;
    std::size_t i = 0;
    while (i < after.size()) {
        if (before[i] == after[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;  // one past the last byte that differs
        for (std::size_t j = end; j < after.size() && j < end + kNear; ++j)
            if (before[j] != after[j]) end = j + 1;
        spans.push_back({base + static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end - i)});
        i = end;
    }
    return spans;
}

}  // namespace

void Machine::rewriteSlot(std::span<const std::uint8_t> slot, const ElfImage* describedBy) {
    if (slot.size() != map::kSlot.size)
        throw std::invalid_argument("Machine::rewriteSlot: " + std::to_string(slot.size()) +
                                    " bytes for a slot of " + std::to_string(map::kSlot.size));
    // Only the code translated from bytes that change is dropped. The engine never gives
    // back the space of what it translated, and a debugger's session is one run of it: the
    // whole slot dropped at every load took about 49 KB more at each. A rebuild after an
    // edit that moves no code (a constant, a condition) changes a few bytes of the slot;
    // one that moves code changes all that moved, which goes as before.
    const std::span<const std::uint8_t> old = memory_.bytesOf(map::kSlot);
    uc_engine* uc = engine_->get();
    for (const map::Range& changed : changedSpans(old, slot, map::kSlot.base))
        check(uc_ctl_remove_cache(uc, std::uint64_t{changed.base}, changed.end()),  // (variadic: 64-bit both)
              "dropping the slot's translated code");
    memory_.store(map::kSlot.base, slot);
    forgetCode();  // instruction counts, proven poll loops, a repeating idle call
    // Hints stepped over in the old code: the hook checks the bytes, the list is the old code's.
    steppedHints_.clear();
    if (!describedBy) return;
    const map::Range before = guard_.imageData();
    image_ = *describedBy;
    guard_ = WriteGuard(image_);
    const map::Range after = guard_.imageData();
    if (before.base != after.base || before.size != after.size) remapGuardedRam();
}

// Which RAM pages are read-only, plain or checked follows the image's data (layOutGuardedRam):
// with another data range they are laid out and mapped afresh over the same bytes (and a
// renewed engine maps them so too).
void Machine::remapGuardedRam() {
    if (!options_.guardRamWrites) return;  // RAM is one plain region whatever the image
    uc_engine* uc = engine_->get();
    check(uc_mem_unmap(uc, map::kRam.base, map::kRam.size), "unmapping RAM to map it for the new image");
    std::erase_if(plainMaps_, [](const PlainMap& plain) { return map::kRam.contains(plain.base); });
    plainRam_.clear();
    checkedRam_.clear();
    ioRam_.clear();
    const std::size_t firstNew = plainMaps_.size();
    for (auto& region : memory_.regions())
        if (region.layout.range.base == map::kRam.base) layOutGuardedRam(region);
    engine_->mapApart([&] {
        for (std::size_t i = firstNew; i < plainMaps_.size(); ++i)
            check(uc_mem_map_ptr(uc, plainMaps_[i].base, plainMaps_[i].size, plainMaps_[i].perms, plainMaps_[i].bytes),
                  "mapping RAM for the new image at " + std::to_string(plainMaps_[i].base));
    });
    MachineHooks::mapIoRam(*this);
    noteRamLayout();
}

}  // namespace beamdraw::emu
