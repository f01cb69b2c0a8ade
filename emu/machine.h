// The device with a firmware image in its application slot, run on an emulated Cortex-M3.
//
// A Machine maps the device's memory, loads the image, lays out TaveloOS's service table
// (each slot a stub the machine intercepts and hands to HostServices) and the word at 0x100,
// and runs functions of the image on the host's stack, as TaveloOS calls the descriptor's
// entries. It starts as TaveloOS hands the device to an application: system clock at reset
// (HSI, 8 MHz) and port A's clock on (RCC APB2ENR IOPAEN).
//
// Every run is watched: an access outside mapped memory, a write into flash or into RAM the
// image does not own, a fetch from RAM, an instruction the M3 lacks, a bad peripheral register
// or a call that never returns stops the run with a FirmwareFault. An exception thrown by a
// host service stops the run and is rethrown by call() unchanged.
//
// Machines share nothing: any number may exist at once. After a fault a machine may still be
// called, but its RAM and peripherals hold whatever the faulting run left.
#pragma once

#include "emu/elf_image.h"
#include "emu/firmware_fault.h"
#include "emu/gpio.h"
#include "emu/host_services.h"
#include "emu/instruction_counter.h"
#include "emu/mapped_memory.h"
#include "emu/memory_map.h"
#include "emu/peripheral_bus.h"
#include "emu/rcc.h"
#include "emu/usart.h"
#include "emu/virtual_clock.h"
#include "emu/write_guard.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::emu {

class UnicornEngine;
struct MachineHooks;

struct MachineOptions {
    // Instructions one call may run before it counts as never returning.
    std::uint64_t instructionBudget = 50'000'000;
    // Stop on writes into RAM outside the image's data and the host stack.
    bool guardRamWrites = true;
    // The CPU keeps its PC exact at every instruction, so a fault always names the faulting
    // instruction; it nearly doubles the cost of running the image. Without it the machine
    // finds the instruction from the block the fault happened in: the only load or store of
    // the block that fits the access, or, if several fit, the list of them in the report.
    bool precisePc = false;
};

// The application's descriptor, the slot's first four words.
struct Descriptor {
    std::uint32_t titleAddress = 0;
    std::string title;
    std::uint32_t initEntry = 0;     // Thumb address (bit 0 set)
    std::uint32_t handlerEntry = 0;  // Thumb address (bit 0 set)
    std::uint32_t fourth = 0;
};

class Machine {
public:
    Machine(const ElfImage& image, HostServices& host, MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Reads the descriptor; throws GuestMemoryError if its title address is not mapped.
    Descriptor descriptor() const;

    // Runs the image's function at thumbAddress (bit 0 may be clear) on the host's stack until
    // it returns, and gives back its r0. Up to four arguments go in r0..r3. Throws
    // FirmwareFault, or a host service's exception.
    std::uint32_t call(std::uint32_t thumbAddress, std::initializer_list<std::uint32_t> arguments = {});
    std::uint32_t callInit() { return call(descriptor().initEntry); }
    std::uint32_t callHandler() { return call(descriptor().handlerEntry); }

    void setInstructionBudget(std::uint64_t instructions) { options_.instructionBudget = instructions; }
    std::uint64_t instructionBudget() const { return options_.instructionBudget; }
    // Instructions of the image executed since construction, and in the last call.
    std::uint64_t instructions() const { return counter_.total(); }
    std::uint64_t lastCallInstructions() const { return lastCallInstructions_; }
    VirtualClock& clock() { return clock_; }

    Rcc& rcc() { return rcc_; }
    Gpio& gpioA() { return gpioA_; }
    Gpio& gpioD() { return gpioD_; }
    Usart& usart1() { return usart1_; }
    PeripheralBus& bus() { return bus_; }
    GuestMemory& memory() { return memory_; }
    const WriteGuard& writeGuard() const { return guard_; }

    const ElfImage& image() const { return image_; }
    std::optional<Symbol> symbol(std::string_view name) const { return image_.symbol(name); }
    // The symbol's address; throws std::out_of_range naming it if the image lacks it.
    std::uint32_t symbolAddress(std::string_view name) const;
    // The symbol's bytes (as many as its size) as they are now in guest memory.
    std::vector<std::uint8_t> readSymbol(std::string_view name) const;
    std::uint32_t read32(std::uint32_t address) const { return memory_.read32(address); }
    std::uint32_t readSymbol32(std::string_view name) const { return read32(symbolAddress(name)); }

private:
    friend struct MachineHooks;

    void load();
    void mapMemory();
    void addHooks();
    // Stops the CPU; the first failure of a run is the one call() reports.
    void fail(std::exception_ptr failure) noexcept;
    void failWith(const std::function<FirmwareFault()>& makeFault) noexcept;
    FirmwareFault fault(FirmwareFault::Kind kind, FirmwareFault::Access access, std::uint64_t address,
                        unsigned size, std::uint64_t value, std::string detail, std::string advice) const;
    FirmwareFault faultFromEngine(int error) const;
    FirmwareFault guardFault(std::uint64_t address, unsigned size, std::uint64_t value) const;
    void locateFaultingInstruction(FirmwareFault::Details& details) const;

    std::uint32_t peripheralRead(std::uint32_t address, unsigned size);
    void peripheralWrite(std::uint32_t address, unsigned size, std::uint32_t value);
    void serviceCall(std::uint32_t stubAddress);
    void blockEntered(std::uint32_t address, std::uint32_t size);
    void ramWrite(std::uint64_t address, unsigned size, std::uint64_t value);
    void invalidAccess(int type, std::uint64_t address, unsigned size, std::uint64_t value);
    void interrupt(std::uint32_t number);

    ElfImage image_;
    HostServices& host_;
    MachineOptions options_;
    MappedMemory memory_;
    WriteGuard guard_;
    InstructionCounter counter_;
    VirtualClock clock_;
    Rcc rcc_;
    Gpio gpioA_{"GPIOA"};
    Gpio gpioD_{"GPIOD"};
    Usart usart1_{"USART1"};
    PeripheralBus bus_;

    bool running_ = false;
    std::exception_ptr failure_;
    std::uint64_t callStart_ = 0;
    // The block of the image the CPU entered last: a memory fault happened inside it.
    std::uint32_t lastBlock_ = 0, lastBlockSize_ = 0;
    std::uint64_t lastCallInstructions_ = 0;

    struct MmioPage {
        Machine* machine;
        std::uint32_t base;
    };
    std::vector<std::unique_ptr<MmioPage>> mmioPages_;
    // Last: the engine goes first, before the memory and models its callbacks reach.
    std::unique_ptr<UnicornEngine> engine_;
};

}  // namespace beamdraw::emu
