// The live view as the programs serve it (beamdraw-sim --serve, beamdraw-send serve), each
// bounded in time: a stop ends them within a second whatever their clients do; a header
// flood costs no memory; a held port is the listen error; a HEAD of the stream starts no
// run; a run with an end of its own takes its page with it (unless --stay); what the page
// queued when the run ended is counted; and the page of a real device shows the link's
// predicted losses where its pacing is overridden, while the port gets the sender's bytes.
#include "child_process.h"
#include "sim_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>

namespace beamdraw::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::test::after;
using sim::test::ChildProcess;
using sim::test::firmwarePath;
using sim::test::runProgram;
using sim::test::TempFolder;

// The port of the page a program printed ("serve: http://127.0.0.1:PORT/").
int servedPort(ChildProcess& program) {
    const auto line = program.waitForLine([](const std::string& l) { return l.rfind("serve: http://", 0) == 0; }, after(10s));
    if (!line) return -1;
    std::smatch port;
    return std::regex_search(*line, port, std::regex(":(\\d+)/$")) ? std::stoi(port[1]) : -1;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    return fd;
}

nlohmann::json state(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5s);
    const auto got = client.Get("/state");
    return got ? nlohmann::json::parse(got->body, nullptr, false) : nlohmann::json();
}

int post(int port, const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5s);
    const auto got = client.Post(path.c_str(), body, "text/plain");
    return got ? got->status : -1;
}

// The process's clients misbehave in every way at once; SIGTERM still ends it at once.
TEST(ServeProgram, AStopEndsTheSimulatorWithinASecondWhateverItsClientsDo) {
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--serve", "0"});
    const int port = servedPort(sim);
    ASSERT_GT(port, 0) << sim.output() << sim.errors();
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) {  // tricklers, as today's lock-out
        clients.push_back(connectTo(port));
        ::send(clients.back(), "GET / HT", 8, MSG_NOSIGNAL);
    }
    const std::string events = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (int i = 0; i < 3; ++i) {  // streams that never read
        const int small = 4096;
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ::setsockopt(clients.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::close(clients.back());
        clients.back() = connectTo(port);
        ::send(clients.back(), events.data(), events.size(), MSG_NOSIGNAL);
    }
    EXPECT_EQ(post(port, "/command", "LineRED(0,0,127,127)"), 202) << "the page is served meanwhile";
    std::this_thread::sleep_for(200ms);
    const auto stop = Clock::now();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitForExit(after(5s)), 0) << sim.errors();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop);
    EXPECT_LT(took, 1000ms) << "the simulator took " << took.count() << " ms to end after SIGTERM";
    for (const int fd : clients) ::close(fd);
}

// Today 3 million header lines took 347 MB: the flood now ends at the head's bound.
TEST(ServeProgram, AHeaderFloodCostsNoMemory) {
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--serve", "0"});
    const int port = servedPort(sim);
    ASSERT_GT(port, 0) << sim.output() << sim.errors();
    const int fd = connectTo(port);
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "X-Flood-" + std::to_string(i) + ": a\r\n";
    std::size_t sent = 0;
    const auto deadline = Clock::now() + 10s;
    while (sent < 3'000'000u * 14 && Clock::now() < deadline) {
        const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the server has closed the connection
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_LT(sent, 3'000'000u * 14) << "the server ended the connection before the flood did";
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitForExit(after(5s)), 0) << sim.errors();
    EXPECT_LT(sim.peakResidentKiB(), 64 * 1024) << "after " << sent << " bytes of header fields";
}

// One port, one simulator: a second --serve on a held port ends with the listen error (14),
// as when another program holds it; --gdb refuses a held port with its own code (12).
TEST(ServeProgram, APortThatIsHeldIsTheListenError) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    ChildProcess first({BEAMDRAW_SIM, firmwarePath().string(), "--serve", "0"});
    const int port = servedPort(first);
    ASSERT_GT(port, 0) << first.output() << first.errors();
    const auto second = runProgram({BEAMDRAW_SIM, firmwarePath().string(), script.string(), "--serve", std::to_string(port)});
    EXPECT_EQ(second.exitCode, 14) << second.output << second.errors;
    EXPECT_NE(second.errors.find("held"), std::string::npos) << second.errors;
    const auto debugger = runProgram({BEAMDRAW_SIM, firmwarePath().string(), script.string(), "--gdb", std::to_string(port)});
    EXPECT_EQ(debugger.exitCode, 12) << debugger.output << debugger.errors;
    EXPECT_EQ(post(port, "/command", "ClearLCD"), 202) << "the first simulator keeps its page";
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(after(5s)), 0);
}

// A HEAD of the event stream (a link checker, a monitor) watches nothing and starts no run.
TEST(ServeProgram, AHeadOfTheEventStreamStartsNoRun) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), script.string(), "--serve", "0", "--wait-for-page"});
    const int port = servedPort(sim);
    ASSERT_GT(port, 0) << sim.output() << sim.errors();
    httplib::Client client("127.0.0.1", port);
    const auto head = client.Head("/events");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(state(port)["phase"], "waiting");
    const int viewer = connectTo(port);
    const std::string events = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(viewer, events.data(), events.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sim.waitForExit(after(10s)), 0) << "the page's viewer started the run, and its script ended it";
    ::close(viewer);
}

struct EndingCase {
    const char* what;
    std::vector<std::string> options;
    bool stays;
};

// The page ends with a run that ends by itself; a run only the button ends, or --stay, keeps it.
TEST(ServeProgram, ARunWithAnEndOfItsOwnTakesItsPageUnlessItStays) {
    TempFolder folder;
    const auto script = folder.write("cmds.txt", "ClearLCD\n");
    const EndingCase cases[] = {
        {"a script", {script.string()}, false},
        {"--max-time", {"--max-time", "50ms"}, false},
        {"a script and --stay", {script.string(), "--stay"}, true},
    };
    for (const EndingCase& c : cases) {
        std::vector<std::string> argv{BEAMDRAW_SIM, firmwarePath().string(), "--serve", "0"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ChildProcess sim(argv);
        const auto over =
            sim.waitForLine([](const std::string& l) { return l.rfind("serve: the run is over", 0) == 0; }, after(20s));
        ASSERT_TRUE(over) << c.what << ": " << sim.output() << sim.errors();
        if (c.stays) {
            EXPECT_FALSE(sim.waitForExit(after(300ms))) << c.what << ": the page stays";
            sim.signal(SIGTERM);
        }
        EXPECT_EQ(sim.waitForExit(after(5s)), 0) << c.what << ": " << sim.errors();
    }
}

// Commands from the page still waiting when the button ends the run are never sent: the
// summary says how many.
TEST(ServeProgram, WhatThePageQueuedWhenTheRunEndsIsCounted) {
    ChildProcess sim({BEAMDRAW_SIM, firmwarePath().string(), "--serve", "0", "--pause-after-nul", "2s"});
    const int port = servedPort(sim);
    ASSERT_GT(port, 0) << sim.output() << sim.errors();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(post(port, "/command", "ClearLCD"), 202);
    std::this_thread::sleep_for(200ms);  // the first is on the line; its pause holds the rest
    ASSERT_EQ(post(port, "/press", ""), 202);
    ASSERT_TRUE(sim.waitForLine([](const std::string& l) { return l.rfind("serve: the run is over", 0) == 0; }, after(10s)));
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitForExit(after(5s)), 0);
    EXPECT_NE(sim.output().find("page: 4 commands from the page never sent (the run ended first)"), std::string::npos)
        << sim.output();
}

// The device's end of a serial line: the master of a pseudo-terminal, read on a thread.
class DeviceLine {
public:
    DeviceLine() {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("no pty");
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        port_ = name;
        reader_ = std::thread([this] {
            char buffer[4096];
            while (!done_) {
                pollfd watch{master_, POLLIN, 0};
                if (::poll(&watch, 1, 20) <= 0) continue;
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n <= 0) break;
                const std::lock_guard lock(mutex_);
                bytes_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~DeviceLine() {
        done_ = true;
        reader_.join();
        ::close(master_);
        ::close(slave_);
    }
    const std::string& port() const { return port_; }
    std::string bytes() {
        const std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    int master_ = -1, slave_ = -1;
    std::string port_;
    std::mutex mutex_;
    std::string bytes_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

// With the pacing overridden (--pause 0) the twin loses what the device would lose, and
// says why; the port gets the sender's bytes all the same, exactly its dry run's. The twin
// does not wait for the sender to take each command, or its line would have silences the
// device's has not, and it would lose fewer bytes.
TEST(ServeProgram, TheTwinShowsThePredictedLossesOfAnOverriddenPacing) {
    TempFolder folder;
    std::string script;
    // A ClearLCD keeps the device filling for 2 ms: back to back, the next command's bytes overrun.
    for (int i = 0; i < 10; ++i) script += "ClearLCD\nLineRED(0," + std::to_string(i) + ",127,127)\n";
    const auto path = folder.write("points.txt", script);
    const auto dry = runProgram({BEAMDRAW_SEND, "--dry-run", "--pause", "0", "script", path.string()});
    ASSERT_EQ(dry.exitCode, 0) << dry.errors;
    // What the device loses of the script sent back to back, as the simulator's own sender sends it.
    const auto alone = runProgram({BEAMDRAW_SIM, firmwarePath().string(), path.string(), "--pause-after-nul", "0",
                                   "--allow-loss"});
    std::smatch lost;
    ASSERT_TRUE(std::regex_search(alone.output, lost, std::regex("(\\d+) lost to overrun"))) << alone.output;
    DeviceLine line;
    ChildProcess sender({BEAMDRAW_SEND, "--device", line.port(), "--pause", "0", "serve", "0", "--image",
                         firmwarePath().string()});
    const int port = servedPort(sender);
    ASSERT_GT(port, 0) << sender.output() << sender.errors();
    httplib::Client client("127.0.0.1", port);
    const auto queued = client.Post("/script?name=points.txt", script, "application/octet-stream");
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 202) << queued->body;
    const auto deadline = Clock::now() + 10s;
    while (line.bytes().size() < dry.output.size() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(line.bytes(), dry.output);
    nlohmann::json twin;
    while (Clock::now() < deadline) {
        twin = state(port);
        if (twin.is_object() && twin["link"]["sent"] == dry.output.size()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(twin.is_object());
    // Every byte the device would lose, none fewer: the twin's line has no silence the port's has not.
    EXPECT_EQ(twin["link"]["lost"].get<int>(), std::stoi(lost[1])) << twin["link"].dump();
    EXPECT_NE(twin["link"]["why"].dump().find("overrun"), std::string::npos) << twin["link"].dump();
    EXPECT_EQ(twin["device"]["kind"], "twin");
    sender.signal(SIGINT);
    EXPECT_EQ(sender.waitForExit(after(5s)), 0) << sender.errors();
}

struct RefusalCase {
    const char* what;
    std::vector<std::string> arguments;
    int exit;
};

TEST(ServeProgram, ServeRefusesWhatItCannotDoWithItsOwnCode) {
    DeviceLine line;
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t size = sizeof where;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&where), &size);
    const std::string heldPort = std::to_string(ntohs(where.sin_port));
    const RefusalCase cases[] = {
        {"no device", {"serve", "0"}, 9},
        {"a dry run", {"--dry-run", "serve", "0"}, 2},
        {"no address", {"--device", line.port(), "serve"}, 2},
        {"a bad address", {"--device", line.port(), "serve", "example.org:80"}, 2},
        {"a held port", {"--device", line.port(), "serve", heldPort, "--image", firmwarePath().string()}, 17},
        {"no image", {"--device", line.port(), "serve", "0", "--image", "/nonexistent/Beamdraw.elf"}, 18},
    };
    for (const RefusalCase& c : cases) {
        std::vector<std::string> argv{"/usr/bin/env", "-u", "BEAMDRAW_PORT", BEAMDRAW_SEND};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto run = runProgram(argv, 10s);
        EXPECT_EQ(run.exitCode, c.exit) << c.what << ": " << run.errors;
        EXPECT_FALSE(run.errors.empty()) << c.what << ": says why";
    }
    ::close(held);
}

}  // namespace
}  // namespace beamdraw::web
