// A fixed path for the pseudo-terminal, as socat's link= gives: a symbolic link to the
// terminal (/dev/pts/N), made when the run starts and removed when it ends, so a sender's
// configuration need not chase the terminal's number.
//
// The link is made only where nothing stands, or over a link of its own kind that a run
// left behind when it could not remove it (killed): a link to a pseudo-terminal that no
// longer exists, or to the one this run was given (the killed run's number, handed out
// again). Anything else at the path is left alone and refused (PtyError): a file, a
// folder, a device, any other link, or a link to a terminal that is in use (another
// simulator's). At the end the link is removed only if it still points at this run's terminal.
#pragma once

#include <filesystem>
#include <string>

namespace beamdraw::sim {

class PtyLink {
public:
    // Throws PtyError saying what stands at the path and what to do.
    PtyLink(std::filesystem::path path, std::string terminal);
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string terminal_;
};

}  // namespace beamdraw::sim
