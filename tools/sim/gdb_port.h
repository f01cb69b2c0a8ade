// beamdraw-sim's GDB port (--gdb): the GDB stub plugged into the emulated machine.
//
// The machine calls it from inside the CPU when it halts (a breakpoint, a watchpoint, a
// step, Ctrl-C from the client, a fault); it then serves the client until the client lets
// the CPU go on, all on the simulator's one thread, so while the image is halted nothing
// else of the run moves either: not the device's time, not the link, not the screen.
//
// The client's `monitor` commands, what only this simulator offers, are the simulator's:
// GdbPort hands them to the MonitorCommands it is given. So is a `load`: the slot it
// programmed goes to the simulator, which puts it in the machine.
//
// One client at a time; when it detaches or leaves, the run goes on alone until the next
// client attaches, which finds the device halted (gdb::GdbServer).
#pragma once

#include "flash_programmer.h"

#include "device/host_call.h"
#include "emu/hooks/debug_support.h"
#include "gdb/gdb_server.h"
#include "gdb/target.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <string>

namespace beamdraw::emu {
class Machine;
}

namespace beamdraw::sim {

class GdbPort : public emu::Debugger, public gdb::Target, public device::HostCallObserver {
public:
    struct Hooks {
        std::function<gdb::MonitorResult(std::string_view)> monitor;  // a monitor command
        std::function<void()> kill;                                   // the client killed the run
        std::function<void()> stopSignal;                             // SIGINT/SIGTERM while halted
        // The CPU is held from now on (waiting for the first client, or a client's halt), and
        // how, in words for the page; `resumed` follows once it goes on, with how long it stood.
        std::function<void(const std::string&)> holding;
        std::function<void(std::chrono::steady_clock::duration)> resumed;
        // A `load` finished with this slot; false if the machine could not take it.
        std::function<bool(const FlashedSlot&)> flashed;
    };

    // Listens at once. Throws gdb::GdbServerError.
    GdbPort(const ListenAddress& endpoint, std::ostream& out, Hooks hooks);
    ~GdbPort() override;

    // Before the run: the machine to debug; the first halt comes at the address (the
    // initialisation entry), and waits for the client.
    void attach(emu::Machine& machine, std::uint32_t haltAddress);
    // A descriptor readable on SIGINT/SIGTERM: a wait for the client ends on it.
    void setStopDescriptor(int descriptor) { server_->setStopDescriptor(descriptor); }
    const std::string& address() const { return server_->address(); }
    std::uint16_t port() const { return server_->port(); }
    // The run is over: a client waiting on it learns how.
    void runEnded(bool faulted);
    // `monitor trace on|off`: each host call goes to the client's console and the output.
    void setTracing(bool on) { tracing_ = on; }
    // Whether the CPU is held at this moment, for a client or waiting for one (not a guess
    // from a pause). The hooks' `holding` and `resumed` tell when this changes.
    bool holdingCpu() const { return holding_; }
    // Where the CPU halted, whatever the client has written into the PC since.
    std::uint32_t haltedAt() const { return haltedAt_; }

    // emu::Debugger
    Resume halted(const emu::DebugStop& stop) override;
    bool interruptRequested() override;

    // gdb::Target
    std::uint32_t readRegister(unsigned number) override;
    void writeRegister(unsigned number, std::uint32_t value) override;
    std::vector<std::uint8_t> readMemory(std::uint32_t address, std::size_t length) override;
    bool writeMemory(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
    bool insertStopPoint(gdb::StopPointKind kind, std::uint32_t address, std::uint32_t length) override;
    bool removeStopPoint(gdb::StopPointKind kind, std::uint32_t address, std::uint32_t length) override;
    gdb::MonitorResult monitor(std::string_view command) override;
    bool eraseFlash(std::uint32_t address, std::uint32_t length) override;
    bool writeFlash(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
    bool finishFlash() override;

    // device::HostCallObserver
    void onHostCall(const device::HostCallRecord& record) override;

private:
    gdb::StopReason reason(const emu::DebugStop& stop) const;
    // How the CPU is held at this stop, for the page.
    std::string holdText(const emu::DebugStop& stop) const;
    void hold(const std::string& how);
    void release(std::chrono::steady_clock::time_point since);
    // Forgets the client's stop points, trace and half-done load: the run goes on undisturbed.
    void forgetClient();
    void letGo(const std::string& why);
    std::string listeningNote() const;

    std::ostream& out_;
    Hooks hooks_;
    std::unique_ptr<gdb::GdbServer> server_;
    emu::Machine* machine_ = nullptr;
    emu::DebugSupport* debug_ = nullptr;
    std::map<std::uint32_t, gdb::StopPointKind> breakpoints_;
    std::multiset<std::tuple<std::uint32_t, std::uint32_t, emu::WatchKind>> watchpoints_;
    FlashProgrammer flash_;
    gdb::Signal faultSignal_ = gdb::Signal::Segv;
    bool faulted_ = false;
    bool firstHalt_ = true;   // the halt at the entry, which waits for the first client
    bool attaching_ = false;  // this halt is for a client that just took the session
    bool holding_ = false;
    std::uint32_t haltedAt_ = 0;
    bool tracing_ = false;
};

}  // namespace beamdraw::sim
