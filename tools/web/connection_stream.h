// One request as the HTTP library reads and answers it. The front has read the request
// already, so the library reads it from memory and never waits on the client; the answer
// goes to the connection's socket, each write bounded in time and cut short by the server's
// stop, so no client holds a worker longer than a write's time limit.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace beamdraw::web {

class ConnectionStream : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    // `stopFd` becomes readable (for good) when the server stops.
    ConnectionStream(int socket, std::string request, int stopFd, std::chrono::milliseconds writeLimit);

    bool is_readable() const override { return read_ < request_.size(); }
    bool is_writable() const override { return !failed_ && !cut_; }
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return socket_; }

    // An event stream's writes get a limit of their own: a page that stops reading is dropped.
    void setWriteLimit(std::chrono::milliseconds limit) { writeLimit_ = limit; }
    // Since when a write has waited for the client to take bytes; the epoch while none waits.
    Clock::time_point stalledSince() const { return Clock::time_point(Clock::duration(stalledSince_.load())); }
    bool stalled() const { return stalledSince_.load() != 0; }
    // Ends the connection at once, from any thread: a write waiting fails, every later one too.
    void cut();
    // A write failed or ran out of time, or the connection was cut: it cannot be used again.
    bool broken() const { return failed_ || cut_; }

private:
    int socket_;
    std::string request_;
    std::size_t read_ = 0;
    int stopFd_;
    std::chrono::milliseconds writeLimit_;
    bool failed_ = false;
    std::atomic<bool> cut_{false};
    std::atomic<Clock::rep> stalledSince_{0};
};

}  // namespace beamdraw::web
