// The live view's HTTP server: the page at "/" (its script, style and icon), the device's
// updates as server-sent events at "/events", the newest state at "/state", and the
// requests that act on the run: "/check" and "/command" for the command box, "/script" and
// "/picture" for a file dropped on the page, "/press", "/restart" and "/reset" for the
// buttons.
//
// The front (connection_front.h) reads every request whole, bounded in time and size,
// before cpp-httplib parses it from memory and routes it: the library's own reading (a time
// limit per read, none per request, no bound on header fields) never meets a client. Every
// request passes the RequestGuard (Host in the front; Origin on the event stream and on
// every POST); a request that breaks a rule gets an HTTP error with a line saying why, and
// the run goes on. Event streams hold a bounded number of slots: a page always gets one
// (stream_slots.h), and a stream whose page stops reading is dropped.
#pragma once

#include "common/listen_address.h"

#include "command_desk.h"
#include "connection_front.h"
#include "listen_socket.h"
#include "live_exchange.h"
#include "request_guard.h"
#include "route_table.h"
#include "stream_slots.h"
#include "worker_pool.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace beamdraw::web {

class HttpRouter;
class ConnectionStream;

struct ServerLimits {
    std::size_t maxCommandBytes = 2048;         // a typed command, as the page sends it
    std::size_t maxBodyBytes = 4096;            // the body of /check, /command and the buttons
    std::size_t maxScriptBytes = 256 * 1024;    // a dropped script
    std::size_t maxPictureBytes = 4 << 20;      // a dropped picture
    unsigned maxStreams = 8;                    // event streams open at once
    unsigned workers = 16;                      // requests served at once (streams included)
    std::size_t maxQueuedRequests = 16;         // read whole, waiting for a worker
    FrontLimits front;
    std::chrono::milliseconds writeLimit{5000};   // one write of an answer
    std::chrono::milliseconds streamStall{2000};  // a page that takes nothing this long loses its stream
    int streamSendBuffer = 64 * 1024;             // so a page that stops reading is seen soon
    // A page gets at most one update in this time; the newest state always follows.
    std::chrono::milliseconds updateInterval{15};
    std::chrono::milliseconds keepAlive{1000};  // a comment on a quiet stream
};

// What the page shows itself as: the simulator's own device, or the twin of a real device
// whose port the sender writes to.
struct PageIdentity {
    std::string port;     // empty: the simulator; else the real device's serial port
    bool buttons = true;  // the device's button, restart and reset act (not on a real device)
};

class LiveServer {
public:
    // Binds at once and serves from threads of its own. Throws ServeError when the address
    // cannot be bound (also when another server holds the port). The exchange and the desk
    // must outlive the server.
    LiveServer(const ListenAddress& address, LiveExchange& exchange, const CommandDesk& desk, ServerLimits limits = {},
               PageIdentity identity = {});
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    int port() const { return listener_.port(); }
    // The page's address, e.g. "http://127.0.0.1:8080/".
    std::string url() const;
    // Event streams open now.
    unsigned streams() const { return slots_.open(); }
    // Ends every event stream and connection and stops serving, at once (no client is
    // waited for); also done by the destructor.
    void stop();

private:
    void route();
    bool dispatch(ReadyRequest& request);
    void serve(ReadyRequest& request);
    ConnectionStream* connectionOf(const std::string& id);

    ListenAddress address_;
    LiveExchange& exchange_;
    const CommandDesk& desk_;
    ServerLimits limits_;
    PageIdentity identity_;
    ListenSocket listener_;
    RequestGuard guard_;
    RouteTable routes_;
    int stopFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<HttpRouter> router_;
    StreamSlots slots_;

    std::mutex activeMutex_;
    std::map<std::uint64_t, ConnectionStream*> active_;  // connections a worker serves
    std::uint64_t nextConnection_ = 0;

    WorkerPool pool_;
    std::unique_ptr<ConnectionFront> front_;  // last: it dispatches to everything above
};

}  // namespace beamdraw::web
