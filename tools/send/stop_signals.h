// The signals a terminal (or a user with kill) sends the sender, as something to wait on:
// while a StopSignals lives they are blocked and read from a signalfd, so that no signal
// ever ends the process with the port left raw at 76800 baud.
//
// - SIGINT (Ctrl-C), SIGTERM, SIGHUP (the terminal went away) and SIGQUIT (Ctrl-\) stop
//   the send: the command being sent is finished while the port takes bytes, a port that
//   takes none ends at once, the port's settings are put back, and the exit code is 130.
//   SIGQUIT asks for no more than a quit here: a core dump of the sender helps no one and
//   would leave the port raw.
// - SIGTSTP (Ctrl-Z), and SIGTTIN/SIGTTOU (a background job touching its terminal), suspend
//   the send as the user expects of Ctrl-Z: what was written drains (for a moment at
//   most), the port's settings are put back, the process stops; on `fg` (SIGCONT) the port
//   is set up again and the send goes on where it was (a command cut there is completed
//   by its following bytes: the device keeps a partial command).
// SIGKILL and SIGSTOP cannot be caught: after them the port stays as the sender set it.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

namespace beamdraw::send {

class StopSignals {
public:
    StopSignals();
    // Once a stop has come the signals stay blocked: the process is ending, and a second
    // Ctrl-C must not kill it before it has restored the port and said why.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // What a suspension does around the stop of the process (the port's settings put back,
    // and set up again); both run inside take().
    void onSuspend(std::function<void()> before, std::function<void()> after);

    // A stop signal has arrived (now or earlier).
    bool stopped();
    // Waits up to `picoseconds`; true if a stop signal arrived meanwhile.
    bool sleep(std::uint64_t picoseconds);
    // The descriptor that becomes readable on a signal, to poll beside others.
    int fd() const { return fd_; }
    // Takes the signals that came off the descriptor: remembers a stop, carries out a
    // suspension.
    void take();
    // The first stop signal that came, 0 for none.
    int signal() const { return signal_; }
    // "SIGINT", "SIGQUIT", ...
    static std::string name(int signal);

private:
    void suspend();

    sigset_t previous_{};
    int fd_ = -1;
    int signal_ = 0;
    std::function<void()> beforeSuspend_, afterSuspend_;
};

}  // namespace beamdraw::send
