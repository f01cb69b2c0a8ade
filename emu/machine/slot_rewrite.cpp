// The application slot rewritten under a living machine: what was derived from the old bytes
// (translated code, instruction counts, the fast-forward's proven loops and repeating calls) is dropped, and what was derived from the old image
// (symbols, the write guard and the RAM mapping it decides) follows the new one.
#include "emu/hooks/machine_hooks.h"
#include "emu/machine/machine.h"
#include "emu/machine/unicorn_engine.h"

#include <stdexcept>

namespace beamdraw::emu {

namespace map = memory_map;

void Machine::rewriteSlot(std::span<const std::uint8_t> slot, const ElfImage* describedBy) {
    if (slot.size() != map::kSlot.size)
        throw std::invalid_argument("Machine::rewriteSlot: " + std::to_string(slot.size()) +
                                    " bytes for a slot of " + std::to_string(map::kSlot.size));
    memory_.store(map::kSlot.base, slot);
    uc_engine* uc = engine_->get();
    check(uc_ctl_remove_cache(uc, map::kSlot.base, map::kSlot.end()), "dropping the slot's translated code");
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
