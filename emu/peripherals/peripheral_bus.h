// The peripherals' address map: which model answers at which address, as data. The
// machine maps the bus's 4 KiB pages into the CPU as I/O (uc_mmio_map), so ordinary
// memory runs at full speed and only peripheral accesses come here.
//
// Observers see every register access in order (tests check the order of the start-up's
// writes; traces print them). With no observer the bus only dispatches to the model.
#pragma once

#include "emu/peripherals/peripheral.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace beamdraw::emu {

struct RegisterAccess {
    std::string_view peripheral;  // "USART1"
    std::string_view name;        // "SR"
    std::uint32_t offset = 0;     // from the peripheral's base
    unsigned size = 0;            // 1, 2 or 4 bytes
    bool write = false;
    std::uint32_t value = 0;      // written, or read
    // Instructions counted when the access happened (the machine counts a block of
    // instructions when the block begins, so this includes the rest of the current block).
    std::uint64_t instructions = 0;
};

class PeripheralBus {
public:
    using Observer = std::function<void(const RegisterAccess&)>;
    using InstructionCount = std::function<std::uint64_t()>;

    explicit PeripheralBus(InstructionCount instructionCount = {});

    // Places a model (not owned) at base, a multiple of the 1 KiB peripheral block.
    void attach(std::uint32_t base, Peripheral& peripheral);
    // The 4 KiB pages that hold at least one model, in address order.
    std::vector<std::uint32_t> pages() const;
    Peripheral* peripheralAt(std::uint32_t address) const;

    // Throw RegisterAccessError for an address no model answers or a register a model lacks.
    std::uint32_t read(std::uint32_t address, unsigned size);
    void write(std::uint32_t address, unsigned size, std::uint32_t value);
    // The next reads at address, as Peripheral::repeatRead; nullopt where no model answers.
    std::optional<ReadRepeat> repeatRead(std::uint32_t address, unsigned size);
    // `count` reads at address, each returning value, were accounted without being made: the
    // model counts them, and observers see each one, the first at firstInstructions and one
    // every `stride` instructions after it, as if they had been made.
    void readsRepeated(std::uint32_t address, unsigned size, std::uint32_t value, std::uint64_t count,
                       std::uint64_t firstInstructions, std::uint64_t stride);
    // The model's side alone, and the observers' alone (one read each), for reads of several
    // registers that interleave.
    void readsCounted(std::uint32_t address, std::uint64_t count);
    void notifyRead(std::uint32_t address, unsigned size, std::uint32_t value, std::uint64_t instructions);

    // Someone watches the accesses: every access must come through read() and write().
    bool observed() const { return !subscribers_.empty(); }

    // Observers must not subscribe or unsubscribe from inside a notification.
    std::size_t subscribe(Observer observer);
    void unsubscribe(std::size_t id);

private:
    struct Attached {
        std::uint32_t base;
        Peripheral* peripheral;
    };
    struct Subscriber {
        std::size_t id;
        Observer observer;
    };

    const Attached& find(std::uint32_t address) const;
    // The model answering at address (the last one hit tried first), or null.
    const Attached* attachedAt(std::uint32_t address) const;
    void notify(const Attached& at, std::uint32_t address, unsigned size, bool write, std::uint32_t value);

    InstructionCount instructionCount_;
    std::vector<Attached> attached_;
    mutable std::size_t lastHit_ = 0;
    std::vector<Subscriber> subscribers_;
    std::size_t nextId_ = 1;
};

}  // namespace beamdraw::emu
