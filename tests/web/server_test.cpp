// The live view's server over real HTTP on an ephemeral port, against a stand-in desk and
// a snapshot published by the test: the page and its data, and every request it must
// refuse, each refused with an HTTP error while the server goes on serving.
#include "live_server.h"

#include "common/latin1.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace beamdraw::web {
namespace {

// Sends the typed text as it is; "bad" is refused, as a real desk refuses what it cannot
// send.
class EchoDesk : public CommandDesk {
public:
    std::string deviceText(std::string_view utf8) const override {
        auto latin1 = utf8ToLatin1(utf8);
        if (!latin1) throw BadCommand("not Latin-1");
        return *latin1;
    }
    std::string compose(std::string_view typed) const override {
        if (typed == "bad") throw BadCommand("bad is no command");
        return std::string(typed) + '\0';
    }
    CommandCheck check(std::string_view typed) const override {
        if (typed == "bad") throw BadCommand("bad is no command");
        return {{"Host_FillArea(0, 0, 128, 128, 0xFFFF)"}, {"the check of '" + std::string(typed) + "'"}};
    }
};

class LiveServerTest : public ::testing::Test {
protected:
    LiveServerTest() : server(ListenAddress{"127.0.0.1", 0}, exchange, desk, limits()) {
        LiveSnapshot running;
        running.phase = RunPhase::Running;
        running.title = "Beamdraw";
        running.screen.fill(0xFFFF);
        exchange.publish(running);
    }

    static ServerLimits limits() {
        ServerLimits limits;
        limits.maxStreams = 2;
        limits.keepAlive = std::chrono::milliseconds(100);  // streams notice a closed reader soon
        return limits;
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(std::chrono::seconds(5));
        c.set_connection_timeout(std::chrono::seconds(5));
        return c;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::string origin() const { return "http://" + host(); }

    httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) const {
        return client().Post(path.c_str(), headers, body, "text/plain; charset=utf-8");
    }

    EchoDesk desk;
    LiveExchange exchange;
    LiveServer server;
};

TEST_F(LiveServerTest, ServesThePageItsFilesAndItsState) {
    auto c = client();
    const auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<canvas id=\"screen\""), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    for (const char* path : {"/live.js", "/live.css"}) {
        const auto file = c.Get(path);
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(file->status, 200) << path;
        EXPECT_FALSE(file->body.empty()) << path;
    }
    const auto state = c.Get("/state");
    ASSERT_TRUE(state);
    const auto json = nlohmann::json::parse(state->body);
    EXPECT_EQ(json["phase"], "running");
    EXPECT_EQ(json["title"], "Beamdraw");
    EXPECT_EQ(json["screen"]["encoding"], "rle");
}

TEST_F(LiveServerTest, QueuesACommandAndAPressForTheSimulator) {
    const auto sent = post("/command", "ClearLCD", {{"Origin", origin()}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 202);
    const auto pressed = post("/press", "");
    ASSERT_TRUE(pressed);
    EXPECT_EQ(pressed->status, 202);
    const PageRequests requests = exchange.takeRequests();
    ASSERT_EQ(requests.commands.size(), 1u);
    EXPECT_EQ(requests.commands[0], std::string("ClearLCD\0", 9));
    EXPECT_EQ(requests.presses, 1u);
}

TEST_F(LiveServerTest, ChecksATypedCommandAsLatin1) {
    const auto checked = post("/check", "Print(1,1,caf\xC3\xA9)");
    ASSERT_TRUE(checked);
    ASSERT_EQ(checked->status, 200);
    const auto json = nlohmann::json::parse(checked->body);
    EXPECT_EQ(json["calls"][0], "Host_FillArea(0, 0, 128, 128, 0xFFFF)");
    // The desk saw the one Latin-1 byte E9 and the answer came back as UTF-8.
    EXPECT_EQ(json["traps"][0], "the check of 'Print(1,1,caf\xC3\xA9)'");
}

struct Refusal {
    const char* what;
    const char* method;
    const char* path;
    std::string body;
    httplib::Headers headers;
    int status;
};

TEST_F(LiveServerTest, RefusesWhatItMustWithAnHttpErrorAndGoesOn) {
    const std::string otherPort = "127.0.0.1:" + std::to_string(server.port() + 1);
    const Refusal refusals[] = {
        {"unknown path", "GET", "/etc/passwd", "", {}, 404},
        {"unknown path, POST", "POST", "/shutdown", "", {}, 404},
        {"another origin", "POST", "/command", "ClearLCD", {{"Origin", "http://evil.example"}}, 403},
        {"another origin, press", "POST", "/press", "", {{"Origin", "http://evil.example"}}, 403},
        {"a cross-site fetch", "POST", "/press", "", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"another origin, events", "GET", "/events", "", {{"Origin", "http://evil.example"}}, 403},
        {"rebound name", "GET", "/", "", {{"Host", "evil.example:" + std::to_string(server.port())}}, 403},
        {"rebound name, state", "GET", "/state", "", {{"Host", "evil.example"}}, 403},
        {"another port", "GET", "/", "", {{"Host", otherPort}}, 403},
        {"oversized request", "POST", "/command", std::string(5000, 'A'), {}, 413},
        {"command too long", "POST", "/command", std::string(3000, 'A'), {}, 400},
        {"not Latin-1", "POST", "/command", "Print(1,1,\xE2\x82\xAC)", {}, 400},
        {"not UTF-8", "POST", "/check", "Print(1,1,\xFF)", {}, 400},
        {"bad command", "POST", "/command", "bad", {}, 400},
        {"bad command, check", "POST", "/check", "bad", {}, 400},
    };
    for (const Refusal& r : refusals) {
        auto c = client();
        const auto response = std::string(r.method) == "GET" ? c.Get(r.path, r.headers)
                                                             : c.Post(r.path, r.headers, r.body, "text/plain");
        ASSERT_TRUE(response) << r.what;
        EXPECT_EQ(response->status, r.status) << r.what << ": " << response->body;
        EXPECT_FALSE(response->body.empty()) << r.what << ": the refusal says why";
    }
    EXPECT_TRUE(exchange.takeRequests().commands.empty());
    EXPECT_EQ(exchange.takeRequests().presses, 0u);
    const auto after = client().Get("/");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(LiveServerTest, BoundsTheCommandsWaiting) {
    for (std::size_t i = 0; i < LiveExchange::kMaxWaitingCommands; ++i)
        ASSERT_EQ(post("/command", "ClearLCD")->status, 202);
    const auto full = post("/command", "ClearLCD");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 503);
    EXPECT_EQ(exchange.takeRequests().commands.size(), LiveExchange::kMaxWaitingCommands);
    EXPECT_EQ(post("/command", "ClearLCD")->status, 202);
}

TEST_F(LiveServerTest, ARunThatIsOverTakesNothingMore) {
    LiveSnapshot ended;
    ended.phase = RunPhase::Ended;
    ended.ending = "the button was pushed";
    exchange.publish(ended);
    EXPECT_EQ(post("/command", "ClearLCD")->status, 409);
    EXPECT_EQ(post("/press", "")->status, 409);
    EXPECT_EQ(nlohmann::json::parse(client().Get("/state")->body)["ending"], "the button was pushed");
}

// Reads an event stream on a thread of its own until told to stop.
class StreamReader {
public:
    explicit StreamReader(int port) : thread_([this, port] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(std::chrono::seconds(5));
        auto result = c.Get("/events", [this](const char* data, std::size_t size) {
            const std::lock_guard lock(mutex_);
            text_.append(data, size);
            return !stop_;
        });
        if (result) status_ = result->status;
        done_ = true;
    }) {}
    ~StreamReader() {
        stop_ = true;
        thread_.join();
    }
    // Waits until the stream holds `needle` or up to five seconds.
    bool waitFor(const std::string& needle) {
        for (int i = 0; i < 500; ++i) {
            {
                const std::lock_guard lock(mutex_);
                if (text_.find(needle) != std::string::npos) return true;
            }
            if (done_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int status() const { return status_; }
    bool done() const { return done_; }

private:
    std::mutex mutex_;
    std::string text_;
    std::atomic<bool> stop_{false}, done_{false};
    std::atomic<int> status_{0};
    std::thread thread_;
};

TEST_F(LiveServerTest, StreamsEachNewStateAndBoundsTheStreams) {
    StreamReader first(server.port());
    ASSERT_TRUE(first.waitFor("\"title\":\"Beamdraw\""));
    ASSERT_TRUE(first.waitFor("\"screen\":{"));
    LiveSnapshot later;
    later.phase = RunPhase::Running;
    later.handlerCalls = 4242;
    exchange.publish(later);
    EXPECT_TRUE(first.waitFor("\"handler_calls\":4242"));

    StreamReader second(server.port());
    ASSERT_TRUE(second.waitFor("data: "));
    StreamReader third(server.port());  // one more than the server allows
    EXPECT_FALSE(third.waitFor("data: "));
    EXPECT_EQ(third.status(), 503);
    EXPECT_EQ(client().Get("/")->status, 200);  // the others go on
}

}  // namespace
}  // namespace beamdraw::web
