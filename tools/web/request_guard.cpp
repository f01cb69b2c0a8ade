/*
 * Judges a request by the text of its headers and returns the reason to refuse it, or nullopt to
 * let it pass; refuseOrigin measures Origin against Host as sent, so it relies on refuseHost
 * having accepted that value.
 */
#include "request_guard.h"

#include "common/listen_address.h"

namespace beamdraw::web {

std::optional<std::string> RequestGuard::refuseHost(std::string_view host) const {
    const auto parts = splitHostAndPort(host);
    if (host.empty() || !parts) return "a request needs a Host header";
    // No name is looked up: one other than localhost is refused even if it resolves to this
    // machine.
    const bool known = parts->bracketed ? isIpv6(parts->name) : parts->name == "localhost" || isIpv4(parts->name);
    if (!known)
        return "Host '" + std::string(host) + "' is refused: open the page as http://localhost:" +
               std::to_string(port_) + "/ or by the server's IP address";
    // A Host without a port means HTTP's default, 80, so a bare "localhost" is refused when
    // serving on 8080.
    const bool portOk = parts->port ? portNumber(*parts->port) == port_ : port_ == 80;
    if (!portOk) return "Host '" + std::string(host) + "' names another port than " + std::to_string(port_);
    return std::nullopt;
}

std::optional<std::string> RequestGuard::refuseOrigin(std::string_view host, std::string_view origin,
                                                      std::string_view fetchSite) const {
    if (fetchSite == "cross-site" || fetchSite == "same-site")
        return "a request from another site (Sec-Fetch-Site: " + std::string(fetchSite) + ") is refused";
    // Clients such as curl normally send no Origin.
    if (origin.empty()) return std::nullopt;
    if (origin != "http://" + std::string(host))
        return "a request from origin '" + std::string(origin) + "' is refused: only this server's own page may ask";
    return std::nullopt;
}

}  // namespace beamdraw::web
