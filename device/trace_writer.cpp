#include "trace_writer.h"

#include "common/latin1.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace beamdraw::device {

void TraceWriter::onHostCall(const HostCallRecord& record) {
    nlohmann::ordered_json line;
    line["t_ps"] = record.tPicoseconds;
    line["slot"] = record.slot;
    line["service"] = record.service;
    line["args"] = record.arguments;
    if (record.text) line["text"] = latin1ToUtf8(*record.text);  // JSON wants UTF-8
    if (record.declaredLength) line["declared_length"] = *record.declaredLength;
    line["result"] = record.result;
    if (!record.note.empty()) line["note"] = record.note;
    // A note quoting a foreign error message could hold stray bytes: replace, never throw.
    out_ << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    if (!out_) throw std::runtime_error("cannot write the host call trace: check the free space where it goes");
}

}  // namespace beamdraw::device
