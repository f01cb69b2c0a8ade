// The paths the live view serves, the methods each takes and how large a body it reads:
// what the front needs to answer a request that goes nowhere (a method the path does not
// take, OPTIONS, an unknown method or path) and to bound a body before reading it.
#pragma once

#include "request_head.h"

#include <string>
#include <variant>
#include <vector>

namespace beamdraw::web {

struct Route {
    std::string path;
    std::vector<std::string> methods;  // GET implies HEAD; OPTIONS is always answered
    std::size_t maxBody = 0;           // bytes a request's body may have
};

class RouteTable {
public:
    explicit RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {}

    // The route a request goes on to, or the answer the front gives itself:
    // 501 a method HTTP does not have, 405 (with Allow) one the path or the server does not
    // take (TRACE, CONNECT, PUT ...), 204 (with Allow) for OPTIONS, 404 an unknown path,
    // 413 a body larger than the path takes, 400 a target that is no path.
    std::variant<const Route*, Answer> admit(const RequestHead& head) const;

private:
    std::vector<Route> routes_;
};

}  // namespace beamdraw::web
