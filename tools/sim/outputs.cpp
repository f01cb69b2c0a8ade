#include "outputs.h"

#include "common/input_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

namespace beamdraw::sim {
namespace {

std::filesystem::path folderOf(const std::filesystem::path& target) {
    const auto parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

void checkWritableTarget(const std::filesystem::path& target, const char* what) {
    const auto folder = folderOf(target);
    std::error_code error;
    std::string problem;
    if (std::filesystem::is_directory(target, error))
        problem = target.string() + " is a folder: give a file name";
    else if (const auto kind = nonRegularKind(target))  // renaming over it would replace the device
        problem = "it is " + *kind + ", not a regular file: give a file name";
    else if (!std::filesystem::is_directory(folder, error))
        problem = "the folder " + folder.string() + " does not exist: create it or write elsewhere";
    else if (::access(folder.c_str(), W_OK) != 0)
        problem = "the folder " + folder.string() + " cannot be written to (" + std::strerror(errno) +
                  "): write elsewhere";
    if (problem.empty()) return;
    const std::string message = std::string("cannot write the ") + what + " " + target.string() + ": " + problem;
    if (std::string_view(what) == "trace") throw TraceError(message);
    throw device::PngError(message);
}

ScreenPicture::ScreenPicture(const device::Display& display, std::filesystem::path target, unsigned scale,
                             std::chrono::nanoseconds watchInterval)
    : display_(display),
      target_(std::move(target)),
      writer_(scale),
      fastWriter_(scale, device::PngWriter::Speed::Fast),
      watchInterval_(watchInterval) {}

void ScreenPicture::onHostCall(const device::HostCallRecord& record) {
    if (record.service == "Host_FillArea" || record.service == "Host_DrawText" || record.service == "Host_PlotPoint" ||
        record.service == "Host_DrawSegment")
        changed_ = true;
}

void ScreenPicture::writeIfChanged() {
    if (!changed_) return;
    const auto now = Clock::now();
    if (lastWrite_ && now - *lastWrite_ < watchInterval_) return;
    fastWriter_.write(display_, target_);
    lastWrite_ = Clock::now();
    changed_ = false;
    ++written_;
}

void ScreenPicture::write() {
    writer_.write(display_, target_);
    lastWrite_ = Clock::now();
    changed_ = false;
    ++written_;
}

TraceFile::TraceFile(std::filesystem::path target, bool idleButton)
    : target_(std::move(target)),
      temporary_(folderOf(target_) / ("." + target_.filename().string() + ".part-" + std::to_string(::getpid()))),
      out_(temporary_, std::ios::binary | std::ios::trunc),
      writer_(out_),
      idleButton_(idleButton) {
    if (!out_)
        throw TraceError("cannot write the trace " + target_.string() + ": the file " + temporary_.string() +
                         " cannot be made (" + std::strerror(errno) + ")");
}

TraceFile::~TraceFile() {
    if (committed_) return;
    out_.close();
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
}

bool TraceFile::leftOut(const device::HostCallRecord& record) const {
    return !idleButton_ && record.service == "Host_ReadButton" && record.result == 0;
}

void TraceFile::onRepeatedHostCall(device::HostCallRecord record, std::uint64_t times,
                                   const std::function<std::uint64_t(std::uint64_t)>& timeOf) {
    if (leftOut(record) || times == 0) return;
    record.tPicoseconds = 0;
    std::ostringstream once;
    device::TraceWriter(once).onHostCall(record);
    const std::string line = once.str();
    static constexpr std::string_view kTime = "{\"t_ps\":0,";
    if (line.compare(0, kTime.size(), kTime) != 0) {  // not the line this expects: one by one
        HostCallObserver::onRepeatedHostCall(std::move(record), times, timeOf);
        return;
    }
    const std::string_view rest = std::string_view(line).substr(kTime.size() - 1);
    for (std::uint64_t i = 0; i < times; ++i) out_ << "{\"t_ps\":" << timeOf(i) << rest;
    if (!out_) throw TraceError("trace " + target_.string() + ": cannot write the host call trace: check the free space where it goes");
}

void TraceFile::onHostCall(const device::HostCallRecord& record) {
    if (leftOut(record)) return;
    try {
        writer_.onHostCall(record);
    } catch (const std::runtime_error& e) {
        throw TraceError("trace " + target_.string() + ": " + e.what());
    }
}

void TraceFile::commit() {
    out_.flush();
    out_.close();
    if (!out_) throw TraceError("cannot finish the trace " + target_.string() + ": check the free space there");
    if (const auto kind = nonRegularKind(target_))
        throw TraceError("cannot put the trace in place at " + target_.string() + ": it is " + *kind +
                         ", not a regular file");
    std::error_code error;
    std::filesystem::rename(temporary_, target_, error);
    if (error)
        throw TraceError("cannot put the trace in place at " + target_.string() + ": " + error.message());
    committed_ = true;
}

}  // namespace beamdraw::sim
