// A failure of the sender: what went wrong and what to do, and the exit code it ends with.
#pragma once

#include "exit_codes.h"

#include <stdexcept>
#include <string>

namespace beamdraw::send {

class SendError : public std::runtime_error {
public:
    SendError(ExitCode code, const std::string& what) : std::runtime_error(what), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

}  // namespace beamdraw::send
