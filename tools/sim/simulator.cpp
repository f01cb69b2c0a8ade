#include "simulator.h"

#include "common/printable.h"

#include "button_presses.h"
#include "gdb_port.h"
#include "live_input.h"
#include "live_view.h"
#include "machine_environment.h"
#include "monitor_commands.h"
#include "coverage_output.h"
#include "outputs.h"
#include "sim_host.h"

#include "command/pacing.h"
#include "command/script.h"
#include "device/button.h"
#include "device/call_counter.h"
#include "device/display.h"
#include "device/font.h"
#include "device/lamps.h"
#include "device/speed_table.h"
#include "device/tavelo_host.h"
#include "emu/link/ir_link.h"
#include "emu/machine/machine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <ostream>

namespace beamdraw::sim {
namespace {

constexpr std::uint32_t kMenuLeave = 0;
// How often the machine lets the host look for a stop signal inside a call: a few
// milliseconds of wall time at the slowest (a call that does little but host calls).
constexpr std::uint64_t kPulseInstructions = 100'000;
// The pseudo-terminal is read only while the line has less than this queued (about 150
// bytes at 76800 baud): a writer faster than the line is held back by the terminal.
constexpr std::uint64_t kPtyQueue = 20 * kMillisecond;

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
    void onHostCall(const device::HostCallRecord& record) override {
        const device::ServiceInfo* info = device::findService(record.slot);
        if (info && device::drawsOnScreen(info->service)) ++count_;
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
struct Simulator::Parts : emu::CallCycle {

    Parts(SimConfig c, std::ostream& o)
        : config(std::move(c)),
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
        if (config.png) checkWritableTarget(*config.png, "picture");
        if (config.trace) checkWritableTarget(*config.trace, "trace");
        live = std::make_unique<LiveInput>(LiveOptions{config.pty, config.pty, config.realtime});

        environment.bind(machine);
        environment.setSpeedDelay(config.speedDelay);
        for (const SpeedChange& change : config.speedChanges)
            environment.scheduleClock(change.atPicoseconds, device::speedSetting(change.speed)->rccCfgr);
        tavelo.setCosts(config.costs);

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
        if (config.png) {
            picture.emplace(display, *config.png, config.scale, std::chrono::nanoseconds(config.watchInterval / 1000));
            tavelo.subscribe(*picture);
        }
        if (config.trace) {
            trace = std::make_unique<TraceFile>(*config.trace, config.traceIdleButton);
            tavelo.subscribe(*trace);
        }
        if (config.serve) {
            view = std::make_unique<LiveView>(*config.serve, display);
            tavelo.subscribe(*view);
        }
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
        // Device time stood still: a paced run does not race to catch up with the wall clock.
        hooks.resumed = [this](std::chrono::steady_clock::duration held) { live->holdClock(held); };
        auto port = std::make_unique<GdbPort>(*config.gdb, out, std::move(hooks));
        monitor = std::make_unique<MonitorCommands>(
            MonitorActions{[this] { presses.pressNow(now(), PressCause::Debugger); },
                           [this](std::uint8_t byte) { send(byte, true); },
                           [this](bool on) { gdbPort->setTracing(on); }},
            display, config.scale, machine);
        return port;
    }

    emu::MachineOptions machineOptions() {
        emu::MachineOptions options;
        options.debugger = gdbPort.get();
        options.blocks = coverage ? coverage->observer() : nullptr;
        return options;
    }

    // The sender starts once the application is up: the person at the other end sends
    // after starting it, so the first bytes do not fall on a receiver still switched off.
    // The script is read as it is sent: the link asks for what the sender will have put
    // on the line a little ahead of the device's time, so memory holds that much of it,
    // not the whole script.
    void startScript() {
        link->pause(now());
        if (!script) {
            scriptDone = true;
            return;
        }
        link->setFeeder([this](std::uint64_t at) { return feedScript(at); });
    }

    static constexpr std::uint64_t kSendAhead = 50 * kMillisecond;

    // Queues the script's events up to kSendAhead beyond `at`; when to be asked again.
    std::uint64_t feedScript(std::uint64_t at) {
        using command::ScriptEvent;
        while (!scriptDone && link->senderFreeAt() <= at + kSendAhead) {
            if (sending < pendingEvent.bytes.size()) {
                send(static_cast<std::uint8_t>(pendingEvent.bytes[sending++]), false);
                continue;
            }
            sendTyped();  // between two of the script's commands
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

    // The script's bytes and, as they arrive, those of a program on the pty. Both are paced:
    // a pseudo-terminal keeps no timing (the simulator reads what a sender wrote in bursts
    // whenever it gets to it), so the simulator stands in for the line's.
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
    bool scriptUsedUp() {
        // A debugging session without a script ends when the client ends it (or pushes the button).
        if (config.gdb && !config.script) return false;
        const bool liveOnly = config.pty || (config.serve && !config.script);
        return !liveOnly && scriptDone && link->drained() && !machine.usart1().holding() &&
               now() >= link->senderFreeAt();
    }

    void noteStop(int signal) {
        stopped = true;
        report.ending = "stopped by a signal (" + (signal != 0 ? describeStopSignal(signal) : "SIGINT/SIGTERM") + ")";
    }

    // What the live view's page asked for: a typed command goes out as the remote sender
    // sends it, with the sender's pause behind its NUL; a click on its button is a press.
    void servePage() {
        web::PageRequests requests = view->betweenCalls([this]() -> const RunReport& {
            fillReport(live->wallPicoseconds());
            return report;
        });
        for (std::string& command : requests.commands) typedWaiting.push_back(std::move(command));
        const bool scriptMidCommand = !scriptDone && pendingEvent.kind == command::ScriptEvent::Kind::Send &&
                                      sending > 0 && sending < pendingEvent.bytes.size();
        if (!scriptMidCommand) sendTyped();
        if (requests.presses > 0) presses.pressNow(now(), PressCause::Page);
    }

    // A command typed while the script's sender is in the middle of a command waits for its
    // NUL (the script's feeder sends it there), so neither is cut in two.
    void sendTyped() {
        for (; !typedWaiting.empty(); typedWaiting.pop_front()) {
            const std::string& bytes = typedWaiting.front();  // its NUL included
            for (const char byte : bytes) link->sendNow(static_cast<std::uint8_t>(byte));
            command::CommandText typed;
            typed.add(std::string_view(bytes).substr(0, bytes.size() - 1));
            if (const std::uint64_t pause = pauseBehind(typed); pause > 0) link->pause(pause);
        }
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
        LiveEvents events = live->service(now(), takeBytes);
        for (const std::uint8_t byte : events.bytes) {
            if (!config.ptyLines) {
                send(byte, true);
                continue;
            }
            // CR, LF and CR LF each end a command; a LF right behind a CR belongs to it.
            const bool lf = byte == '\n', cr = byte == '\r';
            if (!(lf && lastWasCr)) send(lf || cr ? 0 : byte, true);
            lastWasCr = cr;
        }
        if (events.presses > 0) {
            presses.pressNow(now(), PressCause::Key);
        }
        if (events.stop) noteStop(events.signal);
    }

    // The machine hands the processor to the host: before the first call and after each.
    std::optional<emu::GuestCall> next(std::optional<std::uint32_t> result) override {
        link->sync();
        switch (phase) {
        case Phase::Menu: return startApplication();
        case Phase::Init:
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
        return emu::GuestCall{descriptor.initEntry, {}};
    }

    std::optional<emu::GuestCall> afterHandlerCall(std::uint32_t result) {
        ++report.handlerCalls;
        if (link->counts().nulsTaken > nulsBefore && drawing.count() > drawnBefore) ++report.commandsDrawn;
        if (picture && config.watch) picture->writeIfChanged();
        if (result != kMenuLeave) return betweenHandlerCalls();
        const auto cause = presses.applicationLeft(now());
        ++report.leaves;
        report.ending = std::string(describe(cause.value_or(PressCause::Script)));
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
        // No sync here: what completes during the overhead the receiver takes at its first
        // status read, and the sync after the call counts what it missed.
        phase = Phase::Handler;
        return emu::GuestCall{descriptor.handlerEntry, {}};
    }

    std::optional<emu::GuestCall> end() {
        phase = Phase::Over;
        return std::nullopt;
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
        report.buildId = image.buildId();
        report.png = config.png;
        report.trace = config.trace;
    }

    SimConfig config;
    std::ostream& out;
    emu::ElfImage image;
    device::Font font;
    std::unique_ptr<command::ScriptFile> script;
    std::unique_ptr<LiveInput> live;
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
    CommandEcho echo;
    RunReport report;
    std::optional<std::uint64_t> pauseAfterNul = config.pauseAfterNul;  // the script may change it
    command::PaceSettings paceSettings{
        .costs = config.costs, .handlerOverhead = config.handlerOverhead, .baud = config.baud, .fixedPause = {}};
    command::CommandText pacedCommand;  // the script's command being sent, for its pause
    command::CommandText liveCommand;   // and the pty's
    std::deque<std::string> typedWaiting;  // typed on the page, held while the script sends a command
    command::ScriptEvent pendingEvent;   // the script's event being sent, and how far
    std::size_t sending = 0;
    bool scriptDone = false;
    bool lastWasCr = false;
    bool stopped = false;

    enum class Phase { Menu, Init, Handler, Over };
    Phase phase = Phase::Menu;
    emu::Descriptor descriptor;
    std::uint64_t drawnBefore = 0;  // drawing calls and NULs taken before the current handler call
    std::uint64_t nulsBefore = 0;
};

Simulator::Simulator(SimConfig config, std::ostream& out)
    : parts_(std::make_unique<Parts>(std::move(config), out)) {}

Simulator::~Simulator() = default;

const device::Display& Simulator::display() const { return parts_->display; }
emu::Machine& Simulator::machine() { return parts_->machine; }

RunReport Simulator::run() {
    Parts& p = *parts_;
    auto wallStart = std::chrono::steady_clock::now();
    try {
        p.report.title = printable(p.machine.descriptor().title);  // the image's bytes, not the terminal's
        p.out << "menu: " << p.report.title << std::endl;
        if (const PtyPort* pty = p.live->pty()) p.out << "pty: " << pty->path() << std::endl;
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
    if (p.gdbPort) p.gdbPort->runEnded(p.report.fault.has_value());
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallStart);
    p.fillReport(static_cast<std::uint64_t>(wall.count()) * 1000);
    if (p.view) p.view->publish(p.report, web::RunPhase::Ended);
    return p.report;
}

void Simulator::holdPage() {
    Parts& p = *parts_;
    if (!p.view || p.stopped) return;
    p.out << "serve: the run is over; the page stays at " << p.view->url() << " until Ctrl-C" << std::endl;
    LiveView::holdUntilStopped();
}

void Simulator::writeOutputs() {
    Parts& p = *parts_;
    if (p.trace) p.trace->commit();
    if (p.picture) p.picture->write();
    if (p.coverage) p.coverage->write();
}

}  // namespace beamdraw::sim
