// Clients that misbehave, over real loopback sockets: each is met with a bound (in time,
// in bytes, in number) and dropped, and the page goes on being served meanwhile. The
// server's limits are shortened here so each case takes well under a second of waiting;
// every wait is bounded by a deadline.
#include "live_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace beamdraw::web {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class EchoDesk : public CommandDesk {
public:
    std::string deviceText(std::string_view utf8) const override { return std::string(utf8); }
    PageSend compose(std::string_view typed) const override { return PageSend{std::string(typed) + '\0', 0, {}, 0}; }
    CommandCheck check(std::string_view) const override { return {}; }
    Dropped script(std::string_view, std::string_view) const override { return {}; }
};

// A client written by hand, byte for byte, as a hostile or broken one would be.
class RawClient {
public:
    explicit RawClient(int port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<std::uint16_t>(port));
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // False once the server has closed the connection (or will take nothing more).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EAGAIN) {
                pollfd fd{fd_, POLLOUT, 0};
                if (::poll(&fd, 1, 50) <= 0) return true;  // full: the server reads no more for now
                continue;
            }
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Reads what has come, waiting up to `wait` for more; false once the server closed.
    bool read(std::chrono::milliseconds wait) {
        pollfd fd{fd_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return true;
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return got < 0 && errno == EAGAIN;
        text_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // Reads until the server closes the connection, or until the deadline; true if it closed.
    bool readToEnd(Clock::time_point deadline) {
        while (Clock::now() < deadline)
            if (!read(20ms)) return true;
        return false;
    }
    bool waitFor(const std::string& needle, Clock::time_point deadline) {
        while (text_.find(needle) == std::string::npos && Clock::now() < deadline)
            if (!read(20ms)) break;
        return text_.find(needle) != std::string::npos;
    }
    const std::string& text() const { return text_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string text_;
};

std::string get(const std::string& path, int port, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

ServerLimits shortLimits() {
    ServerLimits limits;
    limits.maxStreams = 2;
    limits.front.idle = 400ms;
    limits.front.request = 600ms;
    limits.front.linger = 200ms;
    limits.front.maxConnections = 8;
    limits.streamStall = 300ms;
    limits.keepAlive = 100ms;
    return limits;
}

class MisbehavingClients : public ::testing::Test {
protected:
    MisbehavingClients() : server(ListenAddress{"127.0.0.1", 0}, exchange, desk, shortLimits()) {
        LiveSnapshot running;
        running.phase = RunPhase::Running;
        running.screen.fill(0xFFFF);
        exchange.publish(running);
    }

    int port() const { return server.port(); }
    // The page as a browser fetches it, on a connection of its own.
    int pageStatus() const {
        httplib::Client c("127.0.0.1", port());
        c.set_read_timeout(2s);
        c.set_connection_timeout(2s);
        const auto page = c.Get("/");
        return page ? page->status : -1;
    }

    EchoDesk desk;
    LiveExchange exchange;
    LiveServer server;
};

// Today's lock-out: clients that trickle a request a byte at a time. Each gets its time
// from its first byte, then a 408, and the page is served beside them all along.
TEST_F(MisbehavingClients, SlowClientsAreCutOffAndNeverLockThePageOut) {
    const std::string head = get("/", port());
    const std::string body = "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                             "\r\nContent-Length: 100\r\n\r\nClear";
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 6; ++i) slow.push_back(std::make_unique<RawClient>(port()));
    const auto deadline = Clock::now() + 5s;
    for (std::size_t sent = 0; sent < 12; ++sent) {
        for (std::size_t i = 0; i < slow.size(); ++i) {
            const std::string& text = i % 2 == 0 ? head : body;  // a trickled head, a trickled body
            slow[i]->send(text.substr(sent, 1));
        }
        if (sent == 3) {
            EXPECT_EQ(pageStatus(), 200) << "the page is served while the slow clients trickle";
        }
        std::this_thread::sleep_for(20ms);
    }
    for (auto& client : slow) {
        EXPECT_TRUE(client->readToEnd(deadline)) << "a slow client is cut off";
        EXPECT_EQ(client->text().rfind("HTTP/1.1 408 ", 0), 0u) << client->text();
    }
    EXPECT_EQ(pageStatus(), 200);
}

// Today 3 million header lines took 347 MB: the front refuses at its bound, and the
// connection ends however long the client goes on sending.
TEST_F(MisbehavingClients, FloodsAreRefusedAtTheirBoundAndTheConnectionEnds) {
    struct Flood {
        const char* what;
        std::string head;
        std::string more;  // sent again and again
        const char* status;
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    const Flood floods[] = {
        {"header fields", "GET / HTTP/1.1\r\n" + host, "X-Flood: a\r\n", "431"},
        {"one endless field", "GET / HTTP/1.1\r\n" + host + "X-Flood: ", std::string(4096, 'a'), "431"},
        {"an endless target", "GET /", std::string(4096, 'a'), "414"},
        {"a chunked body", "POST /command HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         "1000\r\n" + std::string(4096, 'A') + "\r\n", "411"},
    };
    for (const Flood& flood : floods) {
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        client.send(flood.head);
        const auto deadline = Clock::now() + 5s;
        std::size_t sent = 0;
        bool open = true;
        while (open && Clock::now() < deadline) {
            open = client.send(flood.more) && client.read(0ms);
            sent += flood.more.size();
        }
        EXPECT_FALSE(open) << flood.what << ": the server ended the connection (after " << sent << " bytes sent)";
        EXPECT_EQ(client.text().rfind(std::string("HTTP/1.1 ") + flood.status + " ", 0), 0u) << flood.what << ": "
                                                                                             << client.text();
    }
    EXPECT_EQ(pageStatus(), 200);
}

// More connections than the front holds: the oldest go, the newest are served.
TEST_F(MisbehavingClients, TooManyConnectionsMakeTheOldestGo) {
    const std::size_t most = shortLimits().front.maxConnections;
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < most + 3; ++i) {
        idle.push_back(std::make_unique<RawClient>(port()));
        std::this_thread::sleep_for(5ms);  // so they are accepted in this order
    }
    const auto deadline = Clock::now() + 2s;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(idle[i]->readToEnd(deadline)) << "connection " << i << " made way";
    EXPECT_EQ(pageStatus(), 200);
}

// A stream whose page never reads (today they held the slots: 503 for every new page
// after them) is dropped once it falls behind, and a new page gets a stream at once.
TEST_F(MisbehavingClients, StalledStreamsAreDroppedAndAPageAlwaysGetsOne) {
    std::atomic<bool> publishing{true};
    std::thread noise([&] {
        // A busy screen goes as raw pixels, some 44 KB an update: a reader that stops soon falls behind.
        std::mt19937 random(7);
        while (publishing) {
            LiveSnapshot busy;
            busy.phase = RunPhase::Running;
            for (std::uint16_t& pixel : busy.screen) pixel = static_cast<std::uint16_t>(random());
            busy.screenVersion = random();
            exchange.publish(busy);
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port(), 4096));
        stalled.back()->send(get("/events", port()));
    }
    const auto deadline = Clock::now() + 5s;
    while (server.streams() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.streams(), 2u);

    RawClient page(port());
    page.send(get("/events", port()));
    EXPECT_TRUE(page.waitFor("data: ", deadline)) << "a new page gets its stream: " << page.text().substr(0, 200);
    while (server.streams() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.streams(), 1u) << "the streams that never read are dropped";
    publishing = false;
    noise.join();
}

// When no stream has stalled, the oldest gives way to a new page, and its page is told.
TEST_F(MisbehavingClients, TheOldestStreamGivesWayToANewPageAndSaysSo) {
    std::vector<std::unique_ptr<RawClient>> pages;
    const auto deadline = Clock::now() + 5s;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_unique<RawClient>(port()));
        pages.back()->send(get("/events", port()));
        EXPECT_TRUE(pages.back()->waitFor("data: ", deadline)) << "page " << i;
    }
    EXPECT_TRUE(pages[0]->waitFor("event: displaced", deadline)) << pages[0]->text().substr(0, 300);
    EXPECT_TRUE(pages[0]->readToEnd(deadline));
    EXPECT_EQ(server.streams(), 2u);
}

// HEAD asks what the stream is without watching: it opens none and starts no run.
TEST_F(MisbehavingClients, AHeadOfTheEventStreamIsNoViewer) {
    RawClient probe(port());
    probe.send("HEAD /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(probe.readToEnd(Clock::now() + 2s));
    EXPECT_EQ(probe.text().rfind("HTTP/1.1 200 ", 0), 0u) << probe.text();
    EXPECT_NE(probe.text().find("text/event-stream"), std::string::npos) << probe.text();
    EXPECT_FALSE(exchange.waitForViewer(0ms));
    RawClient viewer(port());
    viewer.send(get("/events", port()));
    EXPECT_TRUE(exchange.waitForViewer(2000ms));
}

// A client that keeps its connection: requests one after the other, two in one write, and
// a body the client holds back until the server says go on (Expect: 100-continue).
TEST_F(MisbehavingClients, KeptConnectionsServeRequestsInTurn) {
    RawClient client(port());
    const auto deadline = Clock::now() + 3s;
    client.send(get("/state", port()) + get("/live.css", port()));
    EXPECT_TRUE(client.waitFor("text/css", deadline)) << client.text().substr(0, 300);
    EXPECT_LT(client.text().find("application/json"), client.text().find("text/css")) << "answered in their order";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    client.send("POST /command HTTP/1.1\r\n" + host + "Content-Length: 8\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(client.waitFor("HTTP/1.1 100 Continue", deadline));
    client.send("ClearLCD");
    EXPECT_TRUE(client.waitFor("HTTP/1.1 202 ", deadline)) << client.text();
    EXPECT_EQ(exchange.waiting().items, 1u);
}

// A stop ends every connection at once, whatever its client does (today SIGTERM waited
// for the tricklers).
TEST_F(MisbehavingClients, StopEndsEveryConnectionAtOnce) {
    RawClient trickler(port());
    trickler.send("GET / HT");
    RawClient stalled(port(), 4096);
    stalled.send(get("/events", port()));
    RawClient reader(port());
    reader.send(get("/events", port()));
    ASSERT_TRUE(reader.waitFor("data: ", Clock::now() + 2s));
    const auto before = Clock::now();
    server.stop();
    const auto took = Clock::now() - before;
    EXPECT_LT(took, 1s) << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto deadline = Clock::now() + 2s;
    EXPECT_TRUE(trickler.readToEnd(deadline));
    EXPECT_TRUE(reader.readToEnd(deadline));
}

// One port, one server: a second one (or another program) holding it is an error, never a
// share of the connections.
TEST(ListenSocket, APortThatIsHeldIsRefused) {
    EchoDesk desk;
    LiveExchange first, second;
    LiveServer holder(ListenAddress{"127.0.0.1", 0}, first, desk);
    try {
        LiveServer another(ListenAddress{"127.0.0.1", static_cast<std::uint16_t>(holder.port())}, second, desk);
        FAIL() << "a second server listened on the held port " << holder.port();
    } catch (const ServeError& error) {
        EXPECT_NE(std::string(error.what()).find("held"), std::string::npos) << error.what();
    }
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    socklen_t size = sizeof where;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&where), &size);
    EXPECT_THROW(LiveServer(ListenAddress{"127.0.0.1", ntohs(where.sin_port)}, second, desk), ServeError);
    ::close(other);
}

}  // namespace
}  // namespace beamdraw::web
