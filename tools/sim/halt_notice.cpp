/*
 * Stands in front of another debugger: puts each halt into words, reports it, has that debugger
 * serve the halt, and reports again after it returns, passing its answer back unchanged.
 */
#include "halt_notice.h"

namespace beamdraw::sim {

emu::Debugger::Resume HaltNotice::halted(const emu::DebugStop& stop) {
    using Cause = emu::DebugStop::Cause;
    std::string how = "halted by the debugger";
    // The first halt gets this text whatever its cause, even a breakpoint.
    if (first_) how = "halted before its first instruction, until a debugger (GDB) lets it run";
    else if (stop.cause == Cause::Breakpoint) how = "halted by the debugger at a breakpoint";
    else if (stop.cause == Cause::Watchpoint) how = "halted by the debugger at a watchpoint";
    else if (stop.cause == Cause::Step) how = "halted by the debugger, stepping";
    else if (stop.cause == Cause::Fault) how = "halted by the debugger at a fault";
    first_ = false;
    if (halted_) halted_(how);
    const Resume resume = debugger_.halted(stop);
    if (resumed_) resumed_();
    return resume;
}

}  // namespace beamdraw::sim
