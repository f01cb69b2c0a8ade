// The simulator's side of the live view (--serve): it watches the host calls, shows the
// device to the page's server through the exchange between handler calls (and when a
// debugger halts it), and hands on what the page asked for.
//
// Publishing costs the simulator thread a copy of the screen and the figures; it is done
// at most every kScreenInterval while the screen changes and every kFiguresInterval
// otherwise, so an idle device costs next to nothing.
#pragma once

#include "page_desk.h"
#include "run_report.h"

#include "device/host_call.h"
#include "device/trace_writer.h"
#include "web/live_exchange.h"
#include "web/live_server.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace beamdraw::device {
class Display;
}

namespace beamdraw::sim {

class LiveView : public device::HostCallObserver {
public:
    static constexpr auto kLookInterval = std::chrono::milliseconds(1);
    static constexpr auto kScreenInterval = std::chrono::milliseconds(2);
    static constexpr auto kFiguresInterval = std::chrono::milliseconds(100);
    static constexpr std::size_t kLastCalls = 16;

    // Starts serving at once. Throws web::ServeError. `desk` answers the page's command box
    // (the simulator's own, or the twin's that also takes pictures).
    LiveView(const ListenAddress& address, const device::Display& display, std::unique_ptr<PageDesk> desk,
             web::PageIdentity identity = {});

    std::string url() const { return server_.url(); }
    // True once a page is watching; waits at most `timeout`.
    bool waitForPage(std::chrono::milliseconds timeout) const { return exchange_.waitForViewer(timeout); }

    void onHostCall(const device::HostCallRecord& record) override;

    // Between two handler calls: notes a screen change, publishes when it is due (`report`
    // is asked for only then) and gives what the page asked for since.
    web::PageRequests betweenCalls(const std::function<const RunReport&()>& report);
    // What the page wants sent next, once the line has room for it.
    std::optional<web::PageSend> takeSend() { return exchange_.takeSend(); }
    // The run is `phase` now; `how` says why it halts or ends.
    void publish(const RunReport& report, web::RunPhase phase, std::string how = {});
    // Commands from the page that the run's end left unsent.
    std::uint64_t dropped() const { return exchange_.latest()->droppedSends; }

    // After the run: the page stays up until SIGINT or SIGTERM.
    static void holdUntilStopped();

private:
    using Clock = std::chrono::steady_clock;

    const device::Display& display_;
    std::unique_ptr<PageDesk> desk_;
    web::LiveExchange exchange_;
    web::LiveServer server_;

    std::ostringstream line_;
    device::TraceWriter lineWriter_{line_};
    std::deque<web::LiveSnapshot::Call> lastCalls_;
    bool screenDirty_ = false;
    bool screenUnpublished_ = false;
    std::uint64_t screenVersion_ = 0;
    std::int64_t screenChangedAtUnixUs_ = 0;
    Clock::time_point lastLook_{}, lastPublish_{};
};

}  // namespace beamdraw::sim
