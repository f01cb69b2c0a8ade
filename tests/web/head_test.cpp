// The front's reading of a request head: what passes on to the library and what is
// answered at once, with which status, for heads as browsers, programs and hostile clients
// send them.
#include "request_head.h"
#include "route_table.h"

#include <gtest/gtest.h>

namespace beamdraw::web {
namespace {

// Drives the steps that a request head goes through: scanHead finds where it ends, parseHead reads
// it into a RequestHead, and the route table admits it or answers. The helper outcome chains them
// and stops at the first Answer, so a test compares a single status. The last test leaves the
// routes out and looks at the parsed fields and at the head that normalisedHead writes. The routes
// here take no body on / and up to 4096 bytes on /command, which the 413 cases rely on.
const RouteTable kRoutes({{"/", {"GET"}, 0}, {"/command", {"POST"}, 4096}});

// The status the front gives (0: the request goes on to the library) and the Allow field.
struct Outcome {
    int status = 0;
    std::string allow;
};

// Besides 0 for an admitted request it returns -1 for a head that is not complete yet; neither can
// be mistaken for an HTTP status.
Outcome outcome(const std::string& bytes, const HeadLimits& limits = {}) {
    const HeadScan scan = scanHead(bytes, limits);
    if (const Answer* refused = std::get_if<Answer>(&scan)) return {refused->status, ""};
    if (!std::holds_alternative<std::size_t>(scan)) return {-1, ""};  // incomplete
    // The scan yields the length of the head, and only that many bytes are parsed, so a body that
    // follows is never read as fields.
    const auto parsed = parseHead(std::string_view(bytes).substr(0, std::get<std::size_t>(scan)));
    if (const Answer* refused = std::get_if<Answer>(&parsed)) return {refused->status, ""};
    const auto admitted = kRoutes.admit(std::get<RequestHead>(parsed));
    if (const Answer* answer = std::get_if<Answer>(&admitted)) {
        // Only answers from the route table have their Allow field looked up; refusals by the scan
        // or the parser report it as empty.
        std::string allow;
        for (const auto& [name, value] : answer->headers)
            if (name == "Allow") allow = value;
        return {answer->status, allow};
    }
    return {0, ""};
}

// With allow left at its default, a case also demands that an answer from the route table, such as
// a 404 or 413, carries no Allow field.
struct HeadCase {
    const char* what;
    std::string head;
    int status;
    const char* allow = "";
};

// The names differ, so a refusal comes from the number of fields and not from a repeated one. The
// blank line that ends a head is left to the caller.
std::string fields(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": 1\r\n";
    return text;
}

TEST(RequestHead, PassesWhatIsSoundAndAnswersTheRestAtOnce) {
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    // The Host line counts as a field too: fields(47) makes 48, which passes, and fields(49) makes
    // 50, which is refused. The control byte's string is split in two because \x01b would be read
    // as one escape. A Content-Length of 23 digits fits no 64-bit number, yet it is a well-formed
    // number and so gets 413, not 400.
    const HeadCase cases[] = {
        {"a browser's GET", "GET / HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n", 0},
        {"a POST with its length", "POST /command HTTP/1.1\r\n" + host + "Content-Length: 8\r\n\r\n", 0},
        {"line ends of LF alone", "GET / HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n", 0},
        {"an empty line before the request", "\r\nGET / HTTP/1.1\r\n" + host + "\r\n", 0},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
        {"a HEAD of a GET path", "HEAD / HTTP/1.1\r\n" + host + "\r\n", 0},
        {"a query", "GET /?x=1 HTTP/1.1\r\n" + host + "\r\n", 0},
        {"as many fields as allowed", "GET / HTTP/1.1\r\n" + host + fields(47) + "\r\n", 0},

        {"two Host headers", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two Content-Length headers", "POST /command HTTP/1.1\r\n" + host + "Content-Length: 8\r\nContent-Length: 8\r\n\r\n", 400},
        {"a Content-Length that is no number", "POST /command HTTP/1.1\r\n" + host + "Content-Length: 8x\r\n\r\n", 400},
        {"a signed Content-Length", "POST /command HTTP/1.1\r\n" + host + "Content-Length: +8\r\n\r\n", 400},
        {"a body in chunks", "POST /command HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"chunks beside a length", "POST /command HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"a folded field", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n  more\r\n\r\n", 400},
        {"a blank before the colon", "GET / HTTP/1.1\r\n" + host + "X-A : 1\r\n\r\n", 400},
        {"a field without a colon", "GET / HTTP/1.1\r\n" + host + "nonsense\r\n\r\n", 400},
        {"a control byte in a value", "GET / HTTP/1.1\r\n" + host + "X-A: a\x01" "b\r\n\r\n", 400},
        {"an expectation not met", "POST /command HTTP/1.1\r\n" + host + "Expect: money\r\n\r\n", 417},
        {"HTTP/2 in the request line", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
        {"no version", "GET /\r\n" + host + "\r\n", 400},
        {"a target with a control byte", "GET /\x7F HTTP/1.1\r\n" + host + "\r\n", 400},

        {"a request line too long", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"too many fields", "GET / HTTP/1.1\r\n" + host + fields(49) + "\r\n", 431},
        {"a head too large", "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(9000, 'a') + "\r\n\r\n", 431},

        {"an unknown method", "BREW / HTTP/1.1\r\n" + host + "\r\n", 501},
        {"TRACE", "TRACE / HTTP/1.1\r\n" + host + "\r\n", 405, "GET, HEAD, POST, OPTIONS"},
        {"CONNECT", "CONNECT 127.0.0.1:22 HTTP/1.1\r\n" + host + "\r\n", 405, "GET, HEAD, POST, OPTIONS"},
        {"PUT", "PUT /command HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n", 405, "POST, OPTIONS"},
        {"DELETE of the page", "DELETE / HTTP/1.1\r\n" + host + "\r\n", 405, "GET, HEAD, OPTIONS"},
        {"GET of a POST path", "GET /command HTTP/1.1\r\n" + host + "\r\n", 405, "POST, OPTIONS"},
        {"OPTIONS of a path", "OPTIONS /command HTTP/1.1\r\n" + host + "\r\n", 204, "POST, OPTIONS"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 204, "GET, HEAD, POST, OPTIONS"},
        {"an unknown path", "GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a target that is no path", "GET http://elsewhere/ HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a body larger than the path takes", "POST /command HTTP/1.1\r\n" + host + "Content-Length: 4097\r\n\r\n", 413},
        {"a body on a GET", "GET / HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n", 413},
        {"a length past every bound", "POST /command HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
    };
    for (const HeadCase& c : cases) {
        const Outcome got = outcome(c.head);
        EXPECT_EQ(got.status, c.status) << c.what;
        EXPECT_EQ(got.allow, c.allow) << c.what;
    }
}

// A head still coming in waits, however it is cut, unless it is already past a bound.
TEST(RequestHead, AnIncompleteHeadWaitsUntilItBreaksABound) {
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    // The head is 40 bytes long, so the cuts run from 0 to 39, and the longest lacks only the
    // final line feed.
    for (std::size_t cut = 0; cut < head.size(); ++cut)
        EXPECT_EQ(outcome(head.substr(0, cut)).status, -1) << "cut after " << cut << " bytes";
    HeadLimits limits;
    // The five bytes of "GET /" put this line past the limit. It must be refused although no line
    // end has come, or a client could make the server hold an endless line.
    EXPECT_EQ(outcome("GET /" + std::string(limits.maxRequestLine, 'a'), limits).status, 414) << "no line end yet";
    // One field more than allowed, so counting cannot be put off until the blank line arrives.
    EXPECT_EQ(outcome("GET / HTTP/1.1\r\n" + fields(limits.maxFields + 1), limits).status, 431) << "no blank line yet";
    EXPECT_EQ(outcome("GET / HTTP/1.1\r\nX-A: " + std::string(limits.maxHeadBytes, 'a'), limits).status, 431);
}

// The library is given one framing: the front's Content-Length, nothing it has dealt with.
TEST(RequestHead, TheLibraryGetsTheHeadWithOneLengthAndNoExpectation) {
    // The length field is in lower case on purpose: field names match in any case, and the
    // rewritten head must not keep the old spelling beside its own.
    const auto parsed = parseHead(
        "POST /command HTTP/1.1\r\nHost: h:1\r\ncontent-length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
    const RequestHead& head = std::get<RequestHead>(parsed);
    EXPECT_EQ(head.contentLength, 5u);
    EXPECT_TRUE(head.expectContinue);
    EXPECT_FALSE(head.keepAlive);
    // Other fields keep their order, and the length is written last.
    EXPECT_EQ(normalisedHead(head), "POST /command HTTP/1.1\r\nHost: h:1\r\nConnection: close\r\nContent-Length: 5\r\n\r\n");
    // The path /press is not among kRoutes, which does not matter here because no route is
    // consulted. The head is copied out of the temporary result, so it can still be used in the
    // next statement.
    const auto bodiless = std::get<RequestHead>(parseHead("POST /press HTTP/1.1\r\nHost: h:1\r\n\r\n"));
    EXPECT_EQ(normalisedHead(bodiless), "POST /press HTTP/1.1\r\nHost: h:1\r\nContent-Length: 0\r\n\r\n")
        << "a POST without a length has none: the library must not read to the end";
    // HTTP/1.0 closes the connection unless the client asks to keep it, the reverse of HTTP/1.1,
    // so both the default and the request are checked.
    EXPECT_FALSE(std::get<RequestHead>(parseHead("GET / HTTP/1.0\r\n\r\n")).keepAlive);
    EXPECT_TRUE(std::get<RequestHead>(parseHead("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")).keepAlive);
}

}  // namespace
}  // namespace beamdraw::web
