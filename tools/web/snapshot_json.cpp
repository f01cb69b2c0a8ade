/*
 * Builds the page's JSON from one snapshot, keeping nothing between calls. snapshotJson parses the
 * recorded call traces back into objects, takes the words for the run's condition from phaseName
 * and deviceState, and encodes the screen only when asked.
 */
#include "snapshot_json.h"

#include "frame_encoding.h"

namespace beamdraw::web {

std::string_view phaseName(RunPhase phase) {
    switch (phase) {
    case RunPhase::Waiting: return "waiting";
    case RunPhase::Running: return "running";
    case RunPhase::Halted: return "halted";
    case RunPhase::Ended: return "ended";
    }
    // Reached only by a value that is none of the cases above.
    return "running";
}

std::string_view deviceState(const LiveSnapshot& snapshot) {
    if (snapshot.phase != RunPhase::Ended) return phaseName(snapshot.phase);
    // A fault outranks left: a run that ended with both is "faulted". Before the end neither is
    // looked at.
    if (snapshot.fault) return "faulted";
    return snapshot.left ? "left" : "stopped";
}

nlohmann::json snapshotJson(const LiveSnapshot& snapshot, bool withScreen) {
    nlohmann::json calls = nlohmann::json::array();
    for (const LiveSnapshot::Call& line : snapshot.lastCalls) {
        // The false turns exceptions off: text that does not parse comes back as a discarded value
        // and is skipped, so one bad trace does not cost the whole update.
        nlohmann::json call = nlohmann::json::parse(line.trace, nullptr, false);
        if (call.is_discarded()) continue;
        // The trace has to be a JSON object; a string key on an array or a number throws.
        call["shown"] = line.shown;
        calls.push_back(std::move(call));
    }
    // A missing fault is written as null, not left out, so the key is there in each object.
    nlohmann::json json{
        {"seq", snapshot.sequence},
        {"phase", phaseName(snapshot.phase)},
        {"state", deviceState(snapshot)},
        {"halt", snapshot.halt},
        {"title", snapshot.title},
        {"build_id", snapshot.buildId},
        {"ending", snapshot.ending},
        {"fault", snapshot.fault ? nlohmann::json(*snapshot.fault) : nlohmann::json()},
        {"device_ps", snapshot.devicePicoseconds},
        {"wall_ps", snapshot.wallPicoseconds},
        {"handler_calls", snapshot.handlerCalls},
        {"commands",
         {{"sent", snapshot.commandsSent},
          {"drawn", snapshot.commandsDrawn},
          {"waiting", snapshot.commandsWaiting},
          {"dropped", snapshot.droppedSends}}},
        {"lamps", {{"green", snapshot.greenLamp}, {"red", snapshot.redLamp}}},
        {"link",
         {{"sent", snapshot.link.bytesSent},
          {"taken", snapshot.link.taken},
          {"lost", snapshot.link.lost},
          {"garbled", snapshot.link.garbled},
          {"why", snapshot.link.why}}},
        {"calls", std::move(calls)},
    };
    if (withScreen) {
        const EncodedFrame frame = encodeFrame(snapshot.screen);
        json["screen"] = {{"version", snapshot.screenVersion},
                          {"changed_at_unix_us", snapshot.screenChangedAtUnixUs},
                          {"encoding", frame.encoding},
                          {"data", frame.base64}};
    }
    return json;
}

}  // namespace beamdraw::web
