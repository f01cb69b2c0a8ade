// The head of an HTTP/1.1 request (request line and header fields) as the server's front
// reads it off the socket, checked before any of it reaches the HTTP library.
//
// The rules keep a request one thing and small: the head is bounded in bytes and in fields;
// a body has exactly one framing, a single Content-Length (no Transfer-Encoding, whose
// chunks would carry a body past every bound); there is one Host. A head that breaks a rule
// comes back as the answer to give (status and a line saying why), and the connection
// ends there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace beamdraw::web {

struct HeadLimits {
    std::size_t maxRequestLine = 2048;  // method, target and version: 414 beyond
    std::size_t maxHeadBytes = 8192;    // the whole head, its blank line included: 431 beyond
    std::size_t maxFields = 48;         // header fields: 431 beyond
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// An answer the front gives by itself, the request going no further: status, the line
// saying why, and any header the status calls for (Allow for 405 and OPTIONS).
struct Answer {
    int status = 400;
    std::string why;
    HeaderFields headers;
};

struct RequestHead {
    std::string method, target, version;
    HeaderFields fields;            // as sent (names as written), in order
    std::size_t contentLength = 0;  // 0 when none was given
    bool keepAlive = true;          // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with keep-alive
    bool expectContinue = false;    // the client waits for "100 Continue" before the body

    // The value of a field (names compare without case), or nothing.
    std::optional<std::string_view> field(std::string_view name) const;
    // The target's path, without its query.
    std::string_view path() const;
};

// Where the head ends in the bytes read so far (the offset just past its blank line);
// nothing while it is incomplete and within the limits; the refusal once it cannot be
// within them (a request line or head too long, too many fields).
using HeadScan = std::variant<std::monostate, std::size_t, Answer>;
HeadScan scanHead(std::string_view bytes, const HeadLimits& limits);

// A complete head (as scanHead delimited it) read into its parts, or the refusal.
std::variant<RequestHead, Answer> parseHead(std::string_view head);

// The head as the HTTP library is given it: the request line, the fields but those the
// front has dealt with (Expect, Content-Length, Transfer-Encoding), and the body's one
// Content-Length.
std::string normalisedHead(const RequestHead& head);

// "Bad Request" for 400, and so on; "Error" for a status without a name here.
std::string_view reasonPhrase(int status);

}  // namespace beamdraw::web
