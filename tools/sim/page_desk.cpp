/*
 * Turns text typed on the page and scripts dropped there into bytes for the line, and says
 * beforehand what the commands will do. compose() and script() both build their sends through
 * paced(), which works out the line time from the stored pacing settings. script() then passes its
 * sends to noteTraps(), which puts each command through the same prediction that check() uses.
 * Errors of the command library leave deviceText() and script() as web::BadCommand, with the text
 * unchanged.
 */
#include "page_desk.h"

#include "command/device_text.h"
#include "command/interpreter_model.h"
#include "command/script.h"

#include <sstream>

namespace beamdraw::sim {

std::string PageDesk::deviceText(std::string_view utf8) const {
    try {
        return command::toDeviceText(utf8, command::Unshowable::Refuse).bytes;
    } catch (const command::UnshowableText& e) {
        throw web::BadCommand(e.what());
    }
}

// The line time is one frame time for each byte, NULs included, plus one pause for each NUL. For
// "AB", NUL, "CD", NUL that is six frame times and the pauses computed for "AB" and for "CD".
web::PageSend PageDesk::paced(std::string bytes, std::optional<std::uint64_t> pauseAfterNul) const {
    web::PageSend send;
    command::PaceSettings settings = pacing_;
    // Overrides a copy, so a script's pause holds for this send and leaves the desk's own settings
    // as they were.
    if (pauseAfterNul) settings.fixedPause = pauseAfterNul;
    std::uint64_t line = bytes.size() * command::frameTime(settings.baud);
    // A command's pause follows its NUL; the bytes of a @raw line have none.
    std::size_t from = 0;
    for (std::size_t nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', from)) {
        line += command::pauseAfter(std::string_view(bytes).substr(from, nul - from), settings);
        from = nul + 1;
    }
    // Moved only now: the size and the loop above still needed the bytes.
    send.bytes = std::move(bytes);
    send.pauseAfterNul = pauseAfterNul;
    send.linePicoseconds = line;
    return send;
}

web::PageSend PageDesk::compose(std::string_view typed) const {
    if (typed.find('\0') != std::string_view::npos)
        throw web::BadCommand("a NUL ends a command: send the parts one by one");
    // Adds the character '\0'; a string literal "\0" would add nothing. An empty command becomes a
    // lone NUL.
    return paced(std::string(typed) + '\0');
}

web::CommandCheck PageDesk::check(std::string_view typed) const {
    const command::Prediction prediction = command::predict(typed);
    web::CommandCheck check;
    for (const command::HostCall& call : prediction.calls) check.calls.push_back(command::describe(call));
    for (const command::TrapNote& note : prediction.traps)
        check.traps.push_back(note.detail + " (" + std::string(command::trapName(note.trap)) + ")");
    return check;
}

web::Dropped PageDesk::script(std::string_view bytes, std::string_view name) const {
    using Kind = command::ScriptEvent::Kind;
    std::istringstream in{std::string(bytes)};
    command::Script script;
    try {
        script = command::parseScript(in, std::string(name));
    } catch (const command::ScriptError& error) {
        throw web::BadCommand(error.what());
    }
    web::Dropped dropped;
    std::uint64_t silence = 0;
    std::optional<std::uint64_t> pauseAfterNul = pacing_.fixedPause;
    for (command::ScriptEvent& event : script.events) {
        switch (event.kind) {
        // Successive pauses add up and go to the next send, both as its silence and in its line
        // time; then the sum starts again from zero.
        case Kind::Send:
            dropped.sends.push_back(paced(std::move(event.bytes), pauseAfterNul));
            dropped.sends.back().silenceBefore = silence;
            dropped.sends.back().linePicoseconds += silence;
            silence = 0;
            break;
        case Kind::Pause: silence += event.picoseconds; break;
        // Holds for the sends that follow, until another such event; those already built keep
        // theirs.
        case Kind::PauseAfterNul: pauseAfterNul = event.picoseconds; break;
        case Kind::Press:
            dropped.notes.push_back(std::string(name) + ":" + std::to_string(event.line) +
                                    ": @press is left out: push the page's button");
            break;
        case Kind::Baud:
            throw web::BadCommand(std::string(name) + ":" + std::to_string(event.line) +
                                  ": @baud is not taken from a dropped script: the page's sender keeps the line's rate");
        }
    }
    if (dropped.sends.empty()) throw web::BadCommand(std::string(name) + ": the script sends nothing");
    // The notes are also a member of the first argument: this works because noteTraps() reads only
    // the sends while it appends.
    noteTraps(dropped, dropped.notes);
    return dropped;
}

void PageDesk::noteTraps(const web::Dropped& dropped, std::vector<std::string>& notes) {
    std::size_t trapped = 0;
    std::string first;
    for (const web::PageSend& send : dropped.sends) {
        const std::string_view bytes(send.bytes);
        std::size_t from = 0;
        for (std::size_t nul = bytes.find('\0'); nul != std::string_view::npos; nul = bytes.find('\0', from)) {
            const std::string_view text = bytes.substr(from, nul - from);
            from = nul + 1;
            const command::Prediction prediction = command::predict(text);
            if (prediction.traps.empty()) continue;
            // Every trapped command is counted, but only the first three are quoted, each with at
            // most 40 bytes and its first trap.
            if (++trapped <= 3)
                first += (first.empty() ? "" : "; ") + std::string(text.substr(0, 40)) + ": " +
                         std::string(command::trapName(prediction.traps.front().trap));
        }
    }
    if (trapped > 0)
        notes.push_back(std::to_string(trapped) + " of the commands fall into a trap (the check shows where), e.g. " + first);
}

}  // namespace beamdraw::sim
