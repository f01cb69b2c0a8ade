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
    // Conversion failure becomes a BadCommand, the same exception a refused command raises. The
    // refusal table below expects 400 both for a character Latin-1 lacks and for bytes that are
    // not UTF-8.
    std::string deviceText(std::string_view utf8) const override {
        auto latin1 = utf8ToLatin1(utf8);
        if (!latin1) throw BadCommand("not Latin-1");
        return *latin1;
    }
    PageSend compose(std::string_view typed) const override {
        if (typed == "bad") throw BadCommand("bad is no command");
        // The terminating NUL is part of what is sent and is charged for: "ClearLCD" becomes 9
        // bytes with a line time of 9 * 1000 = 9000. The queue test's line-time case depends on
        // this figure.
        return PageSend{std::string(typed) + '\0', 0, std::nullopt, (typed.size() + 1) * 1000};
    }
    Dropped script(std::string_view bytes, std::string_view) const override {
        Dropped dropped;
        // Each byte of the script becomes a send of its own, so a test can choose the number of
        // queued items by the script's length: "ab" makes two.
        for (const char c : bytes) dropped.sends.push_back(PageSend{std::string(1, c) + '\0', 0, std::nullopt, 1000});
        return dropped;
    }
    CommandCheck check(std::string_view typed) const override {
        if (typed == "bad") throw BadCommand("bad is no command");
        // The typed text is echoed in the second list so that a test can see which bytes reached
        // the desk and how they are encoded on the way back.
        return {{"Host_FillArea(0, 0, 128, 128, 0xFFFF)"}, {"the check of '" + std::string(typed) + "'"}};
    }
};

// Each test gets its own desk, exchange and server. Requests go in over HTTP, and the test plays
// the simulator's side by publishing snapshots and taking sends and presses straight from the
// exchange.
class LiveServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which is why the helpers ask server.port() for it.
    // The published snapshot puts the run in the Running phase; once a run has ended, commands and
    // presses are answered with 409.
    LiveServerTest() : server(ListenAddress{"127.0.0.1", 0}, exchange, desk, limits()) {
        LiveSnapshot running;
        running.phase = RunPhase::Running;
        running.title = "Beamdraw";
        running.screen.fill(0xFFFF);
        exchange.publish(running);
    }

    static ServerLimits limits() {
        ServerLimits limits;
        // Two is the smallest bound that lets the stream test show one viewer giving way while
        // another stays.
        limits.maxStreams = 2;
        limits.keepAlive = std::chrono::milliseconds(100);  // streams notice a closed reader soon
        return limits;
    }

    // Every call makes a new client. The timeouts turn a server that does not answer into a failed
    // result after five seconds instead of a hung test.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(std::chrono::seconds(5));
        c.set_connection_timeout(std::chrono::seconds(5));
        return c;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::string origin() const { return "http://" + host(); }

    // The result is empty when no response came at all, so check it before reading the status. No
    // Origin header is added unless the caller passes one.
    httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) const {
        return client().Post(path.c_str(), headers, body, "text/plain; charset=utf-8");
    }

    // The order matters: the server is built with references to work on from the desk and the
    // exchange, so it is declared last, constructed after them and destroyed before them.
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
    // The command carries the server's own origin and the press below carries none; both must be
    // accepted.
    const auto sent = post("/command", "ClearLCD", {{"Origin", origin()}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 202);
    const auto pressed = post("/press", "");
    ASSERT_TRUE(pressed);
    EXPECT_EQ(pressed->status, 202);
    const auto command = exchange.takeSend();
    ASSERT_TRUE(command);
    // The length 9 is given because the expected bytes include the NUL; without it the string
    // would stop at 8 characters and the comparison would fail.
    EXPECT_EQ(command->bytes, std::string("ClearLCD\0", 9));
    EXPECT_FALSE(exchange.takeSend());
    EXPECT_EQ(exchange.takeRequests().presses, 1u);
}

TEST_F(LiveServerTest, ChecksATypedCommandAsLatin1) {
    // The e-acute is two bytes, C3 A9, in the UTF-8 request.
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
    // The two long bodies fall on either side of a bound: 5000 bytes are too much for a request
    // (413), while 3000 get through as a request but are too long for a command (400). E2 82 AC is
    // valid UTF-8 for the euro sign, which Latin-1 lacks; FF can never occur in UTF-8.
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
        // A new connection for each case keeps one refusal from affecting the next, whether or not
        // the server closes the connection after it.
        auto c = client();
        const auto response = std::string(r.method) == "GET" ? c.Get(r.path, r.headers)
                                                             : c.Post(r.path, r.headers, r.body, "text/plain");
        ASSERT_TRUE(response) << r.what;
        EXPECT_EQ(response->status, r.status) << r.what << ": " << response->body;
        EXPECT_FALSE(response->body.empty()) << r.what << ": the refusal says why";
    }
    // A refusal must leave no trace: none of the commands or presses above may have reached the
    // exchange.
    EXPECT_FALSE(exchange.takeSend());
    EXPECT_EQ(exchange.takeRequests().presses, 0u);
    const auto after = client().Get("/");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

struct QueueCase {
    const char* bound;
    QueueLimits limits;
    std::string command;
    std::size_t fits;     // commands of this size that may wait at once
    const char* refusal;  // in the 503's line
};

// What waits is bounded in commands, in bytes and in line time (the desk's figure, here a
// nanosecond a byte): whichever comes first refuses the next command with 503 and says which,
// and a command taken by the simulator makes room for one more.
TEST(LiveServerQueue, BoundsWhatWaitsInCommandsBytesAndLineTime) {
    // Each case makes one bound bite and leaves the other two out of reach. Bytes: 1000 characters
    // and a NUL are 1001, so two take 2002 of 2048 and a third would need 3003. Line time: 10
    // bytes cost 10000, so three reach 30000 exactly, which is still allowed, and the fourth is
    // refused.
    const QueueCase cases[] = {
        {"commands", {4, 1 << 20, ~0ull}, "ClearLCD", 4, "at most 4 commands"},
        {"bytes", {1000, 2048, ~0ull}, std::string(1000, 'A'), 2, "at most 2 KiB"},
        {"line time", {1000, 1 << 20, 30 * 1000}, std::string(9, 'A'), 3, "on the line"},
    };
    for (const QueueCase& c : cases) {
        EchoDesk desk;
        LiveExchange exchange(c.limits);
        LiveServer server(ListenAddress{"127.0.0.1", 0}, exchange, desk);
        httplib::Client client("127.0.0.1", server.port());
        for (std::size_t i = 0; i < c.fits; ++i) ASSERT_EQ(client.Post("/command", c.command, "text/plain")->status, 202) << c.bound;
        const auto full = client.Post("/command", c.command, "text/plain");
        ASSERT_TRUE(full) << c.bound;
        EXPECT_EQ(full->status, 503) << c.bound;
        EXPECT_NE(full->body.find(c.refusal), std::string::npos) << c.bound << ": " << full->body;
        // The refused command is not counted among those waiting.
        EXPECT_EQ(exchange.waiting().items, c.fits) << c.bound;
        ASSERT_TRUE(exchange.takeSend()) << c.bound;
        EXPECT_EQ(client.Post("/command", c.command, "text/plain")->status, 202) << c.bound;
    }
}

// A script dropped on the page is queued whole or not at all.
TEST_F(LiveServerTest, QueuesADroppedScriptWholeOrNotAtAll) {
    // The desk turns the two bytes into two sends, and the answer's count must agree with what the
    // exchange holds.
    const auto queued = post("/script?name=two.txt", "ab");
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 202) << queued->body;
    EXPECT_EQ(nlohmann::json::parse(queued->body)["queued"], 2);
    EXPECT_EQ(exchange.waiting().items, 2u);
    EXPECT_EQ(post("/picture", "PNG")->status, 400) << "this desk takes no pictures";
}

// A press that ends the run drops what still waits, and the page hears how much.
TEST_F(LiveServerTest, TheRunsEndCountsWhatItDropped) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(post("/command", "ClearLCD")->status, 202);
    const auto pressed = post("/press", "");
    ASSERT_TRUE(pressed);
    // The press alone drops nothing: all three commands still wait until the Ended snapshot is
    // published below, which moves them from waiting to dropped.
    EXPECT_EQ(nlohmann::json::parse(pressed->body)["waiting"], 3) << "the press says what waits";
    LiveSnapshot ended;
    ended.phase = RunPhase::Ended;
    exchange.publish(ended);
    const auto state = nlohmann::json::parse(client().Get("/state")->body);
    EXPECT_EQ(state["commands"]["dropped"], 3);
    EXPECT_EQ(state["commands"]["waiting"], 0);
    EXPECT_FALSE(exchange.takeSend());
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
    // The thread starts in the initialiser list and uses the other members at once, so thread_
    // must stay the last one declared. Get blocks for as long as the stream is open, hence the
    // separate thread.
    explicit StreamReader(int port) : thread_([this, port] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(std::chrono::seconds(5));
        auto result = c.Get("/events", [this](const char* data, std::size_t size) {
            const std::lock_guard lock(mutex_);
            text_.append(data, size);
            // Returning false makes httplib abandon the request. This is reached only when data
            // arrives, so a quiet stream can be stopped only because the server's 100 ms
            // keep-alive keeps sending something.
            return !stop_;
        });
        // An abandoned request gives an empty result, so the status then stays 0.
        if (result) status_ = result->status;
        done_ = true;
    }) {}
    ~StreamReader() {
        // The flag must be set before the join, or the join would wait for the server to end the
        // stream.
        stop_ = true;
        thread_.join();
    }
    // Waits until the stream holds `needle` or up to five seconds.
    bool waitFor(const std::string& needle) {
        // 500 rounds of 10 ms make the five seconds. The text is never cleared, so a needle that
        // already arrived matches at once; to detect a new event, look for something that earlier
        // ones cannot contain.
        for (int i = 0; i < 500; ++i) {
            {
                // The inner block releases the lock before the sleep, so the reading thread can
                // append meanwhile.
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
    // The readers are locals of the test, so they are stopped and joined before the fixture's
    // server is destroyed.
    StreamReader first(server.port());
    ASSERT_TRUE(first.waitFor("\"title\":\"Beamdraw\""));
    ASSERT_TRUE(first.waitFor("\"screen\":{"));
    LiveSnapshot later;
    later.phase = RunPhase::Running;
    // A value the fixture's first snapshot does not set, so finding it proves that the second
    // publish reached the open stream.
    later.handlerCalls = 4242;
    exchange.publish(later);
    EXPECT_TRUE(first.waitFor("\"handler_calls\":4242"));

    StreamReader second(server.port());
    // Waiting for data here makes sure the second stream is open before the third asks, which
    // leaves the first as the oldest.
    ASSERT_TRUE(second.waitFor("data: "));
    StreamReader third(server.port());  // one more than the server allows: the oldest gives way
    EXPECT_TRUE(third.waitFor("data: "));
    EXPECT_TRUE(first.waitFor("event: displaced"));
    EXPECT_EQ(server.streams(), 2u);
    EXPECT_EQ(client().Get("/")->status, 200);  // the others go on
}

}  // namespace
}  // namespace beamdraw::web
