#include "simulator.h"

#include "common/printable.h"

#include "application_restart.h"
#include "button_presses.h"
#include "gdb_port.h"
#include "image_reload.h"
#include "live_input.h"
#include "live_view.h"
#include "machine_environment.h"
#include "monitor_commands.h"
#include "coverage_output.h"
#include "outputs.h"
#include "pty_link.h"
#include "quiet_calls.h"
#include "sim_host.h"
#include "slot_images.h"
#include "stop_aware_output.h"

#include "command/pacing.h"
#include "command/script.h"
#include "device/button.h"
#include "device/call_counter.h"
#include "device/display.h"
#include "device/font.h"
#include "device/lamps.h"
#include "device/speed_table.h"
#include "device/tavelo_host.h"
#include "emu/hooks/debug_support.h"
#include "emu/link/ir_link.h"
#include "emu/machine/machine.h"
#include "emu/memory/memory_map.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <ostream>
#include <utility>

#include <unistd.h>

namespace beamdraw::sim {
namespace {

constexpr std::uint32_t kMenuLeave = 0;
// Where a call into the image returns to in the host's loop (memory_map.h: behind `blx r4`).
constexpr std::uint32_t kHostReturn = emu::memory_map::kHostTurn + 4;
// How often the machine lets the host look for a stop signal inside a call: a few
// milliseconds of wall time at the slowest (a call that does little but host calls).
constexpr std::uint64_t kPulseInstructions = 100'000;
// The pseudo-terminal's bytes are taken only while the line has less than this queued
// (about 150 bytes at 76800 baud): a writer faster than the line is held back by the terminal.
constexpr std::uint64_t kPtyQueue = 20 * kMillisecond;
// How often (in device time) the link's feeder looks for what the page sends.
constexpr std::uint64_t kPageLook = 1 * kMillisecond;
// While the device receives, the link looks for the pseudo-terminal's bytes this often
// (device time): what arrives in the middle of a command reaches the receive loop in time.
constexpr std::uint64_t kPtyLook = 20'000'000;  // 20 us

// Prints each command as the firmware takes it from the receiver.
class CommandEcho {
public:
    explicit CommandEcho(std::ostream& out) : out_(out) {}
    void take(std::uint8_t byte) {
        if (byte != 0) {
            pending_ += static_cast<char>(byte);
            return;
        }
        out_ << "received: " << printable(pending_) << std::endl;
        pending_.clear();
    }

private:
    std::ostream& out_;
    std::string pending_;
};

// Counts the calls that draw, so the cycle can tell after each handler call whether it drew
// without looking up services by name.
class DrawingCalls : public device::HostCallObserver {
public:
    void onHostCall(const device::HostCallRecord& record) override { onRepeatedHostCall(record, 1, {}); }
    void onRepeatedHostCall(device::HostCallRecord record, std::uint64_t times,
                            const std::function<std::uint64_t(std::uint64_t)>&) override {
        const device::ServiceInfo* info = device::findService(record.slot);
        if (info && device::drawsOnScreen(info->service)) count_ += times;
    }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
};

std::unique_ptr<command::ScriptFile> openIfGiven(const std::optional<std::filesystem::path>& path) {
    return path ? command::ScriptFile::open(*path) : nullptr;
}

}  // namespace

// The host's side of the run: TaveloOS's menu and handler cycle, run by the machine between
// two calls into the image (emu::CallCycle), so one emulation start serves the whole run.
struct Simulator::Parts : emu::CallCycle, ApplicationRestarter {

    Parts(SimConfig c, std::ostream& o, std::optional<PageTwin> t)
        : config(std::move(c)),
          twin(std::move(t)),
          out(o),
          image(emu::ElfImage::load(config.elf)),
          font(device::Font::load(config.font)),
          script(openIfGiven(config.script)),
          tavelo(display, font, button, lamps, environment),
          presses(button),
          host(tavelo, environment, presses),
          gdbPort(makeGdbPort()),
          coverage(CoverageOutput::make(config.coverage, image)),
          machine(image, host, machineOptions()),
          echo(o) {
        // Refused targets stop the run before it begins (the trace's file is begun here).
        if (config.png)
            picture.emplace(display, *config.png, config.scale, std::chrono::nanoseconds(config.watchInterval / 1000),
                            &files.forPicture);
        if (config.trace) trace = std::make_unique<TraceFile>(*config.trace, config.traceIdleButton, &files.forTrace);
        live = std::make_unique<LiveInput>(LiveOptions{config.pty, config.pty, config.realtime, !twin});
        if (!twin) {
            auto stopTaken = [input = live.get()] { return input->stopTaken(); };
            standardOutput.emplace(std::cout, STDOUT_FILENO, live->signalDescriptor(), stopTaken);
            standardError.emplace(std::cerr, STDERR_FILENO, live->signalDescriptor(), stopTaken);
        }
        if (config.ptyLink) ptyLink = std::make_unique<PtyLink>(*config.ptyLink, live->pty()->path());

        environment.bind(machine);
        environment.setSpeedDelay(config.speedDelay);
        for (const SpeedChange& change : config.speedChanges)
            environment.scheduleClock(change.atPicoseconds, device::speedSetting(change.speed)->rccCfgr);
        tavelo.setCosts(config.costs);
        if (heldToWall()) environment.onServiceTime([this](std::uint64_t, std::uint64_t done) { holdAndTake(done); });

        link = emu::IrLink::connect(machine, config.baud);
        link->onTaken([this](std::uint8_t byte) {
            // A call still taking bytes is working, not stuck: its limit counts from here.
            machine.restartCallLimits();
            if (this->config.echo) echo.take(byte);
        });
        if (config.maxTime != 0) machine.setDeadline(config.maxTime);
        machine.setInstructionBudget(emu::Machine::kNever);
        machine.setCallTimeLimit(config.callLimit);
        // Inside a long call too, a stop signal ends the run within a fraction of a second.
        machine.setPulse(kPulseInstructions, [this] {
            const int signal = live->stopSignalled();
            if (signal == 0) return;
            noteStop(signal);
            machine.requestStop();
        });

        tavelo.subscribe(calls);
        tavelo.subscribe(drawing);
        if (gdbPort) {
            gdbPort->setStopDescriptor(live->signalDescriptor());
            tavelo.subscribe(*gdbPort);
        }
        if (picture) tavelo.subscribe(*picture);
        if (trace) tavelo.subscribe(*trace);
        if (config.serve) {
            web::PageIdentity identity;
            if (twin) identity = {twin->port, false};
            view = std::make_unique<LiveView>(*config.serve, display, makeDesk(), std::move(identity));
            tavelo.subscribe(*view);
        }
        if (config.reload) reload = std::make_unique<ImageReload>(config.elf, out);
    }

    // The page's desk, pacing as the simulator paces what the page sends.
    std::unique_ptr<PageDesk> makeDesk() {
        command::PaceSettings pacing = paceSettings;
        if (pauseAfterNul) pacing.fixedPause = pauseAfterNul;
        else if (!config.pacing) pacing.fixedPause = 0;
        return twin && twin->desk ? twin->desk(pacing) : std::make_unique<PageDesk>(pacing);
    }

    std::unique_ptr<GdbPort> makeGdbPort() {
        if (!config.gdb) return nullptr;
        GdbPort::Hooks hooks;
        hooks.monitor = [this](std::string_view command) { return monitor->run(command); };
        hooks.kill = [this] {
            stopped = true;
            report.ending = "killed by the debugger";
            machine.requestStop();
        };
        hooks.stopSignal = [this] {
            noteStop(live->takeStopSignal());
            machine.requestStop();
        };
        // The page shows the hold as it happens, from the stub's own halt.
        hooks.holding = [this](const std::string& how) {
            if (!view) return;
            fillReport(live->wallPicoseconds());
            view->publish(report, web::RunPhase::Halted, how);
        };
        // Device time stood still: a paced run does not race to catch up with the wall clock.
        hooks.resumed = [this](std::chrono::steady_clock::duration held) {
            live->holdClock(held);
            if (!view) return;
            fillReport(live->wallPicoseconds());
            view->publish(report, web::RunPhase::Running);
        };
        hooks.flashed = [this](const FlashedSlot& slot) {
            images.flashed(machine, slot, now());
            return true;
        };
        auto port = std::make_unique<GdbPort>(*config.gdb, out, std::move(hooks));
        monitor = std::make_unique<MonitorCommands>(
            MonitorActions{[this] { presses.pressNow(now(), PressCause::Debugger); },
                           [this](std::string_view bytes) { return sendFromDebugger(bytes); },
                           [this](bool on) { gdbPort->setTracing(on); }, this},
            display, config.scale, machine, files.forScreen);
        return port;
    }

    // The debugger is a sender too, of whole commands (their NULs included). Before the
    // application is up they wait, as the script's sender does, or the first byte would fall
    // on a receiver not yet switched on; and a command of the script's in the middle of being
    // sent is not cut in two.
    SendOutcome sendFromDebugger(std::string_view bytes) {
        std::size_t waiting = bytes.size();
        for (const std::string& command : heldForStart) waiting += command.size();
        for (const std::string& command : typedWaiting) waiting += command.size();
        const std::uint64_t limit = std::uint64_t{kMaxQueuedSeconds} * kSecond;
        const std::uint64_t frame = command::frameTime(link->senderBaud());
        if (link->senderFreeAt() > now() + limit || waiting * frame > limit) return SendOutcome::TooMuchWaiting;
        // A NUL escaped into the text ends a command there: each is paced behind its own.
        for (std::size_t end; (end = bytes.find('\0')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
            if (applicationUp)
                typedWaiting.emplace_back(bytes.substr(0, end + 1));
            else
                heldForStart.emplace_back(bytes.substr(0, end + 1));
        }
        if (!applicationUp) return SendOutcome::WaitsForTheApplication;
        sendTypedUnlessMidCommand();
        return SendOutcome::OnTheLink;
    }

    void sendHeld() {
        for (std::string& command : std::exchange(heldForStart, {})) typedWaiting.push_back(std::move(command));
        sendTypedUnlessMidCommand();
    }

    // ApplicationRestarter (application_restart.h).
    std::string restartApplication(RestartKind kind) override {
        if (phase == Phase::Over) return "the run is over: there is no application to start again";
        if (kind == RestartKind::AfterLeave) {
            restartAfterLeave = true;
            presses.pressNow(now(), PressCause::Restart);
            return "the button is pushed: the application leaves, and TaveloOS starts it again";
        }
        restartPending = true;
        applicationUp = false;
        presses.applicationLeft(now());  // the application is gone: a press that came is used up
        emu::DebugSupport* debug = machine.debug();
        if (insideHostTurn || !gdbPort || !gdbPort->holdingCpu() || !debug)
            return "the application starts again as TaveloOS starts it";
        // The debugger holds the CPU. Inside a call (or about to make one), the CPU goes to the
        // host's turn instead, on the host's stack, and the host starts the application there;
        // a call that has returned is the host's as usual, and the restart comes behind it.
        // Where it halted counts, not where the client has moved the PC since (a `load` sets it).
        namespace map = emu::memory_map;
        const std::uint32_t pc = gdbPort->haltedAt();
        callAbandoned = pc != map::kHostTurn && pc != kHostReturn;
        debug->setReg(13, static_cast<std::uint32_t>(map::kHostStack.end()));
        debug->setReg(15, map::kHostTurn);
        if (kind == RestartKind::Halted) {
            haltAtStart = true;
            return "the application starts again as TaveloOS starts it: halted before the first instruction of its "
                   "initialisation entry";
        }
        return "the application starts again as TaveloOS starts it when the CPU runs on";
    }

    emu::MachineOptions machineOptions() {
        emu::MachineOptions options;
        options.debugger = gdbPort.get();
        options.pollFastForward = options.idleSkip = options.runBlocks = !config.exact;
        options.blocks = coverage ? coverage->observer() : nullptr;
        return options;
    }

    // The sender starts once the application is up: the person at the other end sends
    // after starting it, so the first bytes do not fall on a receiver still switched off.
    // The script is read as it is sent: the link asks for what the sender will have put
    // on the line a little ahead of the device's time, so memory holds that much of it,
    // not the whole script.
    // What the live view's page sends is fed the same way, taken from its queue only as the
    // line has room, so what waits stays counted (and bounded) in the page's queue; the feeder
    // runs inside handler calls too, so the page's commands reach the line when they would,
    // drawing or not (a pause that is too short loses what the device would lose).
    void startScript() {
        link->pause(now());
        if (!script) scriptDone = true;
        if (script || view || heldToWall()) link->setFeeder([this](std::uint64_t at) { return feed(at); });
    }

    // The link asks for what its senders will have sent: the script's next bytes, what the
    // page sends, and what arrived on the pseudo-terminal meanwhile (the device held to the
    // wall clock).
    std::uint64_t feed(std::uint64_t at) {
        std::uint64_t again = scriptDone ? emu::IrLink::kNoMoreFrames : feedScript(at);
        if (view) {
            // Between two of the script's commands the script's feeder sends the page's; once
            // the script is done (or without one) the page's go on the line by themselves.
            if (scriptDone)
                while (link->senderFreeAt() <= at + kSendAhead && sendFromPage()) {
                }
            again = std::min(again, at + kPageLook);
        }
        if (heldToWall()) {
            holdAndTake(at);
            again = std::min(again, at + kPtyLook);
        }
        return again;
    }

    // The pseudo-terminal's bytes go onto the line as they arrived, nothing added, unless
    // the user asked the simulator to pace them (--repace-pty).
    bool heldToWall() const { return config.pty && !config.repacePty; }

    // Holds the device back to the wall clock up to `until` and takes what arrived on the
    // pseudo-terminal meanwhile; the device is still at its current time (inside a host
    // service, in the receive loop or between calls), so a byte goes onto the line when it came.
    void holdAndTake(std::uint64_t until) {
        if (const int signal = live->holdUntil(until); signal != 0) {
            noteStop(signal);
            machine.requestStop();
        }
        if (link->senderFreeAt() <= now() + kPtyQueue) takePty(live->takeArrivals());
    }

    // Each byte from the pseudo-terminal at the moment it arrived; with --pty-lines a line
    // end (CR, LF, CR LF) is the NUL.
    void takePty(const std::vector<PtyArrival>& arrivals) {
        if (arrivals.empty()) return;
        // Bytes held back by a full intake were there when the last take made room: on the
        // device's clock, not the wall's, which is ahead of it whenever the device lags.
        const std::uint64_t roomMadeAt = std::exchange(lastPtyTake, now());
        for (const PtyArrival& arrival : arrivals) {
            std::uint64_t at = live->virtualOf(arrival.at);
            if (arrival.heldBack) at = std::min(at, roomMadeAt);
            for (const std::uint8_t byte : arrival.bytes) {
                std::uint8_t sent = byte;
                if (config.ptyLines) {
                    const bool lf = byte == '\n', cr = byte == '\r';
                    const bool partOfCrLf = lf && lastWasCr;
                    lastWasCr = cr;
                    if (partOfCrLf) continue;
                    if (lf || cr) sent = 0;
                }
                if (config.repacePty)
                    send(sent, true);
                else
                    link->sendAt(sent, at);
            }
        }
    }

    static constexpr std::uint64_t kSendAhead = 50 * kMillisecond;

    // Queues the script's events up to twice kSendAhead beyond `at`; when to be asked again
    // (with kSendAhead still queued: asked seldom, the link's quiet stretches stay long).
    std::uint64_t feedScript(std::uint64_t at) {
        using command::ScriptEvent;
        while (!scriptDone && link->senderFreeAt() <= at + 2 * kSendAhead) {
            if (sending < pendingEvent.bytes.size()) {
                send(static_cast<std::uint8_t>(pendingEvent.bytes[sending++]), false);
                continue;
            }
            // Between two of the script's commands: what the debugger and the page send.
            sendTyped();
            sendFromPage();
            auto next = script->reader().next();
            if (!next) {
                scriptDone = true;
                break;
            }
            pendingEvent = std::move(*next);
            sending = 0;
            switch (pendingEvent.kind) {
            case ScriptEvent::Kind::Send: break;
            case ScriptEvent::Kind::Pause: link->pause(pendingEvent.picoseconds); break;
            case ScriptEvent::Kind::PauseAfterNul: pauseAfterNul = pendingEvent.picoseconds; break;
            case ScriptEvent::Kind::Press: presses.pressAt(link->senderFreeAt(), PressCause::Script); break;
            case ScriptEvent::Kind::Baud:
                link->setSenderBaud(pendingEvent.baud);
                paceSettings.baud = pendingEvent.baud;
                break;
            }
            if (pendingEvent.kind != ScriptEvent::Kind::Send) pendingEvent.bytes.clear();
        }
        if (scriptDone) {
            pendingEvent = {};
            return emu::IrLink::kNoMoreFrames;
        }
        const std::uint64_t freeAt = link->senderFreeAt();
        return freeAt > kSendAhead ? freeAt - kSendAhead : 0;
    }

    // The script's bytes, and a live sender's (GDB's monitor send, the pseudo-terminal with
    // --repace-pty): both paced, the pause behind each NUL added by the simulator.
    void send(std::uint8_t byte, bool live) {
        if (live)
            link->sendNow(byte);
        else
            link->send(byte);
        command::CommandText& command = live ? liveCommand : pacedCommand;
        if (byte != 0) {
            command.add(static_cast<char>(byte));
            return;
        }
        const std::uint64_t pause = pauseBehind(command);
        command.clear();
        if (pause > 0) link->pause(pause);
    }

    // The sender's pause behind a command's NUL: the fixed one, or as long as the command
    // keeps the application drawing, or none with pacing off.
    std::uint64_t pauseBehind(const command::CommandText& command) {
        // The device draws at the clock in force (a host that switched speed slows it down).
        if (const std::uint32_t hz = machine.rcc().sysclkHz(); hz > 0) paceSettings.clockHz = hz;
        return pauseAfterNul ? *pauseAfterNul : config.pacing ? command.pause(paceSettings) : 0;
    }

    std::uint64_t now() { return machine.clock().now(); }

    // The host's menu works a little before each call into the application.
    void hostOverhead() {
        machine.clock().advance(config.handlerOverhead);
        report.overheadTime += config.handlerOverhead;
    }

    bool timeIsUp() { return config.maxTime != 0 && now() >= config.maxTime; }

    // The sender has nothing more and every byte it sent has been taken or lost. A live
    // sender (the pseudo-terminal, or the page without a script) may always send more.
    bool scriptUsedUp() { return senderHasNoMore() && now() >= link->senderFreeAt(); }

    // The sender has sent all it will and every byte is taken or lost; the line is free once
    // its last frame has gone (senderFreeAt).
    bool senderHasNoMore() {
        // A debugging session without a script ends when the client ends it (or pushes the button).
        if (config.gdb && !config.script) return false;
        const bool liveOnly = config.pty || (config.serve && !config.script);
        return !liveOnly && scriptDone && link->drained() && !machine.usart1().holding();
    }

    void noteStop(int signal) {
        stopped = true;
        {
            const std::lock_guard lock(stopMutex);
            if (!stopReason.empty()) {
                report.ending = stopReason;
                return;
            }
        }
        report.ending = "stopped by a signal (" + (signal != 0 ? describeStopSignal(signal) : "SIGINT/SIGTERM") + ")";
    }

    // What the live view's page asked for: what it sends goes out as the remote sender sends
    // it, with the sender's pause behind each NUL; its buttons push the device's button,
    // restart the application (the button, then TaveloOS starts it again) or reset it.
    void servePage() {
        const web::PageRequests requests = view->betweenCalls([this]() -> const RunReport& {
            fillReport(live->wallPicoseconds());
            return report;
        });
        if (requests.presses > 0) presses.pressNow(now(), PressCause::Page);
        if (requests.restarts > 0) restartApplication(RestartKind::AfterLeave);
        if (requests.resets > 0) restartApplication(RestartKind::AtOnce);
    }

    void sendTypedUnlessMidCommand() {
        const bool scriptMidCommand = !scriptDone && pendingEvent.kind == command::ScriptEvent::Kind::Send &&
                                      sending > 0 && sending < pendingEvent.bytes.size();
        if (!scriptMidCommand) sendTyped();
    }

    // What the debugger sends: a command sent while the script's sender is in the middle of
    // a command waits for its NUL (the script's feeder sends it there), so neither is cut in two.
    void sendTyped() {
        for (; !typedWaiting.empty(); typedWaiting.pop_front()) {
            const std::string& bytes = typedWaiting.front();  // its NUL included
            for (const char byte : bytes) link->sendNow(static_cast<std::uint8_t>(byte));
            command::CommandText typed;
            typed.add(std::string_view(bytes).substr(0, bytes.size() - 1));
            if (const std::uint64_t pause = pauseBehind(typed); pause > 0) link->pause(pause);
        }
    }

    // The next thing the page sends, if any, onto the line (a command the page sends while
    // the script's sender is in the middle of one waits for its NUL: the script's feeder sends
    // it there, so neither is cut in two). The twin waits for its real device's sender, so
    // both put it on their lines together. False when nothing was sent.
    bool sendFromPage() {
        if (!view || (twin && twin->ready && !twin->ready())) return false;
        std::optional<web::PageSend> page = view->takeSend();
        if (!page) return false;
        if (page->silenceBefore > 0) link->pause(page->silenceBefore);
        command::CommandText command;
        for (const char byte : page->bytes) {
            link->sendNow(static_cast<std::uint8_t>(byte));
            if (byte != '\0') {
                command.add(byte);
                continue;
            }
            const std::uint64_t pause = page->pauseAfterNul ? *page->pauseAfterNul : pauseBehind(command);
            command.clear();
            if (pause > 0) link->pause(pause);
        }
        if (twin && twin->send) twin->send(*page);
        return true;
    }

    // With --wait-for-page the run starts once a page watches (or a stop signal comes).
    bool waitForPage() {
        out << "serve: waiting for a page to open " << view->url() << std::endl;
        while (!view->waitForPage(std::chrono::milliseconds(50))) {
            const LiveEvents events = live->service(0, false);  // the pty's bytes wait for the run
            if (events.stop) {
                noteStop(events.signal);
                return false;
            }
        }
        live->restartClock();  // the device's time starts with the run, not with the wait
        return true;
    }

    // Looks at the outside world between two handler calls.
    void serviceLive() {
        if (view) servePage();
        // With enough queued on the line, the pseudo-terminal waits: its writer blocks.
        const bool takeBytes = link->senderFreeAt() <= now() + kPtyQueue;
        const LiveEvents events = live->service(now(), takeBytes);
        takePty(events.arrivals);
        if (events.presses > 0) {
            presses.pressNow(now(), PressCause::Key);
        }
        if (events.stop) noteStop(events.signal);
    }

    // The machine hands the processor to the host: before the first call and after each.
    std::optional<emu::GuestCall> next(std::optional<std::uint32_t> result) override {
        struct HostTurn {
            bool& inside;
            explicit HostTurn(bool& flag) : inside(flag) { inside = true; }
            ~HostTurn() { inside = false; }
        } turn(insideHostTurn);
        link->sync();
        // The call under way was dropped (a reset while a debugger held it): its result is nothing.
        if (std::exchange(callAbandoned, false) && phase != Phase::Over) return startApplication();
        switch (phase) {
        case Phase::Menu: return startApplication();
        case Phase::Init:
            applicationUp = true;
            sendHeld();
            if (report.starts++ == 0) {
                startScript();
                for (const std::uint64_t at : config.pressTimes) presses.pressAt(at, PressCause::AtTime);
            }
            return betweenHandlerCalls();
        case Phase::Handler: return afterHandlerCall(result.value_or(kMenuLeave));
        case Phase::Over: break;
        }
        return std::nullopt;
    }

    // The menu starts the application: its initialisation entry.
    std::optional<emu::GuestCall> startApplication() {
        descriptor = machine.descriptor();
        environment.applyDue();
        hostOverhead();
        phase = Phase::Init;
        applicationUp = false;
        restartPending = false;
        if (std::exchange(haltAtStart, false) && machine.debug()) machine.debug()->haltAt(descriptor.initEntry);
        return emu::GuestCall{descriptor.initEntry, {}};
    }

    // A handler call counts once it has begun, and draws once it took a NUL and made drawing calls.
    void countHandlerCall() {
        ++report.handlerCalls;
        if (link->counts().nulsTaken > nulsBefore && drawing.count() > drawnBefore) ++report.commandsDrawn;
    }

    // The run ended inside a handler call (a debugger's kill, a stop signal, max time, a
    // fault): it counts as the calls that returned do, so the summary's figures agree with
    // the host calls it made and the commands it took.
    void countCallCutShort() {
        if (phase == Phase::Handler) countHandlerCall();
        phase = Phase::Over;
    }

    std::optional<emu::GuestCall> afterHandlerCall(std::uint32_t result) {
        countHandlerCall();
        if (picture && config.watch) picture->writeIfChanged();
        if (result != kMenuLeave) return betweenHandlerCalls();
        const auto cause = presses.applicationLeft(now());
        ++report.leaves;
        report.ending = std::string(describe(cause.value_or(PressCause::Script)));
        if (std::exchange(restartAfterLeave, false) || restartPending) return startApplication();
        if (report.starts > config.restarts) return end();
        return startApplication();
    }

    // The host's work between two handler calls, and the next call (or the end of the run).
    // Everything the host looks at between calls happens here, once per handler call.
    std::optional<emu::GuestCall> betweenHandlerCalls() {
        serviceLive();
        if (stopped) return end();
        if (timeIsUp()) {
            report.ending = "max time reached (" + formatDuration(config.maxTime) + " of device time)";
            return end();
        }
        if ((reload && images.reloadIfDue(machine, *reload, now())) || std::exchange(restartPending, false))
            return startApplication();
        if (!presses.pending() && scriptUsedUp()) {
            presses.pressNow(now(), PressCause::ScriptDone);
        }
        environment.applyDue();
        hostOverhead();
        if (std::count(config.pressAfterCalls.begin(), config.pressAfterCalls.end(), report.handlerCalls) > 0)
            presses.pressNow(now(), PressCause::AfterCalls);
        button.handlerCallBegins();
        drawnBefore = drawing.count();
        nulsBefore = link->counts().nulsTaken;
        images.handlerCallBegins();
        // No sync here: what completes during the overhead the receiver takes at its first
        // status read, and the sync after the call counts what it missed.
        phase = Phase::Handler;
        return emu::GuestCall{descriptor.handlerEntry, {}};
    }

    std::optional<emu::GuestCall> end() {
        phase = Phase::Over;
        return std::nullopt;
    }

    // Idle skip: repeats of an idle handler call, up to the first thing of the run's own.
    bool takesRepeats() const override { return true; }
    std::uint64_t repeat(const emu::RepeatedCall& repeated) override {
        if (phase != Phase::Handler || stopped) return 0;
        QuietBounds bounds;
        bounds.turnsBefore = std::min(link->quietUntil(), environment.nextChangeAt());
        if (config.maxTime != 0) bounds.turnsBefore = std::min(bounds.turnsBefore, config.maxTime);
        if (!presses.pending() && senderHasNoMore())
            bounds.turnsBefore = std::min(bounds.turnsBefore, link->senderFreeAt());  // the script used up
        bounds.servicesBefore = environment.nextChangeAt();
        bounds.readsBefore = presses.nextAt();
        bounds.buttonSlot = device::serviceInfo(device::Service::ReadButton).slot;
        for (const std::uint64_t after : config.pressAfterCalls)
            if (after > report.handlerCalls) bounds.steps = std::min(bounds.steps, after - report.handlerCalls - 1);
        if (config.realtime) bounds.lastReturn = std::max(now(), live->wallPicoseconds() + kMillisecond);
        const std::uint64_t repeats = quietRepeats(repeated, bounds);
        if (repeats == 0) return 0;
        std::vector<device::TaveloHost::Repeated> services;
        for (const auto& service : repeated.services) services.push_back({service.call, service.result});
        if (!tavelo.repeatCalls(services, repeats, [&](std::uint64_t j, std::size_t s) { return repeated.serviceTime(j, s); }))
            return 0;
        // The steps between them, as betweenHandlerCalls() and afterHandlerCall() make them
        // when nothing comes due.
        const std::uint64_t steps = repeats - 1;
        report.handlerCalls += steps;
        button.handlerCallBegins(steps);
        machine.clock().advance(steps * config.handlerOverhead);
        report.overheadTime += steps * config.handlerOverhead;
        return repeats;
    }

    void fillReport(std::uint64_t wallPicoseconds) {
        report.virtualPicoseconds = now();
        report.serviceTime = environment.serviceTime();
        report.wallPicoseconds = wallPicoseconds;
        report.instructions = machine.instructions();
        report.hostCalls = calls.perService();
        report.link = link->counts();
        // What the sender had put on the line by the end, not what it had queued.
        report.bytesSent = link->bytesSentBy(now());
        report.commandsSent = link->nulsSentBy(now());
        report.senderBaud = link->senderBaud();
        report.receiverBaud = link->receiverBaud();
        report.brr = machine.usart1().value(emu::Usart::BRR);
        report.pclk2Hz = machine.rcc().pclk2Hz();
        report.mismatch = link->firstMismatch();
        report.green = lamps.mode(device::LampId::Green);
        report.red = lamps.mode(device::LampId::Red);
        report.image = config.elf;
        report.buildId = images.firstBuildId();
        report.laterImages = images.later();
        report.laterImagesLeftOut = images.leftOut();
        report.ptyRepaced = config.pty && config.repacePty;
        report.ptyWriterPaces = config.pty && !config.repacePty;
        report.simulatorPaces = !config.pty || config.script || config.serve || config.gdb;
        report.png = config.png;
        report.trace = config.trace;
        report.coverage = config.coverage;
    }

    SimConfig config;
    RunFiles files = protectedFiles(config);  // what each output must not replace
    std::optional<PageTwin> twin;
    std::ostream& out;
    emu::ElfImage image;
    device::Font font;
    std::unique_ptr<command::ScriptFile> script;
    std::unique_ptr<LiveInput> live;
    // The run's own text and streamed outputs: a reader that stops reading holds no stop signal up.
    std::optional<StopAwareOutput> standardOutput, standardError;
    std::unique_ptr<PtyLink> ptyLink;  // after the terminal it points at, so removed before it closes
    device::Display display;
    device::Button button;
    device::Lamps lamps;
    MachineEnvironment environment;
    device::TaveloHost tavelo;
    ButtonPresses presses;
    SimHost host;
    std::unique_ptr<MonitorCommands> monitor;
    std::unique_ptr<GdbPort> gdbPort;  // before the machine, which calls it
    std::unique_ptr<CoverageOutput> coverage;  // so is this
    emu::Machine machine;
    std::shared_ptr<emu::IrLink> link;
    device::CallCounter calls;
    DrawingCalls drawing;
    std::optional<ScreenPicture> picture;
    std::unique_ptr<TraceFile> trace;
    std::unique_ptr<LiveView> view;
    std::unique_ptr<ImageReload> reload;
    SlotImages images{image, config.elf, out};
    CommandEcho echo;
    RunReport report;
    std::optional<std::uint64_t> pauseAfterNul = config.pauseAfterNul;  // the script may change it
    command::PaceSettings paceSettings{.costs = config.costs,
                                       .handlerOverhead = config.handlerOverhead,
                                       .baud = config.baud,
                                       .slack = config.paceSlack,
                                       .fixedPause = {}};
    command::CommandText pacedCommand;  // the script's command being sent, for its pause
    command::CommandText liveCommand;   // and the pty's
    std::deque<std::string> typedWaiting;  // sent by the debugger, held while the script sends a command
    command::ScriptEvent pendingEvent;   // the script's event being sent, and how far
    std::size_t sending = 0;
    bool scriptDone = false;
    bool lastWasCr = false;
    std::uint64_t lastPtyTake = 0;  // the device's time of the last take from the pseudo-terminal
    bool stopped = false;
    std::mutex stopMutex;
    std::string stopReason;  // requestStop()'s, for the summary

    // Starting the application again (restartApplication) and what waits for it.
    bool applicationUp = false;      // its initialisation has returned since it was last started
    std::vector<std::string> heldForStart;  // the debugger's commands, sent once it is
    bool restartPending = false;     // start it at the host's next turn
    bool callAbandoned = false;      // the call under way was dropped for it
    bool haltAtStart = false;        // and halt the debugger there
    bool restartAfterLeave = false;  // start it again when it leaves
    bool insideHostTurn = false;     // the host has the processor (next() runs)

    enum class Phase { Menu, Init, Handler, Over };
    Phase phase = Phase::Menu;
    emu::Descriptor descriptor;
    std::uint64_t drawnBefore = 0;  // drawing calls and NULs taken before the current handler call
    std::uint64_t nulsBefore = 0;
};

Simulator::Simulator(SimConfig config, std::ostream& out)
    : parts_(std::make_unique<Parts>(std::move(config), out, std::nullopt)) {}

Simulator::Simulator(SimConfig config, std::ostream& out, PageTwin twin)
    : parts_(std::make_unique<Parts>(std::move(config), out, std::move(twin))) {}

void Simulator::requestStop(std::string reason) {
    Parts& p = *parts_;
    {
        const std::lock_guard lock(p.stopMutex);
        p.stopReason = std::move(reason);
    }
    p.live->requestStop(0);  // seen between calls and by the pulse inside one, as a signal is
}

Simulator::~Simulator() = default;

const device::Display& Simulator::display() const { return parts_->display; }
emu::Machine& Simulator::machine() { return parts_->machine; }

RunReport Simulator::run() {
    Parts& p = *parts_;
    auto wallStart = std::chrono::steady_clock::now();
    try {
        p.report.title = printable(p.machine.descriptor().title);  // the image's bytes, not the terminal's
        if (!p.config.quiet) p.out << "menu: " << p.report.title << std::endl;
        if (const PtyPort* pty = p.live->pty()) p.out << "pty: " << pty->path() << std::endl;
        if (p.ptyLink) p.out << "pty link: " << p.ptyLink->path().string() << std::endl;
        if (p.view) p.out << "serve: " << p.view->url() << std::endl;
        if (p.gdbPort) {
            p.out << "gdb: listening on " << p.gdbPort->address() << ":" << p.gdbPort->port() << std::endl;
            p.gdbPort->attach(p.machine, p.machine.descriptor().initEntry);
        }
        const bool start = !p.view || !p.config.waitForPage || p.waitForPage();
        wallStart = std::chrono::steady_clock::now();
        if (start && p.machine.run(p) == emu::Machine::RunEnd::Stopped && !p.stopped)
            p.report.ending = "max time reached inside a call (" + formatDuration(p.config.maxTime) + " of device time)";
        p.link->sync();
        p.countCallCutShort();
    } catch (const emu::FirmwareFault& fault) {
        {
            p.report.ending = "the firmware faulted";
            p.report.fault = std::string(fault.what());
            if (fault.kind() == emu::FirmwareFault::Kind::BudgetExceeded)
                *p.report.fault += "\n(one call into the image may last at most --call-limit, now " +
                                   formatDuration(p.config.callLimit) + " of device time)";
        }
    } catch (const device::UnknownServiceError& error) {
        p.report.ending = "the firmware faulted";
        p.report.fault = error.what();
    } catch (const emu::GuestMemoryError& error) {
        p.report.ending = "the firmware faulted";
        p.report.fault = std::string("an address outside the device's memory (in the descriptor, or handed to a "
                                     "host service): ") +
                         error.what();
    }
    p.countCallCutShort();  // a fault inside a handler call (nothing when the run ended between calls)
    if (p.gdbPort) p.gdbPort->runEnded(p.report.fault.has_value());
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallStart);
    p.fillReport(static_cast<std::uint64_t>(wall.count()) * 1000);
    if (p.view) {
        p.view->publish(p.report, web::RunPhase::Ended);
        p.report.pageDropped = p.view->dropped();
    }
    return p.report;
}

void Simulator::holdPage() {
    Parts& p = *parts_;
    if (!p.view || p.stopped) return;
    // A run with an end of its own (a script, --max-time) takes its page with it: a script
    // run from a shell or a test ends. --stay keeps the page up, as a run that only the
    // button ends does.
    const bool bounded = p.config.script || p.config.maxTime != 0;
    if (bounded && !p.config.stay) {
        p.out << "serve: the run is over, and so is the page (--stay keeps it up)" << std::endl;
        return;
    }
    p.out << "serve: the run is over; the page stays at " << p.view->url() << " until Ctrl-C" << std::endl;
    LiveView::holdUntilStopped();
}

void Simulator::writeOutputs(RunReport& report) {
    Parts& p = *parts_;
    // Each output on its own: one that cannot be written does not keep the other back.
    if (p.trace) {
        try {
            p.trace->commit();
        } catch (const TraceError& error) {
            report.traceFailure = error.what();
        }
    }
    if (p.picture) {
        try {
            p.picture->write();
        } catch (const device::PngError& error) {
            report.pngFailure = error.what();
        }
        if (const unsigned failed = p.picture->failedWhileWatching(); failed > 0)
            report.watchFailure = std::to_string(failed) + " of the pictures written while watching failed, the first: " +
                                  *p.picture->watchFailure();
    }
    if (p.coverage) {
        try {
            p.coverage->write();
        } catch (const CoverageError& error) {
            report.coverageFailure = error.what();
        }
    }
}

}  // namespace beamdraw::sim
