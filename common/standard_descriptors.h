// Standard input, output and error, closed by whoever started the program (`>&-`, a daemon,
// cron), are held by a stand-in at once: otherwise the next file, port or socket the program
// opens takes the number, and what it means for the terminal goes there instead (a sender's
// messages onto the serial line as commands, a script read from a signal descriptor).
#pragma once

namespace beamdraw {

// For each of descriptors 0, 1 and 2 that is closed: /dev/null, opened so that it acts as a
// closed descriptor still would: reading standard input, or writing standard output or error,
// fails with EBADF (it is opened for the other direction only). Call first thing in main().
// Where no stand-in can be opened the program goes on as it was.
void holdClosedStandardDescriptors() noexcept;

}  // namespace beamdraw
