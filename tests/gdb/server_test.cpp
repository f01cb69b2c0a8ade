// The server on a real socket with a fake target: acknowledgements, a NAK for a bad
// checksum and a resend on the client's NAK, errors for malformed and over-long packets,
// the interrupt while running, the end of the run; one client at a time, the next one after
// a client leaves, port probes, and clients that stop reading.
#include "fake_target.h"
#include "gdb/gdb_server.h"
#include "gdb/target_description.h"
#include "tests/support/resident_memory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace beamdraw::gdb::test {
namespace {

using beamdraw::test::residentKiB;

using namespace std::chrono_literals;
using Resume = GdbServer::Resume;
using Seen = std::pair<std::string, std::string>;  // bytes before a packet, and its payload

// A raw client: whatever bytes a test wants to send, and reads bounded by a deadline.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A small window, as a client that reads nothing soon shows: the replies pile up in
        // the server, not in the kernel's buffers (however slow a traced run makes the server).
        const int window = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    ~RawClient() { close(); }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Sends what the socket takes now, never waiting; false once the connection is gone.
    bool offer(std::string_view bytes) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Whether the server closed the connection within 5 s (what came before is kept).
    bool closedByServer() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return true;
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        return false;
    }
    const std::string& received() const { return received_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Reads until the text received so far contains `until`, or 5 s have passed.
    std::string readUntil(std::string_view until) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (received_.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            if (!wait()) break;
        return take(until);
    }
    // What came before the next packet (acks, NAKs) and the packet's payload, decoded.
    std::pair<std::string, std::string> packet() {
        std::string head = readUntil("#");
        std::string sum = readCount(2);
        const auto start = head.find('$');
        if (start == std::string::npos) return {head, "<no packet>"};
        const std::string payload = head.substr(start + 1, head.size() - start - 2);
        if (sum != framePacket(payload).substr(payload.size() + 2)) return {head, "<bad checksum>"};
        return {head.substr(0, start), runLengthDecode(payload).value_or("<bad run length>")};
    }

private:
    std::string readCount(std::size_t n) {
        while (received_.size() < n && wait()) {}
        std::string head = received_.substr(0, n);
        received_.erase(0, head.size());
        return head;
    }
    bool wait() {
        pollfd fd{fd_, POLLIN, 0};
        if (::poll(&fd, 1, 5000) <= 0) return false;
        char buffer[512];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        received_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    std::string take(std::string_view until) {
        const auto at = received_.find(until);
        if (at == std::string::npos) return std::exchange(received_, {});
        std::string head = received_.substr(0, at + until.size());
        received_.erase(0, at + until.size());
        return head;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
};

class ServerTest : public ::testing::Test {
protected:
    ServerTest() : server({"127.0.0.1", 0}, target, cortexM3TargetXml(), "<memory-map/>") {}

    // Runs halted() on a thread of its own while the test plays the client; with no client
    // yet, first waits for one, as the first halt does.
    std::future<Resume> halt(StopReason reason = {}) {
        return std::async(std::launch::async, [this, reason] {
            if (!server.attached() && !server.awaitClient()) return Resume::Stopped;
            return server.halted(reason);
        });
    }
    // Polls as a running target does until the poll says something other than Running (or 5 s pass).
    GdbServer::Poll pollUntilNews() {
        for (int i = 0; i < 500; ++i) {
            const GdbServer::Poll poll = server.pollWhileRunning();
            if (poll != GdbServer::Poll::Running) return poll;
            std::this_thread::sleep_for(10ms);
        }
        return GdbServer::Poll::Running;
    }

    FakeTarget target;
    GdbServer server;
};

TEST_F(ServerTest, ListensOnAPortOfItsOwn) {
    EXPECT_NE(server.port(), 0);
    EXPECT_FALSE(server.attached());
}

TEST_F(ServerTest, AcknowledgesAndAnswersAndRefusesBadInput) {
    auto resumed = halt();
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send("+$?#3f");
    EXPECT_EQ(client.packet(), Seen("+", "T05f:00000000;"));
    client.send("+$g#68");  // wrong checksum: a NAK, nothing else
    EXPECT_EQ(client.readUntil("-"), "-");
    // A packet with a bad sum gets a NAK; sent again intact, an ACK and the error reply.
    client.send("$m20000000#00" + framePacket("m20000000"));
    EXPECT_EQ(client.packet(), Seen("-+", "E01"));
    client.send("+" + framePacket(std::string(0x5000, 'x')));
    EXPECT_EQ(client.packet(), Seen("+", "E05"));
    client.send("+-");  // the client asks for the last reply again
    EXPECT_EQ(client.packet(), Seen("", "E05"));
    target.ram[4] = 0xAB;
    client.send("+" + framePacket("m20000004,2"));
    EXPECT_EQ(client.packet(), Seen("+", "ab00"));
    client.send("+" + framePacket("c"));
    ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(resumed.get(), Resume::Continue);
    EXPECT_EQ(client.readUntil("+"), "+");
    EXPECT_EQ(server.pollWhileRunning(), GdbServer::Poll::Running);
    client.send(std::string(1, kInterrupt));
    GdbServer::Poll poll = GdbServer::Poll::Running;
    for (int i = 0; i < 100 && poll == GdbServer::Poll::Running; ++i) {
        poll = server.pollWhileRunning();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(poll, GdbServer::Poll::Interrupt);
    resumed = halt({StopReason::Cause::Interrupt, Signal::Int});
    EXPECT_EQ(client.packet(), Seen("", "T02f:00000000;"));
    client.send("+" + framePacket("c"));
    ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(client.readUntil("+"), "+");
    server.output("hello\n");
    server.runEnded({false, 0});
    client.send("++");
    EXPECT_EQ(client.packet(), Seen("", "O68656c6c6f0a"));
    EXPECT_EQ(client.packet(), Seen("", "W00"));
    EXPECT_FALSE(server.attached());
}

TEST_F(ServerTest, NoAckModeSendsNoAcknowledgements) {
    auto resumed = halt();
    RawClient client(server.port());
    client.send(framePacket("QStartNoAckMode"));
    EXPECT_EQ(client.packet(), Seen("+", "OK"));
    client.send("+" + framePacket("p0"));
    // No ACK; eight zeros go run-length encoded and come back whole.
    EXPECT_EQ(client.readUntil("#"), "$0*\"00#");
    client.send(framePacket("k"));
    ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(resumed.get(), Resume::Killed);
}

// As an on-chip debugger: when a client goes, the run goes on and the stub listens; the next
// client finds the target halted, with nothing of the last one's (acknowledgements back on).
TEST_F(ServerTest, AfterAClientLeavesTheNextOneFindsTheTargetHalted) {
    auto resumed = halt();
    {
        RawClient first(server.port());
        first.send(framePacket("QStartNoAckMode"));
        EXPECT_EQ(first.packet(), Seen("+", "OK"));
        first.send(framePacket("?"));
        EXPECT_EQ(first.packet(), Seen("", "T05f:00000000;"));
    }
    ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(resumed.get(), Resume::Detached);
    EXPECT_EQ(server.lastHangUp(), "left");
    EXPECT_EQ(server.halted({}), Resume::Detached) << "no client: nothing to serve";
    EXPECT_EQ(server.pollWhileRunning(), GdbServer::Poll::Running);

    RawClient second(server.port());
    second.send("+" + framePacket("?"));
    ASSERT_EQ(pollUntilNews(), GdbServer::Poll::Attach);
    EXPECT_TRUE(server.attached());
    resumed = halt({StopReason::Cause::Interrupt, Signal::Int});
    // The packet that came first is answered as it asked, acknowledged: no stop reply unasked.
    EXPECT_EQ(second.packet(), Seen("+", "T02f:00000000;"));
    second.send("+" + framePacket("D"));
    EXPECT_EQ(second.packet(), Seen("+", "OK"));
    ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(resumed.get(), Resume::Detached);
    EXPECT_EQ(server.lastHangUp(), "detached");
}

// A port probe (connect, close) or a connection that never speaks takes nothing: the client
// that sends a packet gets the session, also while a silent one is still open.
TEST_F(ServerTest, ProbesAndSilentConnectionsTakeNothing) {
    auto resumed = halt();
    { RawClient probe(server.port()); }
    RawClient silent(server.port());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server.attached());
    RawClient client(server.port());
    client.send("+" + framePacket("?"));
    EXPECT_EQ(client.packet(), Seen("+", "T05f:00000000;"));
    client.send("+" + framePacket("k"));
    ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(resumed.get(), Resume::Killed);
}

// One client at a time: a second one is told why, in words GDB shows ("Remote failure reply:
// E.…"), and let go, while the first is served on.
TEST_F(ServerTest, ASecondClientIsRefusedWithAReasonAndLetGo) {
    auto resumed = halt();
    RawClient first(server.port());
    first.send("+" + framePacket("?"));
    EXPECT_EQ(first.packet(), Seen("+", "T05f:00000000;"));
    RawClient second(server.port());
    second.send("+" + framePacket("qSupported:swbreak+"));
    const auto [acks, refusal] = second.packet();
    EXPECT_EQ(acks, "+");
    EXPECT_EQ(refusal.rfind("E.another GDB client holds this target", 0), 0u) << refusal;
    second.send("+" + framePacket("vMustReplyEmpty"));
    EXPECT_EQ(second.packet().second, refusal);
    EXPECT_TRUE(second.closedByServer());
    target.ram[0] = 0x5A;
    first.send("+" + framePacket("m20000000,1"));
    EXPECT_EQ(first.packet(), Seen("+", "5a"));
    first.send("+" + framePacket("k"));
    ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
}

struct StallCase {
    const char* name;
    std::string request;  // sent once, then
    std::string flood;    // sent again and again, nothing ever read
};

class StalledClients : public ServerTest, public ::testing::WithParamInterface<StallCase> {};

// A client that stops reading is never waited on: it is dropped (bounded in bytes and time)
// and the target is free again. Its replies are never read, so only a bound ends them.
TEST_P(StalledClients, AreDroppedAndTheTargetGoesOn) {
    const StallCase& c = GetParam();
    auto resumed = halt();
    RawClient client(server.port());
    client.send("+" + c.request);
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::string flood;
    while (flood.size() < 64 * 1024) flood += c.flood;
    while (resumed.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until)
        if (!client.offer(flood)) break;
    ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready) << "the server still waits on a client that reads nothing";
    EXPECT_EQ(resumed.get(), Resume::Detached);
    EXPECT_NE(server.lastHangUp().find("stopped reading"), std::string::npos) << server.lastHangUp();
    EXPECT_FALSE(server.attached());
}

INSTANTIATE_TEST_SUITE_P(
    Server, StalledClients,
    ::testing::Values(
        // Each NAK asks for the last reply again.
        StallCase{"NakFlood", framePacket("m20000000,40"), "-"},
        // Requests whose replies pile up.
        StallCase{"RequestFlood", framePacket("m20000000,40"), framePacket("m20000000,40")}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections that are not the session's, flooding what the stub keeps for them: acks before
// any packet (a connection still waiting for one), requests whose refusals are never read (one
// refused while a client holds the session). Each costs bounded memory, flood as it may.
TEST_F(ServerTest, FloodsFromConnectionsWithoutTheSessionCostBoundedMemory) {
    auto resumed = halt();
    const long before = residentKiB();
    for (const std::string& unit : {std::string("+"), framePacket("g")}) {
        RawClient holder(server.port());
        if (unit != "+") {  // the refused flood needs a client holding the session
            holder.send("+" + framePacket("?"));
            EXPECT_EQ(holder.packet().second, "T05f:00000000;");
        }
        RawClient flooder(server.port());
        std::string flood;
        while (flood.size() < 64 * 1024) flood += unit;
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until && flooder.offer(flood)) {}
        EXPECT_LT(residentKiB() - before, 64 * 1024) << "flooding with " << unit;
        if (unit != "+") {  // and the session's client is served on
            holder.send("+" + framePacket("k"));
            ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(resumed.get(), Resume::Killed);
        }
    }
}

// A client that stops reading while the target runs and console text goes out to it (monitor
// trace on) is dropped by that output; the owner's next poll hears of it, so it lets the client's
// breakpoints and tracing go and says so.
TEST_F(ServerTest, AClientDroppedByConsoleOutputIsReportedGone) {
    auto resumed = halt();
    RawClient client(server.port());
    client.send("+" + framePacket("c"));
    ASSERT_EQ(resumed.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(resumed.get(), Resume::Continue);
    const std::string line(1024, 'x');
    for (int i = 0; i < 1024 && server.attached(); ++i) server.output(line);
    ASSERT_FALSE(server.attached()) << "a client that reads nothing is dropped by a bound";
    EXPECT_EQ(server.pollWhileRunning(), GdbServer::Poll::Detached);
    EXPECT_NE(server.lastHangUp().find("stopped reading"), std::string::npos) << server.lastHangUp();
    EXPECT_EQ(server.pollWhileRunning(), GdbServer::Poll::Running) << "said once";
}

// A stop signal ends the wait for a client, and the wait on a stalled one, at once.
TEST(ServerStop, TheStopDescriptorEndsEveryWait) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    FakeTarget target;
    GdbServer server({"127.0.0.1", 0}, target, cortexM3TargetXml(), "<memory-map/>", pipeEnds[0]);
    auto waiting = std::async(std::launch::async, [&] { return server.awaitClient(); });
    { RawClient probe(server.port()); }
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(Listening, AnIpv6AddressListensOnIpv6) {
    FakeTarget target;
    GdbServer server({"::1", 0}, target, "", "");
    EXPECT_NE(server.port(), 0);
}

TEST(Listening, ABusyPortIsAClearError) {
    FakeTarget target;
    GdbServer first({"127.0.0.1", 0}, target, "", "");
    try {
        GdbServer second({"127.0.0.1", first.port()}, target, "", "");
        FAIL() << "a second server bound the same port";
    } catch (const GdbServerError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace beamdraw::gdb::test
