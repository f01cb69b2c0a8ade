// The files a run writes, each whole or not at all, through the kit's one writer of files
// (common/output_file.h): never over a link, a device, the run's inputs or its other
// outputs.
//
// ScreenPicture writes the screen as PNG at the end and, when watching, while the device
// runs: after a handler call that changed the screen, at most once per interval of wall
// time, with the PNG writer's fast setting (the picture at the end is always written, so
// the last state is never missed). A picture that cannot be written while watching is
// counted and the run goes on. TraceFile streams the host calls as JSON Lines into a
// temporary file beside the target and puts it in place when the run is over; a write
// that fails (a full disk) is kept as the trace's failure and the run goes on, so its
// other outputs are still written; a run that stops before leaves no file behind.
#pragma once

#include "sim_config.h"

#include "common/output_file.h"
#include "device/host_call.h"
#include "device/png_writer.h"
#include "device/trace_writer.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace beamdraw::device {
class Display;
}

namespace beamdraw::sim {

class TraceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Standard output has failed: nothing when it is a pipe or socket whose reader went away
// (a stop, not a failure), else " (why)" as the file says (or "" when it says nothing).
std::optional<std::string> standardOutputFailure();

// What each output of a run must not replace: the run's inputs and its other outputs.
struct RunFiles {
    ProtectedFiles forPicture, forTrace, forScreen;  // --png, --trace, monitor screen
};
RunFiles protectedFiles(const SimConfig& config);

class ScreenPicture : public device::HostCallObserver {
public:
    // Throws device::PngError for a bad scale or a target refused. watchInterval: the
    // shortest wall time between two pictures written by writeIfChanged(). The guard must
    // outlive the picture.
    ScreenPicture(const device::Display& display, std::filesystem::path target, unsigned scale,
                  std::chrono::nanoseconds watchInterval = {}, const ProtectedFiles* guard = nullptr);

    void onHostCall(const device::HostCallRecord& record) override;
    void onRepeatedHostCall(device::HostCallRecord record, std::uint64_t,
                            const std::function<std::uint64_t(std::uint64_t)>&) override {
        onHostCall(record);
    }
    bool changed() const { return changed_; }
    // While the device runs: writes the picture (fast) if the screen changed since the last
    // write and the interval has passed since then. A failure is counted, not thrown.
    void writeIfChanged();
    // The picture as it stands (the smaller file). Throws device::PngError.
    void write();
    unsigned written() const { return written_; }
    // Pictures written while watching that failed, and why the first did.
    unsigned failedWhileWatching() const { return failed_; }
    const std::optional<std::string>& watchFailure() const { return watchFailure_; }
    const std::filesystem::path& target() const { return target_; }

private:
    using Clock = std::chrono::steady_clock;

    const device::Display& display_;
    std::filesystem::path target_;
    const ProtectedFiles* guard_;
    device::PngWriter writer_;
    device::PngWriter fastWriter_;
    std::chrono::nanoseconds watchInterval_;
    std::optional<Clock::time_point> lastWrite_;
    unsigned written_ = 0;
    unsigned failed_ = 0;
    std::optional<std::string> watchFailure_;
    bool changed_ = true;
};

class TraceFile : public device::HostCallObserver {
public:
    // Throws TraceError if the target is refused or no file can be made beside it.
    // Without idleButton, button reads that found the button released are left out. The
    // guard must outlive the trace. "-" streams the trace to standard output as the calls
    // are made (for a pipe into jq or grep).
    explicit TraceFile(const std::filesystem::path& target, bool idleButton = true,
                       const ProtectedFiles* guard = nullptr);

    void onHostCall(const device::HostCallRecord& record) override;
    // The same line each time but for its time: made once.
    void onRepeatedHostCall(device::HostCallRecord record, std::uint64_t times,
                            const std::function<std::uint64_t(std::uint64_t)>& timeOf) override;
    // Puts the trace in place. Throws TraceError (a write failed on the way, or the
    // target cannot be replaced). Streamed to standard output, a full disk is a failure and
    // a reader that went away is not (the run stops on its SIGPIPE).
    void commit();
    const std::filesystem::path& target() const { return target_; }

private:
    bool leftOut(const device::HostCallRecord& record) const;

    std::filesystem::path target_;
    std::unique_ptr<OutputFile> file_;  // none for standard output
    std::ostream& out_;                 // the file's stream, or standard output
    device::TraceWriter writer_;
    bool idleButton_;
    bool streamFailed_ = false;  // standard output took no more: the rest is not written
};

}  // namespace beamdraw::sim
