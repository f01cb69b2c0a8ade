/*
 * Decides from a parsed head alone whether a request goes on to a route or is answered at once.
 * admit tests the method, then the target's form, the path and the body's length, and the first
 * test that fails picks the status. The helpers read a route's method list, for the Allow header
 * and for the test of a method, and both let GET stand for HEAD too.
 */
#include "route_table.h"

#include <algorithm>
#include <array>

namespace beamdraw::web {
namespace {

// Methods compare with case, so "get" is answered 501.
constexpr std::array<std::string_view, 9> kHttpMethods{"GET",    "HEAD",    "POST",  "PUT",  "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr std::string_view kServerMethods = "GET, HEAD, POST, OPTIONS";

// GET and POST give "GET, HEAD, POST, OPTIONS". A route that lists GET should not list HEAD as
// well, or it appears twice.
std::string allowed(const Route& route) {
    std::string list;
    for (const std::string& method : route.methods) {
        list += (list.empty() ? "" : ", ") + method;
        if (method == "GET") list += ", HEAD";
    }
    return list + ", OPTIONS";
}

bool takes(const Route& route, const std::string& method) {
    const auto has = [&](std::string_view m) {
        return std::find(route.methods.begin(), route.methods.end(), m) != route.methods.end();
    };
    return has(method) || (method == "HEAD" && has("GET"));
}

Answer withAllow(int status, std::string why, std::string allow) {
    return Answer{status, std::move(why), {{"Allow", std::move(allow)}}};
}

}  // namespace

std::variant<const Route*, Answer> RouteTable::admit(const RequestHead& head) const {
    const std::string& method = head.method;
    if (std::find(kHttpMethods.begin(), kHttpMethods.end(), method) == kHttpMethods.end())
        return Answer{501, method + " is no method this server knows (it takes " + std::string(kServerMethods) + ")", {}};
    if (method == "CONNECT" || method == "TRACE")
        return withAllow(405, method + " is not served here: this is the live view, no proxy", std::string(kServerMethods));
    if (head.target == "*") {
        if (method == "OPTIONS") return withAllow(204, "", std::string(kServerMethods));
        return Answer{400, "the target * is for OPTIONS only", {}};
    }
    // front() needs a target that is not empty, which parseHead has made sure of.
    if (head.target.front() != '/') return Answer{400, "the request's target must be a path such as /", {}};
    const std::string_view path = head.path();
    const auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; });
    if (route == routes_.end()) return Answer{404, "nothing at " + std::string(path) + ": the page is at /", {}};
    if (method == "OPTIONS") return withAllow(204, "", allowed(*route));
    if (!takes(*route, method))
        return withAllow(405, std::string(path) + " does not take " + method + " (it takes " + allowed(*route) + ")",
                         allowed(*route));
    // A body of exactly maxBody bytes is admitted. With the default of 0, a declared length of 1
    // is already refused.
    if (head.contentLength > route->maxBody)
        return Answer{413, "the request's body is too large: " + std::string(path) + " takes at most " +
                               std::to_string(route->maxBody) + " bytes",
                      {}};
    // The pointer leads into routes_, so it must not outlive the table.
    return &*route;
}

}  // namespace beamdraw::web
