/*
 * Runs a program with its three standard streams on pipes and gathers what it writes while a test
 * waits for a line or for the exit. Both waits loop over pump, the one place that reads the pipes,
 * so output arrives only while somebody waits. A descriptor of -1 marks a closed pipe, and a set
 * exit_ means the child has been reaped.
 */
#include "child_process.h"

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

namespace beamdraw::sim::test {
namespace {

// Close-on-exec leaves the child only the ends duplicated onto its standard streams. If it
// inherited the write end of its own input, closeInput would never give it an end of file.
std::array<int, 2> makePipe() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return ends;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int millisecondsUntil(ChildProcess::Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// argv[0] must be a path, as posix_spawn does not search PATH.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    const auto input = makePipe(), output = makePipe(), errors = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    // The child's ends are closed here too: a write end kept open in this process would hold back
    // the end of file pump looks for.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    in_ = input[1];
    outPipe_ = output[0];
    errPipe_ = errors[0];
    // posix_spawn returns the error number itself, so the message uses that and not errno.
    if (failed != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(failed));
    }
    ::signal(SIGPIPE, SIG_IGN);  // a child that ended must not take the test with it
}

// A reaped child is left alone, as its pid may already belong to another process.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, outPipe_, errPipe_})
        if (fd >= 0) ::close(fd);
}

// A write may take only part of the text, so the rest is sent in further rounds. An error, such as
// a child that closed its input, ends the call quietly.
void ChildProcess::writeInput(std::string_view text) {
    while (!text.empty() && in_ >= 0) {
        const ssize_t put = ::write(in_, text.data(), text.size());
        if (put <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

void ChildProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void ChildProcess::signal(int number) {
    if (pid_ > 0 && !exit_) ::kill(pid_, number);
}

// Returns false only when both pipes were already closed; a timeout still returns true. Each call
// reads at most 4096 bytes per pipe, and a read of 0 or an error closes that pipe.
bool ChildProcess::pump(int timeoutMs) {
    std::array<pollfd, 2> fds{{{outPipe_, POLLIN, 0}, {errPipe_, POLLIN, 0}}};
    if (outPipe_ < 0 && errPipe_ < 0) return false;
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return true;
    for (auto& fd : fds) {
        if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::array<char, 4096> buffer;
        const ssize_t got = ::read(fd.fd, buffer.data(), buffer.size());
        std::string& text = fd.fd == outPipe_ ? out_ : err_;
        int& pipe = fd.fd == outPipe_ ? outPipe_ : errPipe_;
        if (got > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(got));
        } else {
            ::close(pipe);
            pipe = -1;
        }
    }
    return true;
}

// lineStart_ persists between calls, so lines passed over are not offered again: with "a\nb\nc"
// received, a match on "b" leaves it at 4, and "c" waits for its newline. Buffered lines are tried
// before the deadline is checked.
std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& matches,
                                                     Deadline deadline) {
    for (;;) {
        std::size_t end;
        while ((end = out_.find('\n', lineStart_)) != std::string::npos) {
            std::string line = out_.substr(lineStart_, end - lineStart_);
            lineStart_ = end + 1;
            if (matches(line)) return line;
        }
        if (std::chrono::steady_clock::now() >= deadline || !pump(std::min(millisecondsUntil(deadline), 50)))
            return std::nullopt;
    }
}

std::optional<int> ChildProcess::waitForExit(Deadline deadline) {
    while (!exit_) {
        const bool open = pump(10);
        int status = 0;
        struct rusage usage {};
        // wait4 reaps the child without blocking and also yields its peak memory.
        if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            peakResidentKiB_ = usage.ru_maxrss;
            // The pipes close with the program; read what it wrote last.
            while (pump(10) && std::chrono::steady_clock::now() < deadline) {
            }
            // A child ended by a signal has no exit code and is reported as -1.
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // With both pipes closed pump returns at once, so this pause keeps the loop from spinning.
        if (!open) ::poll(nullptr, 0, 10);  // output closed, program still ending
    }
    return exit_;
}

// An exit code of -2 means the limit passed; the output is then what had arrived so far, and the
// destructor kills the program on return.
Finished runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ChildProcess child(argv);
    child.closeInput();
    Finished finished;
    const auto code = child.waitForExit(after(limit));
    finished.exitCode = code ? *code : -2;
    finished.output = child.output();
    finished.errors = child.errors();
    finished.peakResidentKiB = child.peakResidentKiB();
    return finished;
}

}  // namespace beamdraw::sim::test
