// What the simulator's GDB tests share: gdb-multiarch sessions in batch mode against
// beamdraw-sim --gdb, a raw client for bytes GDB would never send, and where a firmware
// source line is (so an expected stop comes from the source, not from the stub).
#pragma once

#include "child_process.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace beamdraw::sim::test {

// The first line of a firmware source file that holds the text.
int sourceLine(const std::string& text, const std::string& file = "Application.cpp");

struct GdbRun {
    std::string gdb;  // what GDB printed
    std::string sim;  // what the simulator printed
    std::string simErrors;
    std::optional<int> simExit;
};

// The port a simulator started with --gdb 0 named ("gdb: listening on 127.0.0.1:PORT"), or 0.
int listeningPort(ChildProcess& sim);
// gdb-multiarch in batch mode: connected to the port, then the commands, on the image's
// symbols; bounded in time.
Finished gdbBatch(int port, const std::vector<std::string>& commands, const std::filesystem::path& image);
// Runs the simulator on the image with --gdb 0 and GDB with the commands against it; both bounded.
GdbRun debug(const std::vector<std::string>& simArguments, const std::vector<std::string>& commands,
             const std::filesystem::path& image = {});

// The value GDB printed for `print/x EXPR` as the n-th value history entry ($n = 0x...).
std::optional<std::uint32_t> printed(const std::string& text, int n);

// A client of our own: raw bytes, replies read with a deadline.
class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return connected_; }
    void send(const std::string& bytes);
    // Sends what the socket takes now, never waiting; false once the connection is gone.
    bool offer(const std::string& bytes);
    // A NAK, or everything up to and including the next packet's checksum (or what came in 10 s).
    std::string next();

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string got_;
};

}  // namespace beamdraw::sim::test
