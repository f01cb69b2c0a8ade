// The files a run writes, each whole or not at all.
//
// ScreenPicture writes the screen as PNG at the end and, when watching, while the device
// runs: after a handler call that changed the screen, at most once per interval of wall
// time, with the PNG writer's fast setting (the picture at the end is always written, so
// the last state is never missed). The PNG writer writes beside the target and renames. TraceFile streams the host calls as JSON Lines into a temporary file beside
// the target and renames it into place when the run is over; a run that stops before
// leaves no file behind.
#pragma once

#include "device/host_call.h"
#include "device/png_writer.h"
#include "device/trace_writer.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <stdexcept>

namespace beamdraw::device {
class Display;
}

namespace beamdraw::sim {

class TraceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws PngError/TraceError early when the folder a file goes to does not exist or
// cannot be written to.
void checkWritableTarget(const std::filesystem::path& target, const char* what);

class ScreenPicture : public device::HostCallObserver {
public:
    // Throws device::PngError for a bad scale. watchInterval: the shortest wall time between
    // two pictures written by writeIfChanged().
    ScreenPicture(const device::Display& display, std::filesystem::path target, unsigned scale,
                  std::chrono::nanoseconds watchInterval = {});

    void onHostCall(const device::HostCallRecord& record) override;
    void onRepeatedHostCall(device::HostCallRecord record, std::uint64_t,
                            const std::function<std::uint64_t(std::uint64_t)>&) override {
        onHostCall(record);
    }
    bool changed() const { return changed_; }
    // While the device runs: writes the picture (fast) if the screen changed since the last
    // write and the interval has passed since then. Throws device::PngError.
    void writeIfChanged();
    // The picture as it stands (the smaller file). Throws device::PngError.
    void write();
    unsigned written() const { return written_; }
    const std::filesystem::path& target() const { return target_; }

private:
    using Clock = std::chrono::steady_clock;

    const device::Display& display_;
    std::filesystem::path target_;
    device::PngWriter writer_;
    device::PngWriter fastWriter_;
    std::chrono::nanoseconds watchInterval_;
    std::optional<Clock::time_point> lastWrite_;
    unsigned written_ = 0;
    bool changed_ = true;
};

class TraceFile : public device::HostCallObserver {
public:
    // Throws TraceError if the temporary file cannot be made. Without idleButton, button
    // reads that found the button released are left out.
    explicit TraceFile(std::filesystem::path target, bool idleButton = true);
    ~TraceFile() override;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Throws TraceError (the write failed).
    void onHostCall(const device::HostCallRecord& record) override;
    // The same line each time but for its time: made once.
    void onRepeatedHostCall(device::HostCallRecord record, std::uint64_t times,
                            const std::function<std::uint64_t(std::uint64_t)>& timeOf) override;
    // Puts the trace in place. Throws TraceError.
    void commit();
    const std::filesystem::path& target() const { return target_; }

private:
    bool leftOut(const device::HostCallRecord& record) const;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::ofstream out_;
    device::TraceWriter writer_;
    bool idleButton_;
    bool committed_ = false;
};

}  // namespace beamdraw::sim
