// What the image may do while it takes any byte stream, whatever the bytes: each handler
// call returns MENU_LEAVE or MENU_CONTINUE, gNext stays inside gCommand, and every host
// call is one a command can make, with arguments a command can give. The soak and the
// byte-stream fuzzer hold the image to it; a fault of the core ends them too.
#pragma once

#include <cstdint>
#include <string>

#include "recording_host.h"

namespace beamdraw::test {

inline constexpr std::uint32_t kCommandBufferSize = 1100;  // gCommand's bytes

// Empty when the call is plausible; otherwise what is wrong with it.
std::string implausibleCall(const RecordedCall& call);
// Empty when a handler call's result and the receive index afterwards are plausible.
std::string implausibleHandlerCall(std::uint32_t result, std::uint32_t gNext);

}  // namespace beamdraw::test
