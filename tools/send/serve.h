// beamdraw-send serve: the live page for the real device. The page is the simulator's,
// served by a simulated twin of the device that runs the kit's own image; what the page
// sends (typed, or a script or picture dropped on it) is checked, drawn on the twin and, at
// the same moment, paced by the sender and written to the serial port. The twin shows what
// the device should now show, and the link's predicted losses when the pacing is overridden
// (--pause).
#pragma once

#include "command_line.h"

namespace beamdraw::send {

// Serves until SIGINT, SIGTERM or SIGHUP (exit 0), or until the port fails. Throws
// SendError (the port, the listening address, the twin).
int servePage(const SendOptions& options);

}  // namespace beamdraw::send
