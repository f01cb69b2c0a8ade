#include "live_server.h"

#include "bounded_task_queue.h"
#include "page_assets.h"
#include "snapshot_json.h"

#include "common/latin1.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace beamdraw::web {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr time_t kKeepAliveSeconds = 5;

void refuse(httplib::Response& response, int status, const std::string& why) {
    response.status = status;
    response.set_content(why + "\n", "text/plain; charset=utf-8");
}

void sendJson(httplib::Response& response, int status, const nlohmann::json& json) {
    response.status = status;
    response.set_content(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         "application/json");
}

// The event stream of one page: the newest state whenever it changes, at most one update
// per interval, the screen only when it changed since this page last got it.
class PageStream {
public:
    PageStream(LiveExchange& exchange, const ServerLimits& limits, const std::atomic<bool>& stopping)
        : exchange_(exchange), limits_(limits), stopping_(stopping) {}

    bool next(httplib::DataSink& sink) {
        if (stopping_ || !sink.is_writable()) return false;
        std::shared_ptr<const LiveSnapshot> snapshot;
        if (first_) {
            first_ = false;
            snapshot = exchange_.latest();
            if (!write(sink, "retry: 1000\n\n")) return false;
        } else {
            snapshot = exchange_.waitNewer(seen_, limits_.keepAlive);
            if (stopping_) return false;
            if (!snapshot) return write(sink, ": quiet\n\n");
            const auto since = std::chrono::steady_clock::now() - lastSent_;
            if (since < limits_.updateInterval) {
                std::this_thread::sleep_for(limits_.updateInterval - since);
                snapshot = exchange_.latest();
            }
        }
        seen_ = snapshot->sequence;
        const bool screen = snapshot->screenVersion != screenVersion_ || !screenSent_;
        screenVersion_ = snapshot->screenVersion;
        screenSent_ = true;
        lastSent_ = std::chrono::steady_clock::now();
        return write(sink, "data: " + snapshotJson(*snapshot, screen).dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace) +
                               "\n\n");
    }

private:
    static bool write(httplib::DataSink& sink, const std::string& text) { return sink.write(text.data(), text.size()); }

    LiveExchange& exchange_;
    const ServerLimits& limits_;
    const std::atomic<bool>& stopping_;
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

}  // namespace


LiveServer::LiveServer(const ListenAddress& address, LiveExchange& exchange, const CommandDesk& desk,
                       ServerLimits limits)
    : address_(address),
      exchange_(exchange),
      desk_(desk),
      limits_(limits),
      server_(std::make_unique<httplib::Server>()) {
    const unsigned workers = limits_.workers;
    const std::size_t queued = limits_.maxQueuedConnections;
    server_->new_task_queue = [workers, queued] { return new BoundedTaskQueue(workers, queued); };
    server_->set_payload_max_length(limits_.maxBodyBytes);
    server_->set_tcp_nodelay(true);  // an update is a small write: Nagle would hold it back for tens of ms
    server_->set_read_timeout(kReadTimeout);
    server_->set_write_timeout(kWriteTimeout);
    server_->set_keep_alive_timeout(kKeepAliveSeconds);
    server_->set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    });
    if (address_.host.find(':') != std::string::npos) server_->set_address_family(AF_INET6);
    route();

    if (address_.port == 0) {
        port_ = server_->bind_to_any_port(address_.host);
        if (port_ < 0) port_ = 0;
    } else if (server_->bind_to_port(address_.host, address_.port)) {
        port_ = address_.port;
    }
    if (port_ == 0)
        throw ServeError("cannot listen on " + address_.host + ":" + std::to_string(address_.port) +
                         ": the port is taken or the address is not this machine's (try another port, or 0 for "
                         "any free one)");
    guard_ = RequestGuard(port_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

LiveServer::~LiveServer() { stop(); }

std::string LiveServer::url() const {
    const bool v6 = address_.host.find(':') != std::string::npos;
    std::string host = address_.host == "0.0.0.0" ? "127.0.0.1" : address_.host == "::" ? "::1" : address_.host;
    if (v6) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port_) + "/";
}

void LiveServer::stop() {
    if (stopping_.exchange(true)) return;
    exchange_.close();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void LiveServer::route() {
    httplib::Server& server = *server_;

    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const std::string host = request.get_header_value("Host");
        if (const auto why = guard_.refuseHost(host)) {
            refuse(response, 403, *why);
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool acts = request.method != "GET" && request.method != "HEAD";
        if (acts || request.path == "/events") {
            const auto why = guard_.refuseOrigin(host, request.get_header_value("Origin"),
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
        switch (response.status) {
        case 404: refuse(response, 404, "nothing at " + request.path + ": the page is at /"); break;
        case 413: refuse(response, 413, "the request is too large"); break;
        default:
            refuse(response, response.status,
                   "the request could not be read (a POST needs its Content-Length; the path and the headers "
                   "take at most 8 KiB)");
            break;
        }
    });

    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        refuse(response, 500, "the server failed on this request; the run goes on");
    });

    for (const char* path : {"/", "/live.js", "/live.css"}) {
        server.Get(path, [](const httplib::Request& request, httplib::Response& response) {
            const auto asset = findPageAsset(request.path);
            response.set_content(std::string(asset->bytes), std::string(asset->contentType).c_str());
        });
    }

    server.Get("/state", [this](const httplib::Request&, httplib::Response& response) {
        sendJson(response, 200, snapshotJson(*exchange_.latest(), true));
    });

    server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
        if (streams_.fetch_add(1) >= limits_.maxStreams) {
            streams_.fetch_sub(1);
            refuse(response, 503,
                   "too many pages are watching (at most " + std::to_string(limits_.maxStreams) + "): close one");
            return;
        }
        exchange_.viewerOpened();
        auto stream = std::make_shared<PageStream>(exchange_, limits_, stopping_);
        response.set_header("X-Accel-Buffering", "no");
        response.set_chunked_content_provider(
            "text/event-stream",
            [stream](std::size_t, httplib::DataSink& sink) { return stream->next(sink); },
            [this](bool) {
                exchange_.viewerClosed();
                streams_.fetch_sub(1);
            });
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

    server.Post("/command", [this](const httplib::Request& request, httplib::Response& response) {
        std::string bytes;
        try {
            bytes = desk_.compose(typedCommand(request, limits_, desk_));
        } catch (const BadCommand& error) {
            refuse(response, 400, error.what());
            return;
        }
        switch (exchange_.queueCommand(std::move(bytes))) {
        case LiveExchange::Queued::Accepted:
            sendJson(response, 202, {{"waiting", exchange_.commandsWaiting()}});
            break;
        case LiveExchange::Queued::Full:
            refuse(response, 503,
                   "the sender has " + std::to_string(LiveExchange::kMaxWaitingCommands) +
                       " commands waiting already: try again once they are sent");
            break;
        case LiveExchange::Queued::RunOver: refuse(response, 409, "the run is over: nothing more is sent"); break;
        }
    });

    server.Post("/press", [this](const httplib::Request&, httplib::Response& response) {
        if (exchange_.queuePress() == LiveExchange::Queued::RunOver) {
            refuse(response, 409, "the run is over");
            return;
        }
        sendJson(response, 202, {{"pressed", true}});
    });
}

}  // namespace beamdraw::web
