// What kind of serial device the sender writes to. A pseudo-terminal's slave (the
// simulator's --pty, socat, a bridge to a port elsewhere) hands the bytes on through the
// kernel's terminal buffers (a worker thread of the kernel moves them) and the reader's
// wake-up, a delay that jitters with the machine's load: measured here from write to read,
// a median of 20 to 130 us, at most 0.6 ms on a quiet machine and 3 ms with more busy
// processes than cores (the reader's own wait for a processor left out, as the simulator
// does). A real port's driver puts them on the line as write() returns. The sender's
// default slack on a pseudo-terminal covers that jitter, so its pacing holds at the far end.
#pragma once

#include <cstdint>
#include <filesystem>

namespace beamdraw::send {

inline constexpr std::uint64_t kPseudoTerminalSlack = 5'000'000'000;  // 5 ms, in picoseconds

// The device (links followed) is the slave side of a pseudo-terminal.
bool isPseudoTerminal(const std::filesystem::path& device);

}  // namespace beamdraw::send
