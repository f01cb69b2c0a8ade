// A pseudo-terminal a serial program (picocom, socat, a script) can open as if it were the
// infrared adapter's port: what it writes comes out here. Raw mode, so no byte is altered;
// a pseudo-terminal has no bit rate, so the simulator paces the bytes itself.
//
// The simulator keeps the terminal's other end open too, so a client may open and close
// it any number of times without the port hanging up.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace beamdraw::sim {

class PtyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PtyPort {
public:
    // Throws PtyError.
    PtyPort();
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // The path a client opens, e.g. /dev/pts/7.
    const std::string& path() const { return path_; }
    // The end the simulator reads; ready for reading when a client has written.
    int fd() const { return master_; }
    // Appends the bytes waiting, at most 4 KiB, without blocking. Throws PtyError.
    void readAvailable(std::vector<std::uint8_t>& bytes);

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace beamdraw::sim
