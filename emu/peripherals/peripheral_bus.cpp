/*
 * Routes each CPU access by address to the model whose block contains it, then reports it to the
 * subscribers. Models sit in one list kept sorted by base, which the page list relies on; lookups
 * scan it and remember the last hit. Polled reads that are accounted rather than made take a
 * separate path: repeatRead() asks the model how long its answer holds, then readsRepeated(), or
 * readsCounted() with notifyRead(), brings the model and the observers up to date.
 */
#include "emu/peripherals/peripheral_bus.h"

#include "emu/machine/hex.h"
#include "emu/memory/memory_map.h"

#include <algorithm>
#include <stdexcept>

namespace beamdraw::emu {
namespace {

constexpr std::uint32_t kBlock = memory_map::kPeripheralBlockSize;
constexpr std::uint32_t kPage = 0x1000;

}  // namespace

PeripheralBus::PeripheralBus(InstructionCount instructionCount)
    : instructionCount_(std::move(instructionCount)) {}

void PeripheralBus::attach(std::uint32_t base, Peripheral& peripheral) {
    // Blocks are kBlock long and aligned to it, so two models overlap only if their bases are
    // equal; the next check therefore needs to look up just the base.
    if (base % kBlock != 0)
        throw std::invalid_argument("peripheral " + std::string(peripheral.name()) + " at " + hex32(base) +
                                    ": a base must be a multiple of 0x400");
    if (peripheralAt(base))
        throw std::invalid_argument("peripheral " + std::string(peripheral.name()) + " at " + hex32(base) +
                                    ": that block already holds " + std::string(peripheralAt(base)->name()));
    attached_.push_back({base, &peripheral});
    // pages() depends on this order to drop duplicates by looking only at the last page it added.
    std::sort(attached_.begin(), attached_.end(), [](auto& a, auto& b) { return a.base < b.base; });
}

std::vector<std::uint32_t> PeripheralBus::pages() const {
    std::vector<std::uint32_t> pages;
    for (const auto& at : attached_) {
        // Bases 0x40010800 and 0x40010C00 both round down to 0x40010000 and yield a single page.
        const std::uint32_t page = at.base & ~(kPage - 1);
        if (pages.empty() || pages.back() != page) pages.push_back(page);
    }
    return pages;
}

Peripheral* PeripheralBus::peripheralAt(std::uint32_t address) const {
    // The unsigned subtraction wraps for an address below the base, so one comparison checks both
    // ends of the block: with base 0x40010800, address 0x40010400 gives 0xFFFFFC00 and misses.
    for (const auto& at : attached_)
        if (address - at.base < kBlock) return at.peripheral;
    return nullptr;
}

// lastHit_ is only a hint. It is checked against the list size and the block's base before use, so
// an index left stale when attach() re-sorts the list costs a scan, not a wrong model.
const PeripheralBus::Attached* PeripheralBus::attachedAt(std::uint32_t address) const {
    // A polling loop reads one register again and again: try the last peripheral first.
    if (lastHit_ < attached_.size() && address - attached_[lastHit_].base < kBlock) return &attached_[lastHit_];
    for (std::size_t i = 0; i < attached_.size(); ++i)
        if (address - attached_[i].base < kBlock) return &attached_[lastHit_ = i];
    return nullptr;
}

const PeripheralBus::Attached& PeripheralBus::find(std::uint32_t address) const {
    if (const Attached* at = attachedAt(address)) return *at;
    // The message lists what is attached, so a wrong address can be told from a model that was not
    // attached.
    std::string known;
    for (const auto& at : attached_)
        known += (known.empty() ? "" : ", ") + std::string(at.peripheral->name()) + " at " + hex32(at.base);
    throw RegisterAccessError("no peripheral answers at " + hex32(address) + " (modelled: " + known + ")");
}

std::uint32_t PeripheralBus::read(std::uint32_t address, unsigned size) {
    const Attached& at = find(address);
    // The model goes first: an access it refuses throws here and is not reported to observers.
    const std::uint32_t value = at.peripheral->read(address - at.base, size);
    if (!subscribers_.empty()) notify(at, address, size, false, value);
    return value;
}

void PeripheralBus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    const Attached& at = find(address);
    at.peripheral->write(address - at.base, size, value);
    // Observers get the value the caller passed, not what the register holds after the write.
    if (!subscribers_.empty()) notify(at, address, size, true, value);
}

std::optional<ReadRepeat> PeripheralBus::repeatRead(std::uint32_t address, unsigned size) {
    // Uses attachedAt() rather than find() because an unanswered address is an ordinary outcome
    // here, not an error.
    const Attached* at = attachedAt(address);
    if (!at) return std::nullopt;
    return at->peripheral->repeatRead(address - at->base, size);
}

void PeripheralBus::readsRepeated(std::uint32_t address, unsigned size, std::uint32_t value, std::uint64_t count,
                                  std::uint64_t firstInstructions, std::uint64_t stride) {
    const Attached& at = find(address);
    const std::uint32_t offset = address - at.base;
    at.peripheral->readsRepeated(offset, count);
    if (subscribers_.empty()) return;
    // One record is reused for the whole run, since only the instruction count differs between
    // reads: firstInstructions 100 with stride 3 reports 100, 103, 106.
    RegisterAccess access{at.peripheral->name(), at.peripheral->registerName(offset), offset, size, false, value, 0};
    for (std::uint64_t i = 0; i < count; ++i) {
        access.instructions = firstInstructions + i * stride;
        for (const auto& subscriber : subscribers_) subscriber.observer(access);
    }
}

void PeripheralBus::readsCounted(std::uint32_t address, std::uint64_t count) {
    const Attached& at = find(address);
    at.peripheral->readsRepeated(address - at.base, count);
}

void PeripheralBus::notifyRead(std::uint32_t address, unsigned size, std::uint32_t value, std::uint64_t instructions) {
    // With no subscribers the address is not looked up at all, so an unknown one does not throw.
    if (subscribers_.empty()) return;
    const Attached& at = find(address);
    const std::uint32_t offset = address - at.base;
    const RegisterAccess access{at.peripheral->name(), at.peripheral->registerName(offset), offset, size, false,
                                value, instructions};
    for (const auto& subscriber : subscribers_) subscriber.observer(access);
}

void PeripheralBus::notify(const Attached& at, std::uint32_t address, unsigned size, bool write,
                           std::uint32_t value) {
    // The offset keeps its byte position while the name is that of the containing register: a
    // 2-byte access at offset 6 is reported with offset 6 and the name of the register at 4. The
    // count is 0 if the bus was built without a counter.
    const std::uint32_t offset = address - at.base;
    const RegisterAccess access{at.peripheral->name(),
                                at.peripheral->registerName(offset),
                                offset,
                                size,
                                write,
                                value,
                                instructionCount_ ? instructionCount_() : 0};
    for (const auto& subscriber : subscribers_) subscriber.observer(access);
}

std::size_t PeripheralBus::subscribe(Observer observer) {
    subscribers_.push_back({nextId_, std::move(observer)});
    // Ids come from a counter, not from positions, so they stay valid when an earlier subscriber
    // is removed and the list shifts.
    return nextId_++;
}

void PeripheralBus::unsubscribe(std::size_t id) {
    std::erase_if(subscribers_, [id](const Subscriber& s) { return s.id == id; });
}

}  // namespace beamdraw::emu
