#include "live_server.h"

#include "connection_stream.h"
#include "page_assets.h"
#include "snapshot_json.h"

#include "common/duration.h"
#include "common/latin1.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace beamdraw::web {

// cpp-httplib's request handling (parsing, routing, answering), fed one request at a time
// from memory by a worker instead of by the library's own socket loop.
class HttpRouter : public httplib::Server {
public:
    bool serve(httplib::Stream& stream, bool lastOnConnection, bool& closed,
               const std::function<void(httplib::Request&)>& setup) {
        return process_request(stream, lastOnConnection, closed, setup);
    }
    // The library's event streams go on while it believes it listens on a socket (the
    // server's own listener; the library never touches it) and end once it does not.
    void setServing(int listener) { svr_sock_ = listener; }
};

namespace {

// The worker's connection, named in each request it serves (set by the server, never by
// the client: one the client sends is dropped first).
constexpr const char* kConnectionField = "X-Beamdraw-Connection";

void refuse(httplib::Response& response, int status, const std::string& why) {
    response.status = status;
    response.set_content(why + "\n", "text/plain; charset=utf-8");
}

std::string jsonText(const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sendJson(httplib::Response& response, int status, const nlohmann::json& json) {
    response.status = status;
    response.set_content(jsonText(json), "application/json");
}

nlohmann::json identityJson(const PageIdentity& identity, const CommandDesk& desk) {
    return {{"kind", identity.port.empty() ? "simulator" : "twin"},
            {"port", latin1ToUtf8(identity.port)},
            {"buttons", identity.buttons},
            {"drops", desk.drops()}};
}

// When the server stops, a page gets the last state (how the run ended) if it takes it this soon,
// and the stop waits no longer than kLastWrites for all of them. A page on this machine takes
// it at once; the bounds leave room for a busy machine, where the stream's own thread may not
// run for a tenth of a second (the page then said the server had gone, not how the run ended).
constexpr auto kLastWrite = std::chrono::milliseconds(300);
constexpr auto kLastWrites = std::chrono::milliseconds(500);

// The event stream of one page: the newest state whenever it changes, at most one update
// per interval, the screen only when it changed since this page last got it.
class PageStream {
public:
    PageStream(LiveExchange& exchange, const ServerLimits& limits, const std::atomic<bool>& stopping,
               ConnectionStream& connection, std::unique_ptr<StreamSlot> slot, nlohmann::json identity)
        : exchange_(exchange),
          limits_(limits),
          stopping_(stopping),
          connection_(connection),
          slot_(std::move(slot)),
          identity_(std::move(identity)) {}

    bool next(httplib::DataSink& sink) {
        if (!sink.is_writable()) return false;
        // A stop that came while this stream was between two updates (writing the one before,
        // say) still gives the page the last state.
        if (stopping_) return lastWrite(sink);
        if (slot_->displaced()) {
            // A newer page has this stream's slot; the page waits a while before it asks again.
            write(sink, "event: displaced\ndata: another page took this page's place (at most " +
                            std::to_string(limits_.maxStreams) + " watch at once)\n\n");
            return false;
        }
        std::shared_ptr<const LiveSnapshot> snapshot;
        if (first_) {
            first_ = false;
            snapshot = exchange_.latest();
            if (!write(sink, "retry: 1000\n\n")) return false;
        } else {
            snapshot = exchange_.waitNewer(seen_, limits_.keepAlive);
            if (stopping_) return lastWrite(sink);
            if (!snapshot) return write(sink, ": quiet\n\n");
            const auto since = std::chrono::steady_clock::now() - lastSent_;
            if (since < limits_.updateInterval) {
                std::this_thread::sleep_for(limits_.updateInterval - since);
                snapshot = exchange_.latest();
            }
        }
        return write(sink, update(*snapshot));
    }

private:
    // The server stops: the last state if the page has not had it, within kLastWrite; then the end.
    bool lastWrite(httplib::DataSink& sink) {
        const auto last = exchange_.latest();
        connection_.setWriteLimit(kLastWrite);
        if (last->sequence > seen_) write(sink, update(*last));
        return false;
    }

    std::string update(const LiveSnapshot& snapshot) {
        seen_ = snapshot.sequence;
        const bool screen = snapshot.screenVersion != screenVersion_ || !screenSent_;
        screenVersion_ = snapshot.screenVersion;
        screenSent_ = true;
        lastSent_ = std::chrono::steady_clock::now();
        nlohmann::json json = snapshotJson(snapshot, screen);
        json["device"] = identity_;
        return "data: " + jsonText(json) + "\n\n";
    }

    static bool write(httplib::DataSink& sink, const std::string& text) { return sink.write(text.data(), text.size()); }

    LiveExchange& exchange_;
    const ServerLimits& limits_;
    const std::atomic<bool>& stopping_;
    ConnectionStream& connection_;
    std::unique_ptr<StreamSlot> slot_;
    nlohmann::json identity_;
    bool first_ = true;
    bool screenSent_ = false;
    std::uint64_t seen_ = 0;
    std::uint64_t screenVersion_ = 0;
    std::chrono::steady_clock::time_point lastSent_{};
};

// The typed text as the device will read it, or why it cannot be sent.
std::string typedCommand(const httplib::Request& request, const ServerLimits& limits, const CommandDesk& desk) {
    if (request.body.size() > limits.maxCommandBytes)
        throw BadCommand("a command is at most " + std::to_string(limits.maxCommandBytes) + " bytes long");
    return desk.deviceText(request.body);
}

std::vector<Route> routesOf(const ServerLimits& limits) {
    std::vector<Route> routes;
    for (const char* path : {"/", "/live.js", "/live.css", "/favicon.svg", "/favicon.ico", "/state", "/events"})
        routes.push_back({path, {"GET"}, 0});
    for (const char* path : {"/check", "/command", "/press", "/restart", "/reset"})
        routes.push_back({path, {"POST"}, limits.maxBodyBytes});
    routes.push_back({"/script", {"POST"}, limits.maxScriptBytes});
    routes.push_back({"/picture", {"POST"}, limits.maxPictureBytes});
    return routes;
}

FrontLimits frontLimits(const ServerLimits& limits) {
    FrontLimits front = limits.front;
    front.maxBufferedBytes = std::max(front.maxBufferedBytes, limits.maxPictureBytes);
    return front;
}

}  // namespace


LiveServer::LiveServer(const ListenAddress& address, LiveExchange& exchange, const CommandDesk& desk,
                       ServerLimits limits, PageIdentity identity)
    : address_(address),
      exchange_(exchange),
      desk_(desk),
      limits_(limits),
      identity_(std::move(identity)),
      listener_(address),
      guard_(listener_.port()),
      routes_(routesOf(limits_)),
      router_(std::make_unique<HttpRouter>()),
      slots_(limits_.maxStreams),
      pool_(limits_.workers, limits_.maxQueuedRequests) {
    stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd_ < 0) throw ServeError(std::string("cannot make the server's stop descriptor: ") + std::strerror(errno));
    router_->set_keep_alive_max_count(limits_.front.maxRequestsPerConnection);
    router_->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.front.idle).count());
    router_->set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    });
    router_->setServing(listener_.fd());
    route();
    front_ = std::make_unique<ConnectionFront>(listener_, routes_, guard_, frontLimits(limits_), stopFd_,
                                               [this](ReadyRequest& request) { return dispatch(request); });
}

LiveServer::~LiveServer() {
    stop();
    ::close(stopFd_);
}

std::string LiveServer::url() const {
    const bool v6 = address_.host.find(':') != std::string::npos;
    std::string host = address_.host == "0.0.0.0" ? "127.0.0.1" : address_.host == "::" ? "::1" : address_.host;
    if (v6) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port()) + "/";
}

void LiveServer::stop() {
    if (stopping_.exchange(true)) return;
    // Each page is given the last state (how the run ended) if it takes it at once.
    exchange_.close();
    for (const auto until = std::chrono::steady_clock::now() + kLastWrites;
         slots_.open() > 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    router_->setServing(INVALID_SOCKET);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
    front_->join();
    pool_.shutdown();
}

bool LiveServer::dispatch(ReadyRequest& request) {
    auto job = std::make_shared<ReadyRequest>(std::move(request));
    if (pool_.post([this, job] { serve(*job); })) return true;
    request = std::move(*job);  // not taken: the front answers it
    return false;
}

void LiveServer::serve(ReadyRequest& request) {
    ConnectionStream stream(request.socket, std::move(request.bytes), stopFd_, limits_.writeLimit);
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(activeMutex_);
        id = ++nextConnection_;
        active_[id] = &stream;
    }
    bool closed = false;
    const bool last = request.lastOnConnection || stopping_;
    const bool answered = router_->serve(stream, last, closed, [id](httplib::Request& r) {
        r.headers.erase(kConnectionField);
        r.set_header(kConnectionField, std::to_string(id));
    });
    {
        const std::lock_guard lock(activeMutex_);
        active_.erase(id);
    }
    if (answered && !closed && !last && !stream.broken() && !stopping_)
        front_->giveBack(request.socket, std::move(request.after), request.served + 1);
    else
        ::close(request.socket);
}

ConnectionStream* LiveServer::connectionOf(const std::string& id) {
    const std::lock_guard lock(activeMutex_);
    const auto found = active_.find(std::strtoull(id.c_str(), nullptr, 10));
    return found == active_.end() ? nullptr : found->second;
}

void LiveServer::route() {
    httplib::Server& server = *router_;

    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const bool acts = request.method != "GET" && request.method != "HEAD";
        if (acts || request.path == "/events") {
            const auto why = guard_.refuseOrigin(request.get_header_value("Host"), request.get_header_value("Origin"),
                                                 request.get_header_value("Sec-Fetch-Site"));
            if (why) {
                refuse(response, 403, *why);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return;
        if (response.status == 404)
            refuse(response, 404, "nothing at " + request.path + ": the page is at /");
        else
            refuse(response, response.status, "the request could not be served (HTTP " + std::to_string(response.status) + ")");
    });

    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        refuse(response, 500, "the server failed on this request; the run goes on");
    });

    for (const char* path : {"/", "/live.js", "/live.css", "/favicon.svg", "/favicon.ico"}) {
        server.Get(path, [](const httplib::Request& request, httplib::Response& response) {
            const auto asset = findPageAsset(request.path == "/favicon.ico" ? "/favicon.svg" : request.path);
            response.set_content(std::string(asset->bytes), std::string(asset->contentType).c_str());
        });
    }

    server.Get("/state", [this](const httplib::Request&, httplib::Response& response) {
        nlohmann::json json = snapshotJson(*exchange_.latest(), true);
        json["device"] = identityJson(identity_, desk_);
        sendJson(response, 200, json);
    });

    server.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
        // A HEAD asks what the stream is, without watching: it opens no stream and starts no run.
        if (request.method == "HEAD") {
            response.status = 200;
            response.set_header("Content-Type", "text/event-stream");
            return;
        }
        ConnectionStream* connection = connectionOf(request.get_header_value(kConnectionField));
        if (!connection) return refuse(response, 500, "the stream lost its connection");
        // A small send buffer: a page that stops reading fills it soon and is seen to stall.
        ::setsockopt(connection->socket(), SOL_SOCKET, SO_SNDBUF, &limits_.streamSendBuffer,
                     sizeof limits_.streamSendBuffer);
        connection->setWriteLimit(limits_.streamStall);
        auto stream = std::make_shared<PageStream>(exchange_, limits_, stopping_, *connection, slots_.take(*connection),
                                                   identityJson(identity_, desk_));
        exchange_.viewerOpened();
        response.set_header("X-Accel-Buffering", "no");
        response.set_chunked_content_provider(
            "text/event-stream", [stream](std::size_t, httplib::DataSink& sink) { return stream->next(sink); },
            [this](bool) { exchange_.viewerClosed(); });
    });

    server.Post("/check", [this](const httplib::Request& request, httplib::Response& response) {
        try {
            const CommandCheck check = desk_.check(typedCommand(request, limits_, desk_));
            nlohmann::json calls = nlohmann::json::array(), traps = nlohmann::json::array();
            for (const std::string& call : check.calls) calls.push_back(latin1ToUtf8(call));
            for (const std::string& trap : check.traps) traps.push_back(latin1ToUtf8(trap));
            sendJson(response, 200, {{"calls", calls}, {"traps", traps}});
        } catch (const BadCommand& error) {
            refuse(response, 400, error.what());
        }
    });

    // Queues what the page wants sent: all of it, or nothing and why.
    const auto queue = [this](httplib::Response& response, Dropped dropped) {
        std::size_t bytes = 0;
        std::uint64_t line = 0;
        for (const PageSend& send : dropped.sends) {
            bytes += send.bytes.size();
            line += send.linePicoseconds;
        }
        const std::size_t count = dropped.sends.size();
        std::string why;
        switch (exchange_.queue(std::move(dropped.sends), &why)) {
        case LiveExchange::Queued::Accepted: {
            nlohmann::json notes = nlohmann::json::array();
            for (const std::string& note : dropped.notes) notes.push_back(latin1ToUtf8(note));
            sendJson(response, 202,
                     {{"queued", count},
                      {"bytes", bytes},
                      {"line", formatDuration(line)},
                      {"waiting", exchange_.waiting().items},
                      {"notes", notes}});
            break;
        }
        case LiveExchange::Queued::Full:
            refuse(response, 503, "the sender cannot take this now: " + why + "; try again once some are sent");
            response.set_header("Retry-After", "1");
            break;
        case LiveExchange::Queued::RunOver: refuse(response, 409, "the run is over: nothing more is sent"); break;
        }
    };

    server.Post("/command", [this, queue](const httplib::Request& request, httplib::Response& response) {
        try {
            queue(response, Dropped{{desk_.compose(typedCommand(request, limits_, desk_))}, {}});
        } catch (const BadCommand& error) {
            refuse(response, 400, error.what());
        }
    });

    server.Post("/script", [this, queue](const httplib::Request& request, httplib::Response& response) {
        try {
            const std::string name = request.has_param("name") ? request.get_param_value("name") : "dropped script";
            queue(response, desk_.script(request.body, name));
        } catch (const BadCommand& error) {
            refuse(response, 400, error.what());
        }
    });

    server.Post("/picture", [this, queue](const httplib::Request& request, httplib::Response& response) {
        try {
            const std::string name = request.has_param("name") ? request.get_param_value("name") : "dropped picture";
            queue(response, desk_.picture(request.body, name));
        } catch (const BadCommand& error) {
            refuse(response, 400, error.what());
        }
    });

    // The device's button and the application's restarts, where the page may act on them.
    using Act = LiveExchange::Queued (LiveExchange::*)();
    const std::pair<const char*, Act> actions[] = {
        {"/press", &LiveExchange::queuePress},
        {"/restart", &LiveExchange::queueRestart},
        {"/reset", &LiveExchange::queueReset},
    };
    for (const auto& [path, act] : actions) {
        server.Post(path, [this, act = act](const httplib::Request&, httplib::Response& response) {
            if (!identity_.buttons)
                return refuse(response, 409, "the page of a real device cannot push its button: it is on the device");
            if ((exchange_.*act)() == LiveExchange::Queued::RunOver) return refuse(response, 409, "the run is over");
            sendJson(response, 202, {{"done", true}, {"waiting", exchange_.waiting().items}});
        });
    }
}

}  // namespace beamdraw::web
