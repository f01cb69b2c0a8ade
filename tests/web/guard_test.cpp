// Who may talk to the live view: Host and Origin as browsers and programs send them, and
// the listening address as a person writes it.
#include "request_guard.h"

#include "common/listen_address.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace beamdraw::web {
namespace {

struct HostCase {
    const char* host;
    bool accepted;
};

TEST(RequestGuard, AcceptsOnlyLocalhostAndAddressesWithTheServersPort) {
    const RequestGuard guard(8080);
    const HostCase cases[] = {
        {"127.0.0.1:8080", true},
        {"localhost:8080", true},
        {"[::1]:8080", true},
        {"192.168.1.20:8080", true},  // an address typed by the person: no name to rebind
        {"evil.example:8080", false},  // a name that may resolve here: DNS rebinding
        {"localhost.evil.example:8080", false},
        {"127.0.0.1:8081", false},
        {"127.0.0.1", false},  // port 80 implied
        {"127.0.0.1:", false},
        {"127.0.0.1:80x", false},
        {"[::1", false},
        {"", false},
    };
    for (const HostCase& c : cases)
        EXPECT_EQ(!guard.refuseHost(c.host).has_value(), c.accepted) << "Host: " << c.host;
}

TEST(RequestGuard, APortOf80MayGoUnsaid) {
    EXPECT_FALSE(RequestGuard(80).refuseHost("localhost").has_value());
}

struct OriginCase {
    const char* origin;
    const char* fetchSite;
    bool accepted;
};

TEST(RequestGuard, AcceptsNoOriginOrItsOwn) {
    const RequestGuard guard(8080);
    const OriginCase cases[] = {
        {"", "", true},  // curl and other programs send none
        {"http://127.0.0.1:8080", "same-origin", true},
        {"http://127.0.0.1:8080", "", true},
        {"http://localhost:8080", "", false},  // another origin than the Host asked for
        {"https://127.0.0.1:8080", "", false},
        {"http://evil.example", "cross-site", false},
        {"null", "", false},
        {"", "cross-site", false},
        {"", "same-site", false},
        {"", "none", true},  // typed into the address bar
    };
    for (const OriginCase& c : cases)
        EXPECT_EQ(!guard.refuseOrigin("127.0.0.1:8080", c.origin, c.fetchSite).has_value(), c.accepted)
            << "Origin: " << c.origin << ", Sec-Fetch-Site: " << c.fetchSite;
}

TEST(ListenAddress, ReadsPortAloneOrWithAnAddress) {
    EXPECT_EQ(parseListenAddress("8080").host, "127.0.0.1");
    EXPECT_EQ(parseListenAddress("8080").port, 8080);
    EXPECT_EQ(parseListenAddress("0").port, 0);
    EXPECT_EQ(parseListenAddress("0.0.0.0:9000").host, "0.0.0.0");
    EXPECT_EQ(parseListenAddress("localhost:9000").host, "127.0.0.1");
    EXPECT_EQ(parseListenAddress("[::1]:9000").host, "::1");
    EXPECT_EQ(parseListenAddress("[::1]:9000").port, 9000);
    for (const char* bad : {"", "http", "65536", "70000", "-1", "8080x", "host.example:80", "host:3333", ":3333", "::1:80",
                            "[::1]", "1.2.3:80", "127.0.0.1:", "1.2.3.4:"})
        EXPECT_THROW(parseListenAddress(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace beamdraw::web
