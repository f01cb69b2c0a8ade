// A snapshot as the page reads it: one JSON object per update on the event stream.
//
//   {"seq": 17, "phase": "running", "title": "Beamdraw", "ending": "", "fault": null,
//    "device_ps": ..., "wall_ps": ..., "handler_calls": ..., "commands": {"sent", "drawn",
//    "waiting"}, "lamps": {"green": "off", "red": "on"},
//    "link": {"sent", "taken", "lost", "garbled", "why": [...]},
//    "calls": [trace objects, oldest first],
//    "screen": {"version", "changed_at_unix_us", "encoding", "data"}}   (only when asked)
#pragma once

#include "live_snapshot.h"

#include <nlohmann/json.hpp>

namespace beamdraw::web {

nlohmann::json snapshotJson(const LiveSnapshot& snapshot, bool withScreen);
std::string_view phaseName(RunPhase phase);

}  // namespace beamdraw::web
