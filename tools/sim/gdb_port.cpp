/*
 * Connects a GDB server to the emulated machine: the server's requests become calls on the
 * machine's debugger, and the debugger's stops become stop reasons for the client. The constructor
 * opens the port, attach() supplies the machine, and from then on halted() holds the CPU while a
 * client decides how it goes on. While the CPU runs, interruptRequested() polls the server for an
 * interrupt, a new client or a lost one. The stop points, the flash being programmed and the
 * tracing flag belong to the current client and are dropped together when it goes.
 */
#include "gdb_port.h"

#include "host_symbols.h"

#include "device/trace_writer.h"
#include "emu/machine/machine.h"
#include "emu/memory/memory_map.h"
#include "gdb/target_description.h"

#include <ostream>
#include <sstream>
#include <utility>

namespace beamdraw::sim {
namespace {

namespace map = emu::memory_map;
using gdb::MemoryRegionInfo;
using Kind = emu::FirmwareFault::Kind;

// Only the slot's entry carries a block size. It is the one FlashProgrammer insists on, so a
// client that follows the map erases in units that eraseFlash() accepts.
std::vector<MemoryRegionInfo> regions(emu::Machine& machine) {
    // TaveloOS's flash is read-only to the client as to the image; the slot is flash, which
    // GDB's `load` programs block by block (vFlash). Either way GDB places breakpoints with Z
    // packets and never writes into code.
    std::vector<MemoryRegionInfo> list{
        {MemoryRegionInfo::Type::Rom, map::kLowPage.base, map::kLowPage.size},
        {MemoryRegionInfo::Type::Rom, map::kHostFlash.base, map::kHostFlash.size},
        {MemoryRegionInfo::Type::Flash, map::kSlot.base, map::kSlot.size, FlashProgrammer::kBlockSize},
        {MemoryRegionInfo::Type::Ram, map::kRam.base, map::kRam.size},
    };
    // The peripheral pages: their registers read and write as the CPU's accesses do.
    for (const std::uint32_t page : machine.bus().pages())
        list.push_back({MemoryRegionInfo::Type::Ram, page, 0x1000});
    return list;
}

// A kind without a case of its own reaches the client as Segv.
gdb::Signal signalFor(Kind kind) {
    switch (kind) {
    case Kind::UndefinedInstruction:
    case Kind::CpuException: return gdb::Signal::Ill;
    case Kind::BudgetExceeded: return gdb::Signal::Xcpu;
    default: return gdb::Signal::Segv;
    }
}

// Nullopt means that the kind is no watchpoint; insertStopPoint() and removeStopPoint() then
// handle it as a breakpoint.
std::optional<emu::WatchKind> watchKind(gdb::StopPointKind kind) {
    switch (kind) {
    case gdb::StopPointKind::Write: return emu::WatchKind::Write;
    case gdb::StopPointKind::Read: return emu::WatchKind::Read;
    case gdb::StopPointKind::Access: return emu::WatchKind::Access;
    default: return std::nullopt;
    }
}

}  // namespace

GdbPort::GdbPort(const ListenAddress& endpoint, std::ostream& out, Hooks hooks)
    : out_(out), hooks_(std::move(hooks)) {
    // The server needs the memory map, which needs the machine: it is made in attach(); bind
    // now so a busy port is an error before anything runs.
    server_ = std::make_unique<gdb::GdbServer>(endpoint, *this, gdb::cortexM3TargetXml(), "");
    server_->serveFile(hostSymbolFile());
}

GdbPort::~GdbPort() = default;

// Has to come before the first halt, since halted() uses machine_ without a test. debug_ may be
// null, which is why the other methods check it. The stop requested at haltAddress is the one
// where halted() waits for a client.
void GdbPort::attach(emu::Machine& machine, std::uint32_t haltAddress) {
    machine_ = &machine;
    debug_ = machine.debug();
    server_->setMemoryMap(gdb::memoryMapXml(regions(machine)));
    if (debug_) debug_->haltAt(haltAddress);
}

// Blocks until the client, a signal or a lost connection ends the hold. Only a step is passed back
// as Step; the other outcomes return Continue, and a kill or a stop signal is reported through its
// hook instead.
emu::Debugger::Resume GdbPort::halted(const emu::DebugStop& stop) {
    // This stands before the early return below, so a fault is printed and its signal kept for
    // runEnded() even when no client is attached.
    if (stop.cause == emu::DebugStop::Cause::Fault) {
        faulted_ = true;
        faultSignal_ = signalFor(stop.fault->kind());
        const std::string report = std::string(stop.fault->what()) + "\n";
        out_ << report << std::flush;
        server_->output(report);
    }
    // The flag is cleared by the first call whatever its cause, so only that halt waits for a
    // client to arrive.
    const bool first = std::exchange(firstHalt_, false);
    if (!first && !server_->attached()) return Resume::Continue;  // no client: nothing to hold the CPU for
    // From here the CPU is held, whatever ends the hold.
    struct Release {
        GdbPort& port;
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
        // As a destructor this runs on each return below and on an exception too, so a hold cannot
        // be left without its release.
        ~Release() { port.release(since); }
    } const release{*this};
    // Bit 0 of a code address is the Thumb marker and no part of the location: 0x08006101 is kept
    // as 0x08006100.
    haltedAt_ = stop.pc & ~1u;
    hold(first ? "halted before its first instruction, until a debugger (GDB) lets it run" : holdText(stop));
    if (first && !server_->attached()) {
        out_ << "gdb: halted at " << machine_->image().describeAddress(stop.pc) << "; waiting for the client"
             << std::endl;
        if (!server_->awaitClient()) {
            letGo("gdb: stopped by a signal");
            if (hooks_.stopSignal) hooks_.stopSignal();
            return Resume::Continue;
        }
        out_ << "gdb: client attached" << std::endl;
    }
    gdb::StopReason why = reason(stop);
    // attaching_ was set by interruptRequested(). It may be cleared only here, after hold(),
    // because holdText() reads it to word the halt. The empty reason keeps the new client from
    // being told of an interrupt it never sent.
    if (std::exchange(attaching_, false)) why = {};  // the halt a new client finds
    const auto resume = server_->halted(why);
    switch (resume) {
    case gdb::GdbServer::Resume::Continue:
    case gdb::GdbServer::Resume::RunOn: return Resume::Continue;
    case gdb::GdbServer::Resume::Step: return Resume::Step;
    case gdb::GdbServer::Resume::Detached:
        letGo("gdb: the client " + server_->lastHangUp() + "; the run goes on" + listeningNote());
        break;
    case gdb::GdbServer::Resume::Killed:
        letGo("gdb: the client killed the run");
        if (hooks_.kill) hooks_.kill();
        break;
    case gdb::GdbServer::Resume::Stopped:
        letGo("gdb: stopped by a signal");
        if (hooks_.stopSignal) hooks_.stopSignal();
        break;
    }
    return Resume::Continue;
}

void GdbPort::hold(const std::string& how) {
    holding_ = true;
    if (hooks_.holding) hooks_.holding(how);
}

// holding_ is already false when the hook runs. The hook gets the length of the hold, taken from
// the steady clock so that setting the system time cannot distort it.
void GdbPort::release(std::chrono::steady_clock::time_point since) {
    holding_ = false;
    if (hooks_.resumed) hooks_.resumed(std::chrono::steady_clock::now() - since);
}

std::string GdbPort::holdText(const emu::DebugStop& stop) const {
    switch (stop.cause) {
    case emu::DebugStop::Cause::Breakpoint:
        // A stop at no breakpoint of the client's is the halt a `monitor reset halt` asked for.
        return breakpoints_.count(stop.pc & ~1u) != 0
                   ? "halted by the debugger at a breakpoint"
                   : "halted by the debugger before the first instruction of the initialisation entry (reset halt)";
    case emu::DebugStop::Cause::Watchpoint: return "halted by the debugger at a watchpoint";
    case emu::DebugStop::Cause::Step: return "halted by the debugger, stepping";
    case emu::DebugStop::Cause::Fault: return "halted by the debugger at a fault";
    // An interrupt may be the client's own request or the halt for a new client; the return after
    // the switch tells them apart by attaching_.
    case emu::DebugStop::Cause::Interrupt: break;
    }
    return attaching_ ? "halted for the debugger that attached" : "halted by the debugger";
}

std::string GdbPort::listeningNote() const {
    return " (the next client to attach to " + server_->address() + ":" + std::to_string(server_->port()) +
           " finds the device halted)";
}

// Runs both when a client goes and when one attaches, so that nobody inherits another's points.
// The debugger's points and the two records of them here must be cleared together, or a later
// removal would look for points that are no longer set. Flash programming that was not finished is
// discarded without reaching the machine.
void GdbPort::forgetClient() {
    if (debug_) debug_->clear();
    breakpoints_.clear();
    watchpoints_.clear();
    flash_ = FlashProgrammer{};
    tracing_ = false;
}

void GdbPort::letGo(const std::string& why) {
    forgetClient();
    out_ << why << std::endl;
}

// True asks for the CPU to be halted. For a new client the old state is cleared first, and
// attaching_ is set so that the halt that follows is presented as an attach. A client that has
// gone leaves the run going.
bool GdbPort::interruptRequested() {
    switch (server_->pollWhileRunning()) {
    case gdb::GdbServer::Poll::Interrupt: return true;
    case gdb::GdbServer::Poll::Attach:
        forgetClient();
        attaching_ = true;
        out_ << "gdb: client attached; the device halts for it" << std::endl;
        return true;
    case gdb::GdbServer::Poll::Detached:
        letGo("gdb: the client " + server_->lastHangUp() + "; the run goes on" + listeningNote());
        return false;
    case gdb::GdbServer::Poll::Running: return false;
    }
    return false;
}

// Translates the debugger's stop into the protocol's terms. A reason left at its defaults names no
// cause, which is the answer for a breakpoint stop that the client did not set. Otherwise the kind
// stored at insertion is reported, so the client hears of the point as it asked for it.
gdb::StopReason GdbPort::reason(const emu::DebugStop& stop) const {
    using Cause = gdb::StopReason::Cause;
    gdb::StopReason r;
    switch (stop.cause) {
    case emu::DebugStop::Cause::Breakpoint: {
        const auto found = breakpoints_.find(stop.pc);
        if (found == breakpoints_.end()) return r;  // the halt at the entry: no breakpoint of the client's
        r.cause = Cause::Breakpoint;
        r.point = found->second;
        return r;
    }
    case emu::DebugStop::Cause::Step: r.cause = Cause::Step; return r;
    case emu::DebugStop::Cause::Watchpoint:
        r.cause = Cause::Watchpoint;
        r.dataAddress = stop.dataAddress;
        r.point = stop.watch == emu::WatchKind::Read     ? gdb::StopPointKind::Read
                  : stop.watch == emu::WatchKind::Access ? gdb::StopPointKind::Access
                                                         : gdb::StopPointKind::Write;
        return r;
    case emu::DebugStop::Cause::Interrupt:
        r.cause = Cause::Interrupt;
        r.signal = gdb::Signal::Int;
        return r;
    case emu::DebugStop::Cause::Fault:
        r.cause = Cause::Fault;
        r.signal = signalFor(stop.fault->kind());
        return r;
    }
    return r;
}

// Passes on the signal that halted() kept from the fault; a run that ended without one reports 0.
void GdbPort::runEnded(bool faulted) {
    server_->runEnded({faulted, faulted ? static_cast<unsigned>(faultSignal_) : 0u});
}

// Before attach(), or on a machine without a debugger, registers read as 0, memory reads give no
// bytes, register writes are dropped and memory writes fail.
std::uint32_t GdbPort::readRegister(unsigned number) { return debug_ ? debug_->reg(number) : 0; }

void GdbPort::writeRegister(unsigned number, std::uint32_t value) {
    if (debug_) debug_->setReg(number, value);
}

std::vector<std::uint8_t> GdbPort::readMemory(std::uint32_t address, std::size_t length) {
    return debug_ ? debug_->read(address, length) : std::vector<std::uint8_t>{};
}

bool GdbPort::writeMemory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    return debug_ && debug_->write(address, bytes);
}

// The debugger is asked first and the point recorded only if it agrees, so the records hold no
// point that was refused. Breakpoints are keyed with bit 0 cleared: one set at 0x08006101 is found
// again under 0x08006100. Their length is not used.
bool GdbPort::insertStopPoint(gdb::StopPointKind kind, std::uint32_t address, std::uint32_t length) {
    if (!debug_) return false;
    if (const auto watch = watchKind(kind)) {
        if (!debug_->addWatchpoint(address, length, *watch)) return false;
        watchpoints_.insert({address, length, *watch});
        return true;
    }
    if (!debug_->addBreakpoint(address)) return false;
    breakpoints_[address & ~1u] = kind;
    return true;
}

// Removing a point that is not there is an error (E04), as the client should know what it set.
bool GdbPort::removeStopPoint(gdb::StopPointKind kind, std::uint32_t address, std::uint32_t length) {
    if (!debug_) return false;
    if (const auto watch = watchKind(kind)) {
        // Address, length and kind must all match the insertion: a 4-byte write watch is not
        // removed by a request for 2 bytes at the same address.
        const auto found = watchpoints_.find({address, length, *watch});
        if (found == watchpoints_.end()) return false;
        watchpoints_.erase(found);
        debug_->removeWatchpoint(address, length, *watch);
        return true;
    }
    const auto found = breakpoints_.find(address & ~1u);
    // The kind has to match as well, so a request that names another kind of breakpoint at this
    // address leaves the point in place.
    if (found == breakpoints_.end() || found->second != kind) return false;
    breakpoints_.erase(found);
    debug_->removeBreakpoint(address);
    return true;
}

gdb::MonitorResult GdbPort::monitor(std::string_view command) {
    return hooks_.monitor ? hooks_.monitor(command) : gdb::MonitorResult{};
}

// The slot is read from the machine on each call, but the programmer uses the bytes only for the
// first erase of a series.
bool GdbPort::eraseFlash(std::uint32_t address, std::uint32_t length) {
    return machine_ && flash_.erase(address, length, machine_->memory().read(map::kSlot.base, map::kSlot.size));
}

bool GdbPort::writeFlash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    return flash_.write(address, bytes);
}

// finish() has already emptied the programmer when the hook is called, so after a refusal the
// client has to erase and write again. The debugger is told of new code only once the hook has
// accepted the slot.
bool GdbPort::finishFlash() {
    const auto slot = flash_.finish();
    if (!slot) return true;  // nothing was erased: nothing changes
    if (!hooks_.flashed || !hooks_.flashed(*slot)) return false;
    // The CPU stands in the old code: it fetches the new bytes when it goes on.
    if (debug_) debug_->codeChanged();
    return true;
}

// The record is formatted once, so the simulator's output and the client show the same text; only
// the former gets the prefix.
void GdbPort::onHostCall(const device::HostCallRecord& record) {
    if (!tracing_) return;
    std::ostringstream line;
    device::TraceWriter writer(line);
    writer.onHostCall(record);
    out_ << "host call: " << line.str() << std::flush;
    server_->output(line.str());
}

}  // namespace beamdraw::sim
