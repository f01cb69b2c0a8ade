/*
 * Runs the live page: a writer thread sends to the serial port what the page hands to the feed,
 * while the calling thread runs the simulated twin that serves the page. Either side ends the
 * other: the writer asks the simulator to stop when the sender returns or throws, and the feed is
 * closed once the simulator's run is over. Only after the join are the failure and the sender's
 * notes read.
 */
#include "serve.h"

#include "page_feed.h"
#include "port.h"
#include "send_error.h"
#include "sender.h"
#include "sender_desk.h"
#include "stop_signals.h"

#include "common/kit_files.h"
#include "device/font.h"
#include "emu/loader/elf_image.h"
#include "simulator.h"
#include "web/live_server.h"

#include <exception>
#include <iostream>
#include <thread>

namespace beamdraw::send {
namespace {

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
    }
}

// The twin: the simulator on the kit's own image, paced as the sender paces, served on the
// page's address, running as long as the page is served.
sim::SimConfig twinConfig(const SendOptions& options) {
    sim::SimConfig config;
    config.elf = options.twinImage.value_or(kitDataFile("Beamdraw.elf"));
    config.serve = options.serveAddress;
    config.realtime = true;
    config.maxTime = 0;
    config.costs = options.pacing.costs;
    config.baud = options.pacing.baud;
    config.pauseAfterNul = options.pacing.fixedPause;
    config.paceSlack = options.pacing.slack;
    // Losses on the twin's link are what the page is to show when --pause is too short, so they do
    // not make the run fail.
    config.allowLoss = true;
    return config;
}

}  // namespace

int servePage(const SendOptions& options) {
    // First of all: every thread made after it leaves the stop signals to it.
    StopSignals stops;
    SerialPort port(*options.device, options.pacing.baud, stops, options.writeTimeout);
    for (const std::string& warning : port.warnings()) std::cerr << "beamdraw-send: " << warning << "\n";
    Sender sender(port, options.pacing, stops);
    PageFeed feed(sender, stops, options.pacing.fixedPause);

    sim::PageTwin twin;
    twin.port = options.device->string();
    twin.desk = [](const command::PaceSettings& pacing) { return std::make_unique<SenderDesk>(pacing); };
    twin.ready = [&feed] { return feed.ready(); };
    // The lambdas refer to feed, which is declared before the simulator and so outlives it.
    twin.send = [&feed](const web::PageSend& send) { feed.push(send); };
    std::unique_ptr<sim::Simulator> simulator;
    try {
        simulator = std::make_unique<sim::Simulator>(twinConfig(options), std::cout, std::move(twin));
    } catch (const web::ServeError& e) {
        throw SendError(ExitCode::ServeFailed, e.what());
    } catch (const emu::ImageError& e) {
        throw SendError(ExitCode::TwinUnavailable, std::string("the twin runs the device's image (--image, or the kit's own): ") + e.what());
    } catch (const device::FontError& e) {
        throw SendError(ExitCode::TwinUnavailable, std::string("the twin draws with the kit's font: ") + e.what());
    }

    // Written by the writer thread alone, and read here only after join(), so it needs no lock.
    std::exception_ptr failure;
    std::thread writer([&] {
        try {
            sender.run(feed);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is carried
            // over to the calling thread.
            failure = std::current_exception();
        }
        // The port's side is over (a stop signal, or the port failed): so is the twin's.
        simulator->requestStop(failure ? "the serial port failed" : "stopped by a signal (" + signalName(stops.signal()) + ")");
    });
    std::cout << "serve: the twin of the device on " << options.device->string() << std::endl;
    const sim::RunReport report = simulator->run();
    // Closed before the join: the writer may still be in sender.run(feed), and join() waits for
    // that to return.
    feed.close();
    writer.join();
    sim::printSummary(std::cout, report);
    if (failure) std::rethrow_exception(failure);
    for (const std::string& note : sender.notes()) std::cerr << "beamdraw-send: " << note << "\n";
    return toInt(ExitCode::Ok);
}

}  // namespace beamdraw::send
