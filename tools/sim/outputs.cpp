/*
 * Writes the run's picture and host-call trace and keeps them from replacing each other or the
 * run's inputs. protectedFiles builds the guards that the writers are given. ScreenPicture notes
 * drawing calls and rewrites its file when asked, at limited intervals during the run or
 * unconditionally through write. TraceFile sends each record to a file or to standard output,
 * remembers a failed stream so the run can go on, and reports the failure from commit.
 */
#include "outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace beamdraw::sim {
namespace {

// Turns an OutputError into a TraceError, so the caller sees the failure as one of the trace and
// with its path.
std::unique_ptr<OutputFile> openTrace(const std::filesystem::path& target, const ProtectedFiles* guard) {
    try {
        return std::make_unique<OutputFile>(target, guard);
    } catch (const OutputError& error) {
        throw TraceError("cannot write the trace '" + target.string() + "': " + error.what());
    }
}

}  // namespace

// Three answers: nullopt for a pipe or socket, where a departed reader is no failure; the reason
// in brackets when the probe fails; an empty string when the probe succeeds and no reason can be
// given. A successful probe leaves a newline in the output, so call this only after the stream has
// failed.
std::optional<std::string> standardOutputFailure() {
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return std::nullopt;
    // The stream keeps no reason: one more byte asks the file for it.
    const int error = ::write(STDOUT_FILENO, "\n", 1) < 0 ? errno : 0;
    return error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string();
}

RunFiles protectedFiles(const SimConfig& config) {
    ProtectedFiles inputs;
    inputs.add(config.elf, "the image, which the run reads").add(config.font, "the font, which the run reads");
    if (config.script && *config.script != "-") inputs.add(*config.script, "the script, which the run reads");
    // Each guard starts from the inputs and gains the other outputs, never the file it is used
    // for. With both --trace and --png, the picture is kept off the trace, the trace off the
    // picture, and a debugger's screen file off both.
    RunFiles files{inputs, inputs, inputs};
    if (config.trace) {
        files.forPicture.add(*config.trace, "the --trace file");
        files.forScreen.add(*config.trace, "the --trace file");
    }
    if (config.png) {
        files.forTrace.add(*config.png, "the --png picture");
        files.forScreen.add(*config.png, "the --png picture");
    }
    return files;
}

ScreenPicture::ScreenPicture(const device::Display& display, std::filesystem::path target, unsigned scale,
                             std::chrono::nanoseconds watchInterval, const ProtectedFiles* guard)
    : display_(display),
      target_(std::move(target)),
      guard_(guard),
      writer_(scale),
      fastWriter_(scale, device::PngWriter::Speed::Fast),
      watchInterval_(watchInterval) {
    try {
        outputPlace(target_, guard_);  // a target refused stops the run before it begins
    } catch (const OutputError& error) {
        throw device::PngError("cannot write the picture '" + target_.string() + "': " + error.what());
    }
}

void ScreenPicture::onHostCall(const device::HostCallRecord& record) {
    // The services that count as drawing; a new one must be added here, or writeIfChanged would
    // not notice what it draws.
    if (record.service == "Host_FillArea" || record.service == "Host_DrawText" || record.service == "Host_PlotPoint" ||
        record.service == "Host_DrawSegment")
        changed_ = true;
}

void ScreenPicture::writeIfChanged() {
    if (!changed_) return;
    const auto now = Clock::now();
    if (lastWrite_ && now - *lastWrite_ < watchInterval_) return;
    // Set before the attempt so that a failure also waits out the interval, and again after
    // success so that a slow write counts from its end: with a 100 ms interval and a 40 ms write,
    // the next starts 140 ms after this one began at the earliest.
    lastWrite_ = now;
    try {
        fastWriter_.write(display_, target_, guard_);
    } catch (const device::PngError& error) {
        ++failed_;
        // Keeps the first reason; later failures only raise the count.
        if (!watchFailure_) watchFailure_ = error.what();
        return;  // the screen is still unwritten: the next look tries again
    }
    lastWrite_ = Clock::now();
    changed_ = false;
    ++written_;
}

// Ignores both the interval and the changed mark, uses the normal writer instead of the fast one,
// and lets a PngError reach the caller.
void ScreenPicture::write() {
    writer_.write(display_, target_, guard_);
    lastWrite_ = Clock::now();
    changed_ = false;
    ++written_;
}

// "-" leaves file_ null and selects standard output. out_ is bound from file_ and writer_ from
// out_, so the members must be declared in that order.
TraceFile::TraceFile(const std::filesystem::path& target, bool idleButton, const ProtectedFiles* guard)
    : target_(target),
      file_(target == "-" ? nullptr : openTrace(target, guard)),
      out_(file_ ? file_->stream() : std::cout),
      writer_(out_),
      idleButton_(idleButton) {}

bool TraceFile::leftOut(const device::HostCallRecord& record) const {
    return !idleButton_ && record.service == "Host_ReadButton" && record.result == 0;
}

// Formats the record once with time 0 and then changes only the time for each repeat, which spares
// formatting the whole line again.
void TraceFile::onRepeatedHostCall(device::HostCallRecord record, std::uint64_t times,
                                   const std::function<std::uint64_t(std::uint64_t)>& timeOf) {
    if (leftOut(record) || times == 0) return;
    if (file_ && file_->failure()) return;  // the trace is lost already; commit() says why
    record.tPicoseconds = 0;
    std::ostringstream once;
    device::TraceWriter(once).onHostCall(record);
    const std::string line = once.str();
    static constexpr std::string_view kTime = "{\"t_ps\":0,";
    if (line.compare(0, kTime.size(), kTime) != 0) {  // not the line this expects: one by one
        HostCallObserver::onRepeatedHostCall(std::move(record), times, timeOf);
        return;
    }
    // Starts at the comma after the 0: with timeOf(0) at 500, the first line begins {"t_ps":500,
    // and goes on as formatted. The view points into line, which must stay alive through the loop.
    const std::string_view rest = std::string_view(line).substr(kTime.size() - 1);
    for (std::uint64_t i = 0; i < times; ++i) out_ << "{\"t_ps\":" << timeOf(i) << rest;
}

void TraceFile::onHostCall(const device::HostCallRecord& record) {
    if (leftOut(record)) return;
    if (file_ && file_->failure()) return;  // the trace is lost already; commit() says why
    if (streamFailed_) return;
    try {
        writer_.onHostCall(record);
    } catch (const std::runtime_error&) {
        // A file's error goes up to the caller; on standard output it is remembered and later
        // records are skipped.
        if (file_) throw;
        streamFailed_ = true;  // the run goes on; commit() says why
    }
}

void TraceFile::commit() {
    if (!file_) {
        if (!streamFailed_ && std::cout.flush()) return;
        // No value means a pipe or socket whose reader has gone, which ends quietly here.
        if (const auto why = standardOutputFailure())
            throw TraceError("cannot write the trace to standard output" + *why + ": free some space where it goes");
        return;
    }
    try {
        file_->commit();
    } catch (const OutputError& error) {
        throw TraceError("cannot write the trace '" + target_.string() + "': " + error.what());
    }
}

}  // namespace beamdraw::sim
