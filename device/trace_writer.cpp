#include "trace_writer.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace beamdraw::device {
namespace {

// The device's text bytes are Latin-1 characters; JSON wants UTF-8.
std::string latin1ToUtf8(const std::string& text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (const char byte : text) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x80) {
            utf8 += byte;
        } else {
            utf8 += static_cast<char>(0xC0 | (code >> 6));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return utf8;
}

}  // namespace

void TraceWriter::onHostCall(const HostCallRecord& record) {
    nlohmann::ordered_json line;
    line["t_ps"] = record.tPicoseconds;
    line["slot"] = record.slot;
    line["service"] = record.service;
    line["args"] = record.arguments;
    if (record.text) line["text"] = latin1ToUtf8(*record.text);
    if (record.declaredLength) line["declared_length"] = *record.declaredLength;
    line["result"] = record.result;
    if (!record.note.empty()) line["note"] = record.note;
    // A note quoting a foreign error message could hold stray bytes: replace, never throw.
    out_ << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    if (!out_) throw std::runtime_error("cannot write the host call trace: check the free space where it goes");
}

}  // namespace beamdraw::device
