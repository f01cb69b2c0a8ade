/*
 * Parses listen addresses without any name lookup. parseListenAddress takes text with a colon or a
 * leading bracket through splitHostAndPort, checks the host as a numeric address or localhost, and
 * leaves the port to portNumber; other text is a port alone and keeps the default host.
 */
#include "common/listen_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

namespace beamdraw {

bool isIpv4(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIpv6(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
    int port = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that does not fit, so the end test refuses \"80x\";
    // a minus sign does parse, hence the lower bound.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<HostAndPort> splitHostAndPort(std::string_view text) {
    HostAndPort result;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For \"[::1]:3333\" the bracket closes at index 4, so three characters from index 1 give
        // \"::1\".
        result.name = std::string(text.substr(1, close - 1));
        result.bracketed = true;
        text.remove_prefix(close + 1);
        if (text.empty()) return result;
        if (!text.starts_with(':')) return std::nullopt;
        // The port is a view into the caller's text, which must outlive the result. It may be
        // empty, as in \"[::1]:\", which differs from no port at all.
        result.port = text.substr(1);
        return result;
    }
    // The last colon splits, so an unbracketed \"::1\" becomes name \":\" and port \"1\";
    // parseListenAddress then refuses that name.
    const std::size_t colon = text.rfind(':');
    result.name = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) result.port = text.substr(colon + 1);
    return result;
}

ListenAddress parseListenAddress(std::string_view text) {
    ListenAddress address;
    std::string_view portText = text;
    if (text.find(':') != std::string_view::npos || text.starts_with('[')) {
        const auto parts = splitHostAndPort(text);
        if (!parts || !parts->port)
            throw std::invalid_argument("'" + std::string(text) + "' is not [ADDRESS:]PORT, e.g. 3333 or 127.0.0.1:3333");
        const bool ok = parts->bracketed ? isIpv6(parts->name) : isIpv4(parts->name) || parts->name == "localhost";
        if (!ok)
            throw std::invalid_argument("'" + parts->name + "' is no IP address (IPv6 goes in brackets: [::1]:3333)");
        // The host must be numeric because ListeningSocket reads it with inet_pton, which knows no
        // names.
        address.host = parts->name == "localhost" ? "127.0.0.1" : parts->name;
        portText = *parts->port;
    }
    const auto port = portNumber(portText);
    if (!port) throw std::invalid_argument("'" + std::string(portText) + "' is no port number (0..65535; 0 picks a free one)");
    address.port = *port;
    return address;
}

}  // namespace beamdraw
