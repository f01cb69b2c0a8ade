#include "sender.h"

#include "port.h"
#include "stop_signals.h"

#include <algorithm>
#include <chrono>

namespace beamdraw::send {

std::optional<command::ScriptEvent> CommandList::next() {
    if (next_ == commands_.size()) return std::nullopt;
    command::ScriptEvent event;
    event.bytes = commands_[next_++];
    event.bytes.push_back('\0');
    return event;
}

Sender::Sender(Port& port, command::PaceSettings pacing, StopSignals& stops, ProgressFn progress)
    : port_(port), pacing_(std::move(pacing)), stops_(stops), progress_(std::move(progress)) {}

std::uint64_t Sender::now() const {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) * 1000;
}

void Sender::waitUntil(std::uint64_t picoseconds) {
    if (!port_.paced()) return;
    const std::uint64_t at = now();
    if (picoseconds > at) stops_.sleep(picoseconds - at);
}

SendTotals Sender::run(EventSource& events) {
    using Kind = command::ScriptEvent::Kind;
    lineFreeAt_ = now();
    while (!totals_.stopped) {
        const auto event = events.next();
        if (!event) break;
        switch (event->kind) {
        case Kind::Send: sendBytes(event->bytes); break;
        case Kind::Pause:
            totals_.pausePicoseconds += event->picoseconds;
            lineFreeAt_ = std::max(lineFreeAt_, now()) + event->picoseconds;
            waitUntil(lineFreeAt_);
            break;
        case Kind::PauseAfterNul: pacing_.fixedPause = event->picoseconds; break;
        case Kind::Baud:
            port_.drain();
            waitUntil(lineFreeAt_);
            port_.setBaud(event->baud);
            pacing_.baud = event->baud;
            break;
        case Kind::Press:
            notes_.push_back("line " + std::to_string(event->line) +
                             ": @press is left out: the sender cannot push the device's button");
            break;
        }
        if (stops_.stopped()) totals_.stopped = true;
    }
    port_.drain();
    waitUntil(lineFreeAt_);
    return totals_;
}

// Writes the bytes up to each NUL in one go, then pauses behind the NUL.
void Sender::sendBytes(const std::string& bytes) {
    std::size_t from = 0;
    while (from < bytes.size()) {
        const std::size_t nul = bytes.find('\0', from);
        const std::size_t end = nul == std::string::npos ? bytes.size() : nul + 1;
        const std::string_view piece(bytes.data() + from, end - from);
        port_.write(piece);
        const std::uint64_t wire = piece.size() * command::frameTime(pacing_.baud);
        lineFreeAt_ = std::max(lineFreeAt_, now()) + wire;
        totals_.wirePicoseconds += wire;
        totals_.bytes += piece.size();
        command_.add(nul == std::string::npos ? piece : piece.substr(0, piece.size() - 1));
        if (nul != std::string::npos) afterNul();
        from = end;
    }
}

void Sender::afterNul() {
    ++totals_.commands;
    const std::uint64_t pause = command_.pause(pacing_);
    command_.clear();
    totals_.pausePicoseconds += pause;
    if (progress_) progress_(totals_);
    // No pause owed: the next command follows back to back out of the port's queue, as the
    // line would carry it. Draining here would put the sender's own wake-up delay between
    // the commands, a gap the user did not ask for and that hides the device's overrun.
    if (!port_.paced() || pause == 0) return;
    port_.drain();
    lineFreeAt_ = std::max(lineFreeAt_, now()) + pause;
    waitUntil(lineFreeAt_);
}

}  // namespace beamdraw::send
