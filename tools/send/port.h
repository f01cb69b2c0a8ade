// Where the sender's bytes go: a serial port set up for the device's link, or, for
// --dry-run, standard output (the exact bytes, without pauses).
#pragma once

#include "send_error.h"
#include "serial_rate.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::send {

class StopSignals;

class Port {
public:
    virtual ~Port() = default;
    // Writes every byte, retrying short writes. Throws SendError.
    virtual void write(std::string_view bytes) = 0;
    // Returns once what was written has left (or after the write timeout). Throws SendError.
    virtual void drain() = 0;
    virtual void setBaud(std::uint32_t baud) = 0;
    // Pauses matter: the bytes go to a device that draws.
    virtual bool paced() const = 0;
};

// A serial port in raw mode: 8 data bits, no parity, one stop bit, no flow control, at the
// given rate set through termios2 and read back. Its earlier settings are put back when
// it is closed (also after a stop signal or an error) and while the sender is suspended
// (Ctrl-Z: see stop_signals.h). A stop signal ends a write the port takes no bytes of at
// once (SendError with ExitCode::Interrupted). Throws SendError: no such device,
// permission denied, not a terminal, rate refused.
class SerialPort : public Port {
public:
    SerialPort(const std::filesystem::path& path, std::uint32_t baud, StopSignals& stops,
               std::uint64_t writeTimeoutPicoseconds);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void write(std::string_view bytes) override;
    void drain() override;
    void setBaud(std::uint32_t baud) override;
    bool paced() const override { return true; }

    // What was not quite as asked (a rate the port rounded), for the user.
    const std::vector<std::string>& warnings() const { return warnings_; }

private:
    [[noreturn]] void vanished(int error) const;
    // The refusal of a port another program holds (`how` it holds it).
    SendError inUse(std::string_view how) const;
    void setUp();  // raw 8N1 at the rate asked for
    void suspend();
    void resume();

    std::string path_;
    StopSignals& stops_;
    std::uint64_t writeTimeoutMs_;
    std::uint32_t baud_ = 0;
    int fd_ = -1;
    SavedSettings saved_;
    std::vector<std::string> warnings_;
    std::optional<std::string> resumeFailure_;
};

// A stop signal ends a write that standard output does not take (a reader that stopped).
class StandardOutput : public Port {
public:
    explicit StandardOutput(StopSignals& stops) : stops_(stops) {}
    void write(std::string_view bytes) override;
    void drain() override;
    void setBaud(std::uint32_t) override {}
    bool paced() const override { return false; }

private:
    StopSignals& stops_;
};

}  // namespace beamdraw::send
