// The server's front: one thread that accepts every connection and reads each request
// whole (head and body) before the HTTP library sees any of it, so a slow or hostile
// client costs a few kilobytes here and no worker, and every request is bounded:
//
// - in time: a connection gets `idle` to begin a request and `request` from its first byte
//   to its last (408 after that), however slowly the bytes trickle;
// - in size: the head by bytes and by fields (414, 431), a body by its route's limit,
//   known from its one Content-Length before it is read (413; chunks are refused, 411);
//   all the bodies being read together by `maxBufferedBytes` (503);
// - in number: at most `maxConnections` are held here; one more makes the oldest go.
//
// What goes nowhere (a bad head, a Host that is refused, a method or path the route table
// turns away, OPTIONS) the front answers itself and closes the connection. A complete
// request goes to a worker (the dispatch); a worker gives the connection back for its next
// request when it keeps alive.
#pragma once

#include "listen_socket.h"
#include "request_guard.h"
#include "request_head.h"
#include "route_table.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace beamdraw::web {

struct FrontLimits {
    HeadLimits head;
    std::size_t maxConnections = 64;
    std::chrono::milliseconds idle{5000};
    std::chrono::milliseconds request{5000};
    std::chrono::milliseconds linger{1000};  // a refused request's answer, before the close
    std::size_t maxBufferedBytes = 8u << 20;
    unsigned maxRequestsPerConnection = 100;
};

// A request read whole and checked, for a worker to serve.
struct ReadyRequest {
    int socket = -1;  // the worker owns it now
    RequestHead head;
    const Route* route = nullptr;
    std::string bytes;  // the normalised head and the body, as the library reads them
    std::string after;  // what the client sent behind it (the next request's first bytes)
    unsigned served = 0;  // requests answered on this connection before this one
    bool lastOnConnection = false;
};

class ConnectionFront {
public:
    // False: no worker can take the request now (the front answers 503).
    using Dispatch = std::function<bool(ReadyRequest&)>;

    // Starts serving at once on a thread of its own. `stopFd` becomes readable for good
    // when the server stops.
    ConnectionFront(const ListenSocket& listener, const RouteTable& routes, const RequestGuard& guard,
                    FrontLimits limits, int stopFd, Dispatch dispatch);
    ~ConnectionFront();
    ConnectionFront(const ConnectionFront&) = delete;
    ConnectionFront& operator=(const ConnectionFront&) = delete;

    // A connection a worker has answered, for its next request; `after` is what the
    // client sent behind the last one. Any thread.
    void giveBack(int socket, std::string after, unsigned served);
    // Closes every connection held here and ends the thread (the stop descriptor does too).
    void join();

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Idle, Reading, Closing };
    struct Connection {
        int fd = -1;
        Phase phase = Phase::Idle;
        std::string buffer;
        std::optional<RequestHead> head;  // complete: the body is being read
        const Route* route = nullptr;
        std::size_t headEnd = 0;
        std::size_t bodyBudget = 0;       // of maxBufferedBytes, held while the body is read
        std::size_t discarded = 0;        // closing: bytes read and dropped since the answer
        Clock::time_point since, deadline;
        unsigned served = 0;
    };

    void run();
    void acceptAll();
    void takeReturned();
    void readFrom(Connection& connection, short events);
    void advance(Connection& connection);
    void answer(Connection& connection, const Answer& answer, bool head);
    void close(Connection& connection);
    void expire(Connection& connection, Clock::time_point now);

    const ListenSocket& listener_;
    const RouteTable& routes_;
    const RequestGuard& guard_;
    FrontLimits limits_;
    int stopFd_;
    int wakeFd_ = -1;
    Dispatch dispatch_;
    std::vector<Connection> connections_;
    std::size_t buffered_ = 0;  // body bytes reserved by connections reading one

    std::mutex returnedMutex_;
    std::vector<Connection> returned_;
    bool ended_ = false;

    std::thread thread_;
};

// The bytes of an answer the server gives without the HTTP library: status line, a
// text/plain body with the line why (none for 204 or HEAD), and "Connection: close".
std::string answerBytes(const Answer& answer, bool head);

}  // namespace beamdraw::web
