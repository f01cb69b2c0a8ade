// Where a server of the kit listens, as a person writes it on the command line
// ("[ADDRESS:]PORT": 3333, 127.0.0.1:3333, [::1]:3333), and the host:port splitting that
// the live view also needs to check a request's Host header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace beamdraw {

struct ListenAddress {
    std::string host = "127.0.0.1";  // loopback unless told otherwise
    std::uint16_t port = 0;          // 0: the system picks a free one
};

// Throws std::invalid_argument saying what is wrong and what a good value looks like.
ListenAddress parseListenAddress(std::string_view text);

// "name:port", "name", "[v6]:port" or "[v6]" split in two; nothing for an unclosed bracket
// or text behind "]" that is no ":port".
struct HostAndPort {
    std::string name;  // without brackets
    bool bracketed = false;
    std::optional<std::string_view> port;
};
std::optional<HostAndPort> splitHostAndPort(std::string_view text);

bool isIpv4(const std::string& text);
bool isIpv6(const std::string& text);
// 0..65535 written in decimal and nothing else.
std::optional<std::uint16_t> portNumber(std::string_view text);

}  // namespace beamdraw
