/*
 * Finds the end of a request head, parses it into a RequestHead and writes it out again, working
 * only on the bytes handed in. scanHead looks at what has been gathered so far and reports
 * incomplete, refused, or the offset where the head ends. parseHead takes the bytes up to that
 * offset, splits them into lines and checks the request line, then the fields one by one, then the
 * rules that span several fields. normalisedHead turns the parsed result back into text. Refusals
 * travel as Answer values, not as exceptions.
 */
#include "request_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace beamdraw::web {
namespace {

// Folds ASCII letters only, so the locale plays no part. The sizes are compared first because
// std::equal with three iterators would read past the end of a shorter b.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// A token's characters (RFC 9110 tchar): a method or a field's name.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// std::all_of is true for an empty range, hence the separate test for empty text.
bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

bool isControl(char c) {
    // Where char is signed, a byte such as 0xC3 is negative and would compare below 0x20; the cast
    // keeps UTF-8 bytes from counting as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The comma-separated list of a field such as Connection holds this token.
bool listHolds(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Without a comma, substr(0, npos) takes the whole rest, so the last element is compared
        // too. "keep-alive, Close" is compared as "keep-alive", then as "Close".
        if (sameName(trimBlanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

Answer answer(int status, std::string why) { return Answer{status, std::move(why), {}}; }

// The lines of a head, each without its line end (CRLF, or LF alone).
std::vector<std::string_view> lines(std::string_view head) {
    // The views point into head's own bytes and are good only as long as those are.
    std::vector<std::string_view> result;
    while (!head.empty()) {
        const std::size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        // One CR at most is removed. A second one stays in the line, where parseHead's checks
        // refuse it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        result.push_back(line);
        if (lf == std::string_view::npos) break;
        head.remove_prefix(lf + 1);
    }
    return result;
}

}  // namespace

// The first match wins when a name is repeated, which is why parseHead counts Host and
// Content-Length itself. The view points into fields and must not outlive them.
std::optional<std::string_view> RequestHead::field(std::string_view name) const {
    for (const auto& [fieldName, value] : fields)
        if (sameName(fieldName, name)) return std::string_view(value);
    return std::nullopt;
}

std::string_view RequestHead::path() const {
    const std::string_view whole(target);
    return whole.substr(0, whole.find('?'));
}

HeadScan scanHead(std::string_view bytes, const HeadLimits& limits) {
    // Positions count from the start of bytes, so skipped empty lines are part of the returned
    // offset and use up maxHeadBytes. Nothing is kept between calls: the scan starts over when
    // more bytes have come in.
    std::size_t pos = 0;
    // Empty lines before the request line (some clients end a body with an extra CRLF) are
    // no part of the request.
    while (pos < bytes.size() && (bytes[pos] == '\r' || bytes[pos] == '\n')) ++pos;
    bool requestLine = true;
    std::size_t fields = 0;
    while (true) {
        const std::size_t lf = bytes.find('\n', pos);
        // A line whose LF has not come yet is measured up to the end of the bytes, so an endless
        // line is refused without waiting for it to finish.
        const std::size_t lineEnd = lf == std::string_view::npos ? bytes.size() : lf;
        std::size_t length = lineEnd - pos;
        if (length > 0 && lf != std::string_view::npos && bytes[lineEnd - 1] == '\r') --length;
        if (requestLine && length > limits.maxRequestLine)
            return answer(414, "the request's target is too long (at most " + std::to_string(limits.maxRequestLine) +
                                   " bytes for the request line)");
        // For a finished line only the bytes through its LF count, so body bytes already read
        // behind the head do not make it too large. The test comes before the return for a
        // complete head, which must keep to the limit as well.
        if ((lf == std::string_view::npos ? bytes.size() : lf + 1) > limits.maxHeadBytes)
            return answer(431, "the request's header is too large (at most " + std::to_string(limits.maxHeadBytes) +
                                   " bytes)");
        if (lf == std::string_view::npos) return std::monostate{};
        // The request line cannot be empty here, as leading line ends were skipped. "GET /
        // HTTP/1.0", CRLF, CRLF has its last LF at 17 and gives 18.
        if (!requestLine && length == 0) return lf + 1;
        // The blank line has already returned, so only real field lines are counted: with
        // maxFields 48 the 49th is refused.
        if (!requestLine && ++fields > limits.maxFields)
            return answer(431, "the request has too many header fields (at most " + std::to_string(limits.maxFields) +
                                   ")");
        requestLine = false;
        pos = lf + 1;
    }
}

std::variant<RequestHead, Answer> parseHead(std::string_view head) {
    std::vector<std::string_view> all = lines(head);
    auto line = all.begin();
    while (line != all.end() && line->empty()) ++line;
    if (line == all.end()) return answer(400, "the request has no request line");

    RequestHead request;
    const std::string_view requestLine = *line++;
    const std::size_t space1 = requestLine.find(' ');
    // A missing first space must be passed on as npos, since npos + 1 wraps to 0 and would search
    // from the start. In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4
    // and is 6 - 3 - 1 = 2 long.
    const std::size_t space2 = space1 == std::string_view::npos ? space1 : requestLine.find(' ', space1 + 1);
    if (space2 == std::string_view::npos || requestLine.find(' ', space2 + 1) != std::string_view::npos)
        return answer(400, "the request line is not METHOD TARGET HTTP/1.1");
    request.method = requestLine.substr(0, space1);
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    request.version = requestLine.substr(space2 + 1);
    if (!isToken(request.method)) return answer(400, "the request's method is not a word");
    // RouteTable::admit reads the target's first character without a test of its own and relies on
    // this refusal of an empty one.
    if (request.target.empty() || std::any_of(request.target.begin(), request.target.end(), isControl))
        return answer(400, "the request's target is empty or holds control characters");
    // The comparison is exact: "HTTP/2.0" gets 505, while "http/1.1" lacks the prefix and gets
    // 400.
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
        if (request.version.starts_with("HTTP/"))
            return answer(505, "the server speaks HTTP/1.1 (and 1.0), not " + request.version);
        return answer(400, "the request line is not METHOD TARGET HTTP/1.1");
    }

    for (; line != all.end() && !line->empty(); ++line) {
        if (line->front() == ' ' || line->front() == '\t')
            return answer(400, "a header field continued on the next line (obsolete folding) is not taken");
        const std::size_t colon = line->find(':');
        if (colon == std::string_view::npos) return answer(400, "a header line without a colon");
        const std::string_view name = line->substr(0, colon);
        if (!isToken(name)) return answer(400, "a header field's name is not a word (no blank before the colon)");
        const std::string_view value = trimBlanks(line->substr(colon + 1));
        // normalisedHead writes values out unchanged, so a stray CR or NUL let through here would
        // reach the HTTP library. A tab inside a value is allowed.
        if (std::any_of(value.begin(), value.end(), [](char c) { return isControl(c) && c != '\t'; }))
            return answer(400, "the header field " + std::string(name) + " holds control characters");
        request.fields.emplace_back(name, value);
    }

    std::size_t hosts = 0, lengths = 0;
    for (const auto& [name, value] : request.fields) {
        if (sameName(name, "Host")) ++hosts;
        if (sameName(name, "Content-Length")) ++lengths;
    }
    if (hosts > 1) return answer(400, "the request has two Host headers: it goes to one server");
    if (hosts == 0 && request.version == "HTTP/1.1") return answer(400, "a request needs a Host header");
    // Refused whatever its value, and before Content-Length is looked at: a head with both fields
    // gets 411.
    if (request.field("Transfer-Encoding"))
        return answer(411, "a body in chunks (Transfer-Encoding) is not taken: send it with one Content-Length");
    if (lengths > 1) return answer(400, "the request has two Content-Length headers: a body has one length");
    if (const auto length = request.field("Content-Length")) {
        const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), request.contentLength);
        // from_chars stops at the first character that is no digit and still reports success,
        // reading "12a" as 12. Only this check of the whole value refuses it.
        const bool digits = std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (length->empty() || !digits) return answer(400, "the Content-Length is no number of bytes");
        // On overflow from_chars leaves contentLength at 0, which would pass for no body. The
        // largest value makes admit's comparison with maxBody refuse it instead.
        if (error == std::errc::result_out_of_range) request.contentLength = std::numeric_limits<std::size_t>::max();
    }
    // An absent field becomes an empty list that holds no token, which leaves HTTP/1.1 open and
    // HTTP/1.0 closing.
    const std::string_view connection = request.field("Connection").value_or("");
    request.keepAlive = request.version == "HTTP/1.1" ? !listHolds(connection, "close") : listHolds(connection, "keep-alive");
    if (const auto expect = request.field("Expect")) {
        if (!sameName(*expect, "100-continue"))
            return answer(417, "the expectation '" + std::string(*expect) + "' is not one the server meets");
        request.expectContinue = true;
    }
    return request;
}

std::string normalisedHead(const RequestHead& head) {
    std::string text = head.method + " " + head.target + " " + head.version + "\r\n";
    for (const auto& [name, value] : head.fields) {
        // The length is written anew below from the parsed number, so "007" goes on as 7.
        if (sameName(name, "Expect") || sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding")) continue;
        text += name + ": " + value + "\r\n";
    }
    // A POST without a body still states a length of 0; a GET without one gets no such field.
    if (head.contentLength > 0 || head.method == "POST")
        text += "Content-Length: " + std::to_string(head.contentLength) + "\r\n";
    return text + "\r\n";
}

std::string_view reasonPhrase(int status) {
    // The size must follow the entries: with too few, the spare ones would be code 0 with an empty
    // phrase.
    static constexpr std::array<std::pair<int, std::string_view>, 19> kReasons{{
        {100, "Continue"},
        {200, "OK"},
        {202, "Accepted"},
        {204, "No Content"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {411, "Length Required"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {417, "Expectation Failed"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
    }};
    for (const auto& [code, reason] : kReasons)
        if (code == status) return reason;
    return "Error";
}

}  // namespace beamdraw::web
