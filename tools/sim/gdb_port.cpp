#include "gdb_port.h"

#include "device/trace_writer.h"
#include "emu/machine/machine.h"
#include "emu/memory/memory_map.h"
#include "gdb/target_description.h"

#include <ostream>
#include <sstream>

namespace beamdraw::sim {
namespace {

namespace map = emu::memory_map;
using gdb::MemoryRegionInfo;
using Kind = emu::FirmwareFault::Kind;

std::vector<MemoryRegionInfo> regions(emu::Machine& machine) {
    // Flash is read-only to the client as to the image: GDB then places breakpoints with Z
    // packets and never writes into code.
    std::vector<MemoryRegionInfo> list{
        {MemoryRegionInfo::Type::Rom, map::kLowPage.base, map::kLowPage.size},
        {MemoryRegionInfo::Type::Rom, map::kHostFlash.base, map::kHostFlash.size},
        {MemoryRegionInfo::Type::Rom, map::kSlot.base, map::kSlot.size},
        {MemoryRegionInfo::Type::Ram, map::kRam.base, map::kRam.size},
    };
    // The peripheral pages: their registers read and write as the CPU's accesses do.
    for (const std::uint32_t page : machine.bus().pages())
        list.push_back({MemoryRegionInfo::Type::Ram, page, 0x1000});
    return list;
}

gdb::Signal signalFor(Kind kind) {
    switch (kind) {
    case Kind::UndefinedInstruction:
    case Kind::CpuException: return gdb::Signal::Ill;
    case Kind::BudgetExceeded: return gdb::Signal::Xcpu;
    default: return gdb::Signal::Segv;
    }
}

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
}

GdbPort::~GdbPort() = default;

void GdbPort::attach(emu::Machine& machine, std::uint32_t haltAddress) {
    machine_ = &machine;
    debug_ = machine.debug();
    server_->setMemoryMap(gdb::memoryMapXml(regions(machine)));
    if (debug_) debug_->haltAt(haltAddress);
}

emu::Debugger::Resume GdbPort::halted(const emu::DebugStop& stop) {
    if (stop.cause == emu::DebugStop::Cause::Fault) {
        faulted_ = true;
        faultSignal_ = signalFor(stop.fault->kind());
        const std::string report = std::string(stop.fault->what()) + "\n";
        out_ << report << std::flush;
        server_->output(report);
    }
    if (!server_->attached() && !released_)
        out_ << "gdb: halted at " << machine_->image().describeAddress(stop.pc) << "; waiting for the client"
             << std::endl;
    const bool first = !server_->attached();
    const auto haltedAt = std::chrono::steady_clock::now();
    const auto resume = server_->halted(reason(stop));
    if (hooks_.resumed) hooks_.resumed(std::chrono::steady_clock::now() - haltedAt);
    if (first && server_->attached()) out_ << "gdb: client attached" << std::endl;
    switch (resume) {
    case gdb::GdbServer::Resume::Continue: return Resume::Continue;
    case gdb::GdbServer::Resume::Step: return Resume::Step;
    case gdb::GdbServer::Resume::Detached: letGo("gdb: the client detached; the run goes on"); break;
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

void GdbPort::letGo(const char* why) {
    if (debug_) debug_->clear();
    breakpoints_.clear();
    released_ = true;
    out_ << why << std::endl;
}

bool GdbPort::interruptRequested() {
    switch (server_->pollWhileRunning()) {
    case gdb::GdbServer::Poll::Interrupt: return true;
    case gdb::GdbServer::Poll::Detached:
        if (!released_) letGo("gdb: the client left; the run goes on");
        return false;
    case gdb::GdbServer::Poll::Running: return false;
    }
    return false;
}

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

void GdbPort::runEnded(bool faulted) {
    server_->runEnded({faulted, faulted ? static_cast<unsigned>(faultSignal_) : 0u});
}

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

bool GdbPort::insertStopPoint(gdb::StopPointKind kind, std::uint32_t address, std::uint32_t length) {
    if (!debug_) return false;
    if (const auto watch = watchKind(kind)) return debug_->addWatchpoint(address, length, *watch);
    if (!debug_->addBreakpoint(address)) return false;
    breakpoints_[address & ~1u] = kind;
    return true;
}

bool GdbPort::removeStopPoint(gdb::StopPointKind kind, std::uint32_t address, std::uint32_t length) {
    if (!debug_) return false;
    if (const auto watch = watchKind(kind)) {
        debug_->removeWatchpoint(address, length, *watch);
        return true;
    }
    debug_->removeBreakpoint(address);
    breakpoints_.erase(address & ~1u);
    return true;
}

std::string GdbPort::monitor(std::string_view command) { return hooks_.monitor ? hooks_.monitor(command) : ""; }

void GdbPort::onHostCall(const device::HostCallRecord& record) {
    if (!tracing_) return;
    std::ostringstream line;
    device::TraceWriter writer(line);
    writer.onHostCall(record);
    out_ << "host call: " << line.str() << std::flush;
    server_->output(line.str());
}

}  // namespace beamdraw::sim
