/*
 * Starts a program with its output and errors on two pipes, collects both until they close, then
 * reaps it for its exit code and peak memory. Both pipes are polled in one loop, because a program
 * blocked on a full pipe that nobody reads would never finish.
 */
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace beamdraw::bench {
namespace {

std::array<int, 2> makePipe() {
    std::array<int, 2> ends{};
    // Close-on-exec keeps these descriptors out of the started program; the copies made by adddup2
    // stay open there.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return ends;
}

// Appends what the descriptor holds; false once it is closed.
bool drain(int fd, std::string& into) {
    std::array<char, 65536> buffer;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) into.append(buffer.data(), static_cast<std::size_t>(got));
    // One read per call, so more may be waiting. An interrupted read counts as still open, any
    // other error as closed.
    return got > 0 || (got < 0 && errno == EINTR);
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    const auto output = makePipe(), errors = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The child has its own write ends by now. The parent must close its copies, or the pipes
    // would never report their end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ::close(errors[1]);
    if (spawned != 0) {
        ::close(output[0]);
        ::close(errors[0]);
        // posix_spawn returns the error number itself and does not report it through errno.
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }

    ProgramRun run;
    std::array<pollfd, 2> fds{{{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}}};
    bool killed = false;
    for (int open = 2; open > 0;) {
        if (!killed && std::chrono::steady_clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // Waking every 100 ms lets the limit be checked even when the program prints nothing.
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (auto& fd : fds) {
            if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
            if (!drain(fd.fd, &fd == &fds[0] ? run.output : run.errors)) {
                ::close(fd.fd);
                // poll skips negative descriptors.
                fd.fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakResidentKiB = usage.ru_maxrss;
    // A run past the limit gives -1, whatever status it ended with.
    run.exitCode = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace beamdraw::bench
