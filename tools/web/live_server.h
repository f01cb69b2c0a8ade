// The live view's HTTP server: the page at "/", its script and style, the device's
// updates as server-sent events at "/events", the newest state at "/state", and the
// requests that act on the run: "/check" and "/command" for the command box, "/press"
// for the button.
//
// It runs on threads of its own and meets the simulator only in the LiveExchange. Every
// request passes the RequestGuard (Host always; Origin on the event stream and on every
// POST); bodies, typed commands, connections and event streams are bounded, and a
// request that breaks a rule gets an HTTP error with a line saying why, while the run
// goes on.
#pragma once

#include "common/listen_address.h"

#include "command_desk.h"
#include "live_exchange.h"
#include "request_guard.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace beamdraw::web {

class ServeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerLimits {
    std::size_t maxCommandBytes = 2048;   // a typed command, as the page sends it
    std::size_t maxBodyBytes = 4096;      // any request's body
    unsigned maxStreams = 4;              // event streams open at once
    unsigned workers = 8;                 // requests served at once (streams included)
    std::size_t maxQueuedConnections = 16;
    // A page gets at most one update in this time; the newest state always follows.
    std::chrono::milliseconds updateInterval{15};
    std::chrono::milliseconds keepAlive{1000};  // a comment on a quiet stream
};

class LiveServer {
public:
    // Binds at once and serves from a thread of its own. Throws ServeError when the
    // address cannot be bound. The exchange and the desk must outlive the server.
    LiveServer(const ListenAddress& address, LiveExchange& exchange, const CommandDesk& desk,
               ServerLimits limits = {});
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    int port() const { return port_; }
    // The page's address, e.g. "http://127.0.0.1:8080/".
    std::string url() const;
    // Ends every event stream and stops serving; also done by the destructor.
    void stop();

private:
    void route();

    ListenAddress address_;
    LiveExchange& exchange_;
    const CommandDesk& desk_;
    ServerLimits limits_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    RequestGuard guard_{0};
    std::atomic<unsigned> streams_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace beamdraw::web
