#include "request_guard.h"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

namespace beamdraw::web {
namespace {

bool isIpv4(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIpv6(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::optional<int> portNumber(std::string_view text) {
    int port = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535)
        return std::nullopt;
    return port;
}

struct HostAndPort {
    std::string name;  // without brackets
    bool bracketed = false;
    std::optional<std::string_view> port;
};

std::optional<HostAndPort> splitHost(std::string_view text) {
    HostAndPort result;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        result.name = std::string(text.substr(1, close - 1));
        result.bracketed = true;
        text.remove_prefix(close + 1);
        if (text.empty()) return result;
        if (!text.starts_with(':')) return std::nullopt;
        result.port = text.substr(1);
        return result;
    }
    const std::size_t colon = text.rfind(':');
    result.name = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) result.port = text.substr(colon + 1);
    return result;
}

}  // namespace

ListenAddress parseListenAddress(std::string_view text) {
    ListenAddress address;
    std::string_view portText = text;
    if (text.find(':') != std::string_view::npos || text.starts_with('[')) {
        const auto parts = splitHost(text);
        if (!parts || !parts->port)
            throw std::invalid_argument("'" + std::string(text) + "' is not [ADDRESS:]PORT, e.g. 8080 or 127.0.0.1:8080");
        const bool ok = parts->bracketed ? isIpv6(parts->name) : isIpv4(parts->name) || parts->name == "localhost";
        if (!ok)
            throw std::invalid_argument("'" + parts->name + "' is no IP address (IPv6 goes in brackets: [::1]:8080)");
        address.host = parts->name == "localhost" ? "127.0.0.1" : parts->name;
        portText = *parts->port;
    }
    const auto port = portNumber(portText);
    if (!port) throw std::invalid_argument("'" + std::string(portText) + "' is no port number (0..65535; 0 picks a free one)");
    address.port = *port;
    return address;
}

std::optional<std::string> RequestGuard::refuseHost(std::string_view host) const {
    const auto parts = splitHost(host);
    if (host.empty() || !parts) return "a request needs a Host header";
    const bool known = parts->bracketed ? isIpv6(parts->name) : parts->name == "localhost" || isIpv4(parts->name);
    if (!known)
        return "Host '" + std::string(host) + "' is refused: open the page as http://localhost:" +
               std::to_string(port_) + "/ or by the server's IP address";
    const bool portOk = parts->port ? portNumber(*parts->port) == port_ : port_ == 80;
    if (!portOk) return "Host '" + std::string(host) + "' names another port than " + std::to_string(port_);
    return std::nullopt;
}

std::optional<std::string> RequestGuard::refuseOrigin(std::string_view host, std::string_view origin,
                                                      std::string_view fetchSite) const {
    if (fetchSite == "cross-site" || fetchSite == "same-site")
        return "a request from another site (Sec-Fetch-Site: " + std::string(fetchSite) + ") is refused";
    if (origin.empty()) return std::nullopt;
    if (origin != "http://" + std::string(host))
        return "a request from origin '" + std::string(origin) + "' is refused: only this server's own page may ask";
    return std::nullopt;
}

}  // namespace beamdraw::web
