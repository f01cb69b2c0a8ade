/*
 * Holds client connections on one polling thread until a whole request has arrived, so slow
 * clients occupy no worker. A connection moves from Idle to Reading at its first byte; advance
 * checks the head, waits for the body and hands the socket to dispatch_. Workers return a
 * kept-alive socket through giveBack, which queues it under returnedMutex_ and wakes the poll.
 * Refused requests are answered here and linger in Closing. connections_ and buffered_ belong to
 * the polling thread alone; only returned_ and ended_ are shared.
 */
#include "connection_front.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace beamdraw::web {
namespace {

// After a refused request's answer the client has FrontLimits::linger to take it before the
// connection closes (closing on bytes it sent and we never read resets the connection, and
// the client may lose the answer). What it goes on sending is read and dropped up to this
// much; beyond it nothing more is read, so a flood stalls in the kernel's buffers until the close.
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// Limits one burst of newcomers so that open connections get their turn; poll reports the listener
// again while more are waiting.
constexpr unsigned kAcceptsPerRound = 64;

void sendAll(int fd, std::string_view bytes) {
    // Best effort and never waiting: a small answer fits a fresh socket's buffer, and a
    // client that does not take it loses nothing it asked for in good faith.
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which
        // would end the process by default.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Whole seconds read as such, 10000 as "10 s"; anything else stays exact, 1500 as "1500 ms".
std::string seconds(std::chrono::milliseconds time) {
    const auto ms = time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

// A 204 carries neither body nor length. For a HEAD request the Content-Length still tells the
// size of the body that is held back, as HTTP allows: a why of "busy" gives 5, the line break
// included.
std::string answerBytes(const Answer& answer, bool head) {
    const bool noBody = answer.status == 204;
    const std::string body = noBody ? "" : answer.why + "\n";
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reasonPhrase(answer.status)) + "\r\n";
    if (!noBody) {
        text += "Content-Type: text/plain; charset=utf-8\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    if (!head) text += body;
    return text;
}

ConnectionFront::ConnectionFront(const ListenSocket& listener, const RouteTable& routes, const RequestGuard& guard,
                                 FrontLimits limits, int stopFd, Dispatch dispatch)
    : listener_(listener), routes_(routes), guard_(guard), limits_(limits), stopFd_(stopFd), dispatch_(std::move(dispatch)) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw ServeError(std::string("cannot make the server's wake-up descriptor: ") + std::strerror(errno));
    // Started last, because run uses the wake-up descriptor and the other members at once.
    thread_ = std::thread([this] { run(); });
}

ConnectionFront::~ConnectionFront() {
    join();
    ::close(wakeFd_);
}

// Only waits; the thread ends when stopFd_ becomes readable or poll fails, so the owner must
// signal the stop first or this blocks.
void ConnectionFront::join() {
    if (thread_.joinable()) thread_.join();
}

// Called from workers to return a socket together with bytes already read past the request.
// Ownership passes here in either case: the socket is queued, or closed if the loop has ended. The
// call must finish before this object is destroyed, since it uses the mutex and the wake-up
// descriptor.
void ConnectionFront::giveBack(int socket, std::string after, unsigned served) {
    {
        const std::lock_guard lock(returnedMutex_);
        if (!ended_) {
            Connection connection;
            connection.fd = socket;
            connection.buffer = std::move(after);
            connection.served = served;
            returned_.push_back(std::move(connection));
            socket = -1;
        }
    }
    if (socket >= 0) {
        ::close(socket);
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void ConnectionFront::run() {
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        fds.clear();
        fds.push_back({stopFd_, POLLIN, 0});
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listener_.fd(), POLLIN, 0});
        auto soonest = Clock::time_point::max();
        for (const Connection& connection : connections_) {
            // A closing connection that has used up its discard allowance is polled for no input,
            // as unread bytes would otherwise wake the loop continuously. poll still reports
            // hang-ups and errors.
            const bool reading = connection.phase != Phase::Closing || connection.discarded < kLingerBytes;
            fds.push_back({connection.fd, static_cast<short>(reading ? POLLIN : 0), 0});
            soonest = std::min(soonest, connection.deadline);
        }
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning at 0. A deadline already
        // past must give 0, because a negative timeout means waiting without end, which is wanted
        // only when there is no connection.
        const int timeout =
            soonest == Clock::time_point::max()
                ? -1
                : static_cast<int>(std::max<std::int64_t>(
                      0, std::chrono::ceil<std::chrono::milliseconds>(soonest - now).count()));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) break;
        const std::size_t polled = fds.size() - 3;
        // Descriptor 3 + i belongs to connection i. That holds because entries are appended only
        // after this loop and erased only at the end of the round; a closed one just has fd -1
        // until then.
        for (std::size_t i = 0; i < polled; ++i)
            if (fds[3 + i].revents != 0 && connections_[i].fd >= 0) readFrom(connections_[i], fds[3 + i].revents);
        if (fds[1].revents & POLLIN) {
            // The counter is cleared before the list is taken. A socket returned in between causes
            // one needless round; in the reverse order its wake-up could be lost.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
            takeReturned();
        }
        if (fds[2].revents & POLLIN) acceptAll();
        // Checked after reading, so a request whose last bytes came in this round is served and
        // not timed out.
        const auto later = Clock::now();
        for (Connection& connection : connections_)
            if (connection.fd >= 0 && connection.deadline <= later) expire(connection, later);
        std::erase_if(connections_, [](const Connection& c) { return c.fd < 0; });
    }
    {
        // The flag is set under the same lock that empties the list: a socket returned earlier is
        // closed below, a later one by giveBack itself, so none is left open.
        const std::lock_guard lock(returnedMutex_);
        ended_ = true;
        for (Connection& connection : returned_) connections_.push_back(std::move(connection));
        returned_.clear();
    }
    for (Connection& connection : connections_)
        if (connection.fd >= 0) close(connection);
    connections_.clear();
}

void ConnectionFront::acceptAll() {
    for (unsigned i = 0; i < kAcceptsPerRound; ++i) {
        const int fd = listener_.accept();
        if (fd < 0) return;
        // Closed or handed-over entries remain in the vector until the round ends, so only those
        // with a descriptor count against the limit.
        const auto live = std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) { return c.fd >= 0; });
        if (static_cast<std::size_t>(live) >= limits_.maxConnections) {
            // Room for the newcomer: the connection that has been here longest goes (one that
            // is closing anyway before any other).
            auto oldest = connections_.end();
            for (auto c = connections_.begin(); c != connections_.end(); ++c) {
                if (c->fd < 0) continue;
                const bool better = oldest == connections_.end() ||
                                    (c->phase == Phase::Closing) > (oldest->phase == Phase::Closing) ||
                                    ((c->phase == Phase::Closing) == (oldest->phase == Phase::Closing) && c->since < oldest->since);
                if (better) oldest = c;
            }
            if (oldest != connections_.end()) close(*oldest);
        }
        Connection connection;
        connection.fd = fd;
        connection.since = Clock::now();
        connection.deadline = connection.since + limits_.idle;
        connections_.push_back(std::move(connection));
    }
}

// Swaps the list out so the lock is not held while advance parses and dispatches. Bytes left over
// from the previous request start a new one at once; poll would not report them, as they have
// already left the socket.
void ConnectionFront::takeReturned() {
    std::vector<Connection> returned;
    {
        const std::lock_guard lock(returnedMutex_);
        returned.swap(returned_);
    }
    const auto now = Clock::now();
    for (Connection& connection : returned) {
        connection.phase = connection.buffer.empty() ? Phase::Idle : Phase::Reading;
        connection.since = now;
        connection.deadline = now + (connection.buffer.empty() ? limits_.idle : limits_.request);
        connections_.push_back(std::move(connection));
        if (connections_.back().phase == Phase::Reading) advance(connections_.back());
    }
}

void ConnectionFront::readFrom(Connection& connection, short events) {
    std::array<char, kReadChunk> chunk;
    if (connection.phase == Phase::Closing) {
        // Past the allowance nothing is read, so a hang-up or error is the only event left to act
        // on before the deadline.
        if (connection.discarded >= kLingerBytes) {
            if (events & (POLLHUP | POLLERR)) close(connection);
            return;
        }
        const ssize_t got = ::recv(connection.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got > 0) connection.discarded += static_cast<std::size_t>(got);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close(connection);
        return;
    }
    // Never more than the request can still take: the head's limit (one byte past it shows
    // it was broken), or what is left of the body.
    const std::size_t room = connection.head ? connection.headEnd + connection.head->contentLength
                                             : limits_.head.maxHeadBytes + 1;
    // With a head of 200 bytes, a body of 1000 and 500 bytes held, 700 are wanted. Bytes beyond
    // the body stay in the kernel for the next request.
    const std::size_t want = room > connection.buffer.size() ? std::min(room - connection.buffer.size(), kReadChunk) : 0;
    if (want == 0) return;
    const ssize_t got = ::recv(connection.fd, chunk.data(), want, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {  // the client went away (mid-request or not): nothing to answer
        close(connection);
        return;
    }
    // The request's time runs from its first byte and later bytes do not extend it, so a client
    // sending a trickle still meets the deadline.
    if (connection.phase == Phase::Idle) {
        connection.phase = Phase::Reading;
        connection.deadline = Clock::now() + limits_.request;
    }
    connection.buffer.append(chunk.data(), static_cast<std::size_t>(got));
    advance(connection);
}

// Takes the request as far as the buffered bytes allow; called again after each read. The head is
// checked once and kept in connection.head, so later calls only test whether the body is complete.
// Every path ends in waiting, an answer or a dispatch.
void ConnectionFront::advance(Connection& connection) {
    if (!connection.head) {
        const HeadScan scan = scanHead(connection.buffer, limits_.head);
        if (std::holds_alternative<std::monostate>(scan)) return;
        // Until the head is parsed the method is unknown, so these refusals are written with their
        // body.
        if (const Answer* refused = std::get_if<Answer>(&scan)) return answer(connection, *refused, false);
        const std::size_t end = std::get<std::size_t>(scan);
        auto parsed = parseHead(std::string_view(connection.buffer).substr(0, end));
        if (const Answer* refused = std::get_if<Answer>(&parsed)) return answer(connection, *refused, false);
        RequestHead& head = std::get<RequestHead>(parsed);
        const bool isHead = head.method == "HEAD";
        if (const auto why = guard_.refuseHost(head.field("Host").value_or("")))
            return answer(connection, Answer{403, *why, {}}, isHead);
        auto admitted = routes_.admit(head);
        if (const Answer* refused = std::get_if<Answer>(&admitted)) return answer(connection, *refused, isHead);
        if (head.contentLength > 0) {
            // The declared length is reserved before the body arrives. With a limit of 1000000, a
            // second body of 600000 is refused while a first of that size is being read.
            // bodyBudget remembers the share, so that dispatch, answer and close each give it back
            // once.
            if (buffered_ + head.contentLength > limits_.maxBufferedBytes)
                return answer(connection,
                              Answer{503, "the server is reading other requests' bodies: try again in a moment", {{"Retry-After", "1"}}},
                              isHead);
            buffered_ += head.contentLength;
            connection.bodyBudget = head.contentLength;
        }
        connection.route = std::get<const Route*>(admitted);
        connection.headEnd = end;
        connection.head = std::move(head);
        // A client that asked for this holds its body back until told to go on; if the body is
        // already here, the interim answer is pointless.
        if (connection.head->expectContinue && connection.buffer.size() < end + connection.head->contentLength)
            sendAll(connection.fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    const std::size_t length = connection.head->contentLength;
    if (connection.buffer.size() < connection.headEnd + length) return;

    ReadyRequest ready;
    ready.socket = connection.fd;
    ready.route = connection.route;
    // Built before the head is moved out below. The body is cut at its declared length, and
    // whatever follows goes into after as the start of the next request.
    ready.bytes = normalisedHead(*connection.head) + connection.buffer.substr(connection.headEnd, length);
    ready.after = connection.buffer.substr(connection.headEnd + length);
    ready.served = connection.served;
    // served counts the requests before this one: with a limit of 100, a connection at 99 is on
    // its last.
    ready.lastOnConnection = !connection.head->keepAlive || connection.served + 1 >= limits_.maxRequestsPerConnection;
    ready.head = std::move(*connection.head);
    const bool isHead = ready.head.method == "HEAD";
    buffered_ -= connection.bodyBudget;
    connection.bodyBudget = 0;
    connection.head.reset();
    connection.buffer.clear();
    // On false the socket is still this thread's, so the refusal can be sent on it. On true it
    // must not be touched again, since a worker may already be using or closing it.
    if (dispatch_(ready)) {
        connection.fd = -1;  // the worker's now
        return;
    }
    answer(connection, Answer{503, "the server is busy with other requests: try again in a moment", {{"Retry-After", "1"}}},
           isHead);
}

// Sends the answer, then shuts down only the writing side: the client sees the end of the answer
// while its remaining bytes can still be read and dropped. The buffer and body budget are released
// now, not after the linger.
void ConnectionFront::answer(Connection& connection, const Answer& answer, bool head) {
    sendAll(connection.fd, answerBytes(answer, head));
    ::shutdown(connection.fd, SHUT_WR);
    buffered_ -= connection.bodyBudget;
    connection.bodyBudget = 0;
    connection.head.reset();
    connection.buffer.clear();
    connection.buffer.shrink_to_fit();
    connection.phase = Phase::Closing;
    connection.deadline = Clock::now() + limits_.linger;
}

// Leaves the entry in place with fd -1, which the round's other steps skip and its end removes.
// Erasing it here would shift the entries under the loops that call this.
void ConnectionFront::close(Connection& connection) {
    ::close(connection.fd);
    connection.fd = -1;
    buffered_ -= connection.bodyBudget;
    connection.bodyBudget = 0;
}

// An idle or lingering connection is owed no answer and just closes. A half-sent request gets a
// 408 and moves to Closing, so it comes back here once more when its linger runs out.
void ConnectionFront::expire(Connection& connection, Clock::time_point) {
    switch (connection.phase) {
    case Phase::Idle:
    case Phase::Closing: close(connection); break;
    case Phase::Reading:
        answer(connection,
               Answer{408, "the request took too long: it must arrive whole within " + seconds(limits_.request) +
                               " of its first byte",
                      {}},
               false);
        break;
    }
}

}  // namespace beamdraw::web
