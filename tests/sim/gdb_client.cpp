/*
 * Starts the simulator and gdb-multiarch as child processes and collects what both print, so a
 * test can search the text afterwards. A debug run reads the port from the simulator's own output
 * before GDB is started against it, then waits for the simulator to exit. The raw client goes
 * round GDB: it writes bytes as given and cuts the replies out of a buffer that lasts from call to
 * call.
 */
#include "gdb_client.h"

#include "sim_rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>

namespace beamdraw::sim::test {

using namespace std::chrono_literals;

// Lines count from 1, so 0 can mean "not found"; a file that cannot be opened ends in the same
// test failure.
int sourceLine(const std::string& text, const std::string& file) {
    const std::string path = std::string(FIRMWARE_SOURCE_DIR) + "/" + file;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (line.find(text) != std::string::npos) return number;
    ADD_FAILURE() << "no line with '" << text << "' in " << path;
    return 0;
}

int listeningPort(ChildProcess& sim) {
    const auto listening = sim.waitForLine(
        [](const std::string& line) { return line.rfind("gdb: listening on 127.0.0.1:", 0) == 0; }, after(10s));
    return listening ? std::stoi(listening->substr(listening->rfind(':') + 1)) : 0;
}

Finished gdbBatch(int port, const std::vector<std::string>& commands, const std::filesystem::path& image) {
    // GDB runs these in order, so the connection stands before the caller's first command; -nx
    // keeps a user's init files from changing the session.
    std::vector<std::string> gdb{GDB_MULTIARCH, "-batch", "-nx", "-iex", "set debuginfod enabled off", "-ex",
                                 "set pagination off", "-ex", "set confirm off", "-ex",
                                 "target remote 127.0.0.1:" + std::to_string(port)};
    for (const std::string& command : commands) gdb.insert(gdb.end(), {"-ex", command});
    gdb.push_back(image.string());
    return runProgram(gdb, 60s);
}

GdbRun debug(const std::vector<std::string>& simArguments, const std::vector<std::string>& commands,
             const std::filesystem::path& image) {
    const std::filesystem::path elf = image.empty() ? firmwarePath() : image;
    std::vector<std::string> argv{BEAMDRAW_SIM, elf.string()};
    argv.insert(argv.end(), simArguments.begin(), simArguments.end());
    argv.insert(argv.end(), {"--gdb", "0"});
    ChildProcess sim(argv);
    GdbRun run;
    const int port = listeningPort(sim);
    if (port == 0) {
        ADD_FAILURE() << "the simulator named no port:\n" << sim.output() << sim.errors();
        // Both texts are still empty and simExit is unset here.
        return run;
    }
    const Finished client = gdbBatch(port, commands, elf);
    run.gdb = client.output + client.errors;
    run.simExit = sim.waitForExit(after(30s));
    run.sim = sim.output();
    run.simErrors = sim.errors();
    return run;
}

std::optional<std::uint32_t> printed(const std::string& text, int n) {
    // The " = " right after the number keeps $1 from matching $12, and a cast such as "(int *) "
    // may precede the value. Only hexadecimal matches: "$1 = 0" gives nullopt.
    const std::regex value("\\$" + std::to_string(n) + " = (?:\\([^)]*\\) )?0x([0-9a-f]+)");
    std::smatch m;
    if (!std::regex_search(text, m, value)) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
}

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

RawClient::~RawClient() { ::close(fd_); }

// Without MSG_NOSIGNAL, writing to a connection the simulator has closed would raise SIGPIPE and
// end the test process.
void RawClient::send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

bool RawClient::offer(const std::string& bytes) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket buffer still counts as connected, and so does a partial send.
    return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

std::string RawClient::next() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        if (!got_.empty() && got_[0] == '-') {
            got_.erase(0, 1);
            return "-";
        }
        const auto hash = got_.find('#');
        // Two checksum digits must follow the '#': "+$OK#9" waits for more, "+$OK#9a" is returned
        // whole, its leading '+' included.
        if (hash != std::string::npos && got_.size() >= hash + 3) {
            std::string head = got_.substr(0, hash + 3);
            got_.erase(0, hash + 3);
            return head;
        }
        // Checked after the buffer, so a packet already complete is returned even when late.
        if (std::chrono::steady_clock::now() > deadline) return std::exchange(got_, {});
        pollfd fd{fd_, POLLIN, 0};
        // Short waits bring the loop back to the deadline check.
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return std::exchange(got_, {});
        got_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace beamdraw::sim::test
