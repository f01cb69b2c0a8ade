// Shared pieces of the core's tests: the fixture image and a host that records its calls.
#pragma once

#include "emu/hooks/debug_support.h"
#include "emu/loader/elf_image.h"
#include "emu/machine/host_services.h"
#include "emu/machine/machine.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace beamdraw::emu::test {

inline std::filesystem::path fixturePath(const char* name) { return std::filesystem::path(BEAMDRAW_EMU_FIXTURES) / name; }

inline ElfImage coreImage() { return ElfImage::load(fixturePath("core_fixture.elf")); }

// Answers every service with a programmable result and keeps the calls in order.
class RecordingHost : public HostServices {
public:
    std::function<std::uint32_t(const ServiceCall&, GuestMemory&)> answer = [](const ServiceCall&, GuestMemory&) {
        return 0u;
    };
    std::vector<ServiceCall> calls;

    std::uint32_t call(const ServiceCall& call, GuestMemory& memory) override {
        calls.push_back(call);
        return answer(call, memory);
    }
};

// A fresh machine on the fixture image with its own host.
struct FixtureMachine {
    explicit FixtureMachine(MachineOptions options = {})
        : machine(coreImage(), host, options) {}

    std::uint32_t run(const char* function, std::initializer_list<std::uint32_t> arguments = {}) {
        return machine.call(machine.symbolAddress(function), arguments);
    }

    RecordingHost host;
    Machine machine;
};

// A debugger that counts its halts and lets the machine go on after each.
class HaltCounter : public Debugger {
public:
    unsigned halts = 0;
    Resume halted(const DebugStop&) override {
        ++halts;
        return Resume::Continue;
    }
    bool interruptRequested() override { return false; }
};

}  // namespace beamdraw::emu::test
