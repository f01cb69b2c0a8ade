// A snapshot as the page reads it: one JSON object per update on the event stream.
//
//   {"seq": 17, "phase": "running", "state": "running", "halt": "", "title": "Beamdraw",
//    "build_id": "75bc...", "ending": "", "fault": null,
//    "device_ps": ..., "wall_ps": ..., "handler_calls": ..., "commands": {"sent", "drawn",
//    "waiting", "dropped"}, "lamps": {"green": "off", "red": "on"},
//    "link": {"sent", "taken", "lost", "garbled", "why": [...]},
//    "calls": [trace objects with "shown", oldest first],
//    "screen": {"version", "changed_at_unix_us", "encoding", "data"}}   (only when asked)
#pragma once

#include "live_snapshot.h"

#include <nlohmann/json.hpp>

namespace beamdraw::web {

nlohmann::json snapshotJson(const LiveSnapshot& snapshot, bool withScreen);
std::string_view phaseName(RunPhase phase);
// The device as a person sees it: waiting, running, halted (by a debugger), or, once the
// run is over, left (the application left), faulted or stopped (max time, a signal ...).
std::string_view deviceState(const LiveSnapshot& snapshot);

}  // namespace beamdraw::web
