#include "snapshot_json.h"

#include "frame_encoding.h"

namespace beamdraw::web {

std::string_view phaseName(RunPhase phase) {
    switch (phase) {
    case RunPhase::Waiting: return "waiting";
    case RunPhase::Running: return "running";
    case RunPhase::Ended: return "ended";
    }
    return "running";
}

nlohmann::json snapshotJson(const LiveSnapshot& snapshot, bool withScreen) {
    nlohmann::json calls = nlohmann::json::array();
    for (const std::string& line : snapshot.lastCalls) {
        nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
        if (!call.is_discarded()) calls.push_back(std::move(call));
    }
    nlohmann::json json{
        {"seq", snapshot.sequence},
        {"phase", phaseName(snapshot.phase)},
        {"title", snapshot.title},
        {"ending", snapshot.ending},
        {"fault", snapshot.fault ? nlohmann::json(*snapshot.fault) : nlohmann::json()},
        {"device_ps", snapshot.devicePicoseconds},
        {"wall_ps", snapshot.wallPicoseconds},
        {"handler_calls", snapshot.handlerCalls},
        {"commands",
         {{"sent", snapshot.commandsSent}, {"drawn", snapshot.commandsDrawn}, {"waiting", snapshot.commandsWaiting}}},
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
