// Who may talk to the live view: only its own page, reached by an address and not by a
// borrowed name.
//
// - Host: "localhost" or an IP literal, with the port the server listens on. A name that
//   resolves to this machine by the way of someone else's DNS (rebinding) is refused, so a
//   page from elsewhere cannot read the device even when its name points here.
// - Origin, on requests that change the run and on the event stream: absent (a program
//   such as curl) or exactly this server's own origin, "http://" + Host. Browsers also say
//   where a request comes from in Sec-Fetch-Site; "cross-site" and "same-site" are refused
//   there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace beamdraw::web {

class RequestGuard {
public:
    explicit RequestGuard(int port) : port_(port) {}

    // Why the request's Host is refused, or nothing when it may go on.
    std::optional<std::string> refuseHost(std::string_view host) const;
    // Why a request from this origin is refused (Origin and Sec-Fetch-Site as sent; empty
    // when absent), or nothing.
    std::optional<std::string> refuseOrigin(std::string_view host, std::string_view origin,
                                            std::string_view fetchSite) const;

private:
    int port_;
};

}  // namespace beamdraw::web
