/*
 * Carries out the text commands a GDB client sends and answers each with text to show. run trims
 * the line and splits it into a verb and the rest, handles reset itself because that answer also
 * carries a halt flag, and passes everything else to text. There the button, link and trace
 * commands go through the callbacks in MonitorActions, while the screen and time are read directly
 * from the display and the machine.
 */
#include "monitor_commands.h"

#include "command/script.h"

#include "common/duration.h"
#include "device/png_writer.h"
#include "emu/machine/machine.h"

#include <stdexcept>

namespace beamdraw::sim {
namespace {

constexpr std::string_view kHelp =
    "monitor commands:\n"
    "  press            push the button\n"
    "  send TEXT        send TEXT and a NUL over the link (escapes \\n \\t \\r \\\\ \\0 \\xHH)\n"
    "  screen FILE.png  write the screen as it is now\n"
    "  time             device time and instructions executed\n"
    "  trace on|off     show each host call here\n"
    "  reset            start the application again as TaveloOS does, when the CPU runs on\n"
    "  reset halt       the same, halted before the first instruction of its entry\n"
    "  help             this list\n";

// A newline is removed from the end only; spaces and tabs go from both ends. The result is a view
// into the caller's text and lives no longer than it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

}  // namespace

// The display, machine and guard are kept by reference and must outlive this object; the actions
// are owned.
MonitorCommands::MonitorCommands(MonitorActions actions, const device::Display& display, unsigned scale,
                                 emu::Machine& machine, const ProtectedFiles& guard)
    : actions_(std::move(actions)), display_(display), scale_(scale), machine_(machine), guard_(guard) {}

gdb::MonitorResult MonitorCommands::run(std::string_view command) {
    command = trim(command);
    const auto space = command.find(' ');
    // Without a space, find gives npos and substr takes the whole command as the verb.
    const std::string_view verb = command.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view{} : trim(command.substr(space));

    // Any other argument, as in "reset now", falls through to text and ends as an unknown command.
    if (verb == "reset" && (rest.empty() || rest == "halt")) {
        if (!actions_.restarter) return {"reset: this run cannot start the application again\n"};
        const bool halt = rest == "halt";
        // The flag is true for "reset halt" alone and tells the caller to stay halted after the
        // restart.
        return {actions_.restarter->restartApplication(halt ? RestartKind::Halted : RestartKind::AtOnce) + "\n", halt};
    }
    return {text(verb, rest, command)};
}

std::string MonitorCommands::text(std::string_view verb, std::string_view rest, std::string_view command) {
    if (verb == "press" && rest.empty()) {
        actions_.press();
        return "button pushed: the application sees it at its next button read\n";
    }
    if (verb == "send") {
        std::string bytes;
        try {
            bytes = command::decodeEscapes(std::string(rest));
        } catch (const std::invalid_argument& e) {
            return std::string("send: ") + e.what() + "\n";
        }
        // Added after decoding, so the terminator is there whatever was typed and is part of the
        // count: "send hi" reports 3 bytes.
        bytes += '\0';
        const std::string queued = "queued " + std::to_string(bytes.size()) + " bytes (the text and its NUL)";
        switch (actions_.send(bytes)) {
        case SendOutcome::OnTheLink: return queued + " on the link\n";
        case SendOutcome::WaitsForTheApplication:
            return queued + ": the sender starts once the application is up (its initialisation has returned)\n";
        // Leaves the switch for the refusal below; the other two outcomes have returned by then.
        case SendOutcome::TooMuchWaiting: break;
        }
        return "send: refused, the link has more than " + std::to_string(kMaxQueuedSeconds) +
               " s of bytes queued already; let the run go on first\n";
    }
    if (verb == "screen") {
        if (rest.empty()) return "screen: give a file, e.g. monitor screen now.png\n";
        try {
            // Failures to write, a file refused by the guard among them, come back as an answer to
            // the client, so a mistyped name does not end the run.
            device::PngWriter(scale_).write(display_, std::string(rest), &guard_);
        } catch (const std::exception& e) {
            return std::string("screen: ") + e.what() + "\n";
        }
        return "screen written to " + std::string(rest) + "\n";
    }
    if (verb == "time" && rest.empty()) {
        return "device time " + formatDuration(machine_.clock().now()) + ", " + std::to_string(machine_.instructions()) +
               " instructions of the image\n";
    }
    if (verb == "trace" && (rest == "on" || rest == "off")) {
        actions_.trace(rest == "on");
        return std::string("host-call trace ") + (rest == "on" ? "on" : "off") + "\n";
    }
    if (verb == "help" && rest.empty()) return std::string(kHelp);
    // Also reached by known verbs with unexpected arguments, such as "press twice" or "trace
    // maybe"; the whole trimmed command is quoted back.
    return "unknown monitor command '" + std::string(command) + "'\n" + std::string(kHelp);
}

}  // namespace beamdraw::sim
