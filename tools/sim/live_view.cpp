/*
 * Turns a running simulation into snapshots for the page's server. As an observer, onHostCall
 * marks the screen dirty and keeps the latest calls as text; betweenCalls turns that mark into a
 * new screen version, looks at the elapsed time and publishes when due, then hands back what the
 * page asked for. publish copies the framebuffer, the report's figures and the kept calls into one
 * LiveSnapshot and moves it into the exchange, which the server reads from its side. After the
 * run, holdUntilStopped keeps the process waiting for a stop signal.
 */
#include "live_view.h"

#include "device/display.h"
#include "device/lamps.h"
#include "device/services.h"

#include "command/interpreter_model.h"

#include <signal.h>

#include <algorithm>

namespace beamdraw::sim {
namespace {

std::string lampName(device::LampMode mode) {
    switch (mode) {
    case device::LampMode::Off: return "off";
    case device::LampMode::On: return "on";
    case device::LampMode::BlinkSlow: return "blink-slow";
    case device::LampMode::BlinkFast: return "blink-fast";
    }
    // Reached for a value outside the four enumerators, which then reads as a dark lamp.
    return "off";
}

// Wall-clock time, since the figure is compared outside this process; the publishing intervals use
// the steady clock instead, which a change of the system time cannot disturb.
std::int64_t unixMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A call as the sender's check writes it: colours by name and hex, a text as its text.
std::string shown(const device::HostCallRecord& record) {
    const device::ServiceInfo* info = device::findService(record.slot);
    std::string text;
    if (info) {
        command::HostCall call;
        call.service = info->service;
        call.args.assign(record.arguments.begin(), record.arguments.end());
        call.text = record.text.value_or("");
        text = command::describe(call);
    } else {
        // A slot without a known service still gets a line, from the recorded name and the raw
        // numbers: arguments 3 and 7 come out as "(3, 7)" after the name.
        text = std::string(record.service) + "(";
        for (std::size_t i = 0; i < record.arguments.size(); ++i)
            text += (i ? ", " : "") + std::to_string(record.arguments[i]);
        text += ")";
    }
    // A zero result is left out, so a line without " = " means the call returned 0.
    if (record.result != 0) text += " = " + std::to_string(record.result);
    return text;
}

}  // namespace

// The server takes references to the exchange and the desk, so both members must stay declared
// before it: they are then built first and destroyed last. The snapshot published here gives the
// page the current framebuffer before the run has produced anything.
LiveView::LiveView(const ListenAddress& address, const device::Display& display, std::unique_ptr<PageDesk> desk,
                   web::PageIdentity identity)
    : display_(display), desk_(std::move(desk)), server_(address, exchange_, *desk_, {}, std::move(identity)) {
    web::LiveSnapshot waiting;
    for (unsigned row = 0; row < device::Display::kHeight; ++row) {
        const auto pixels = display_.framebufferRow(row);
        // The snapshot holds the rows end to end: row 2 starts at index 2 * kWidth.
        std::copy(pixels.begin(), pixels.end(), waiting.screen.begin() + row * device::Display::kWidth);
    }
    exchange_.publish(std::move(waiting));
}

// The dirty mark is set before the button filter returns, and it only notes that something was
// drawn; the pixels are read later, in publish.
void LiveView::onHostCall(const device::HostCallRecord& record) {
    const device::ServiceInfo* info = device::findService(record.slot);
    if (info && device::drawsOnScreen(info->service)) screenDirty_ = true;
    // An idle application reads the button all the time: only a push is worth a line.
    if (record.service == "Host_ReadButton" && record.result != 1) return;
    // lineWriter_ keeps writing to this same stream, so the previous call's text must be cleared
    // first or each entry would contain all the earlier ones.
    line_.str({});
    lineWriter_.onHostCall(record);
    std::string line = line_.str();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lastCalls_.push_back({std::move(line), shown(record)});
    // With kLastCalls at 16, the 17th entry pushes out the first.
    if (lastCalls_.size() > kLastCalls) lastCalls_.pop_front();
}

// Several drawing calls since the last visit make one new version. The change is recorded before
// the early return below, so a visit that comes too soon to publish still leaves
// screenUnpublished_ set for a later one.
web::PageRequests LiveView::betweenCalls(const std::function<const RunReport&()>& report) {
    if (screenDirty_) {
        screenDirty_ = false;
        screenUnpublished_ = true;
        ++screenVersion_;
        screenChangedAtUnixUs_ = unixMicroseconds();
    }
    const auto now = Clock::now();
    // Less than 1 ms after the last look, nothing is taken from the exchange; an empty answer here
    // does not mean that the page asked for nothing.
    if (now - lastLook_ < kLookInterval) return {};
    lastLook_ = now;
    const auto since = now - lastPublish_;
    // A new screen goes out 3 ms after the last snapshot but not after 1 ms; with an unchanged
    // screen the figures wait for the full 100 ms.
    if ((screenUnpublished_ && since >= kScreenInterval) || since >= kFiguresInterval)
        publish(report(), web::RunPhase::Running);
    return exchange_.takeRequests();
}

void LiveView::publish(const RunReport& report, web::RunPhase phase, std::string how) {
    web::LiveSnapshot snapshot;
    snapshot.phase = phase;
    snapshot.title = report.title;
    snapshot.buildId = report.buildId;
    if (phase == web::RunPhase::Halted) snapshot.halt = std::move(how);
    if (phase == web::RunPhase::Ended) {
        snapshot.ending = report.ending;
        snapshot.fault = report.fault;
        // True when each start was matched by a leave: 2 starts and 2 leaves count, 2 starts and 1
        // leave do not, and neither does a run with none of either.
        snapshot.left = report.leaves > 0 && report.leaves == report.starts;
    }
    for (unsigned row = 0; row < device::Display::kHeight; ++row) {
        const auto pixels = display_.framebufferRow(row);
        std::copy(pixels.begin(), pixels.end(), snapshot.screen.begin() + row * device::Display::kWidth);
    }
    snapshot.screenVersion = screenVersion_;
    snapshot.screenChangedAtUnixUs = screenChangedAtUnixUs_;
    snapshot.greenLamp = lampName(report.green);
    snapshot.redLamp = lampName(report.red);
    snapshot.devicePicoseconds = report.virtualPicoseconds;
    snapshot.wallPicoseconds = report.wallPicoseconds;
    snapshot.handlerCalls = report.handlerCalls;
    snapshot.commandsSent = report.commandsSent;
    snapshot.commandsDrawn = report.commandsDrawn;
    snapshot.link.bytesSent = report.bytesSent;
    snapshot.link.taken = report.link.taken;
    // Garbled bytes are not part of this sum; they have their own figure.
    snapshot.link.lost = report.link.overruns + report.link.receiverOff;
    snapshot.link.garbled = report.link.garbled;
    snapshot.link.why = lossReasons(report);
    snapshot.lastCalls.assign(lastCalls_.begin(), lastCalls_.end());
    exchange_.publish(std::move(snapshot));
    // Any snapshot carries the current pixels, so it settles a waiting screen change whatever
    // caused it. The time is taken after the copy, so both intervals count from the end of this
    // publication.
    screenUnpublished_ = false;
    lastPublish_ = Clock::now();
}

// SIGINT and SIGTERM are blocked before sigwait, which needs them pending rather than delivered.
// They are set to be ignored before the old mask returns: that discards a second one already
// pending, which would otherwise take effect on unblocking.
void LiveView::holdUntilStopped() {
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stopSignals, &previous);
    int signal = 0;
    ::sigwait(&stopSignals, &signal);
    // The stop is under way: a second signal (timeout(1) sends one to the child and one to
    // its group) must not kill the process before it has ended with its own exit code.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace beamdraw::sim
