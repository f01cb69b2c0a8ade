// The test process's own resident memory, for tests that hold a long run to flat or bounded
// memory (their names end in FlatMemory or BoundedMemory: the sanitized suite leaves them out,
// as its allocator keeps freed memory in quarantine).
#pragma once

#include <fstream>
#include <string>

namespace beamdraw::test {

// VmRSS of /proc/self/status, in KiB (0 where it cannot be read).
inline long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace beamdraw::test
