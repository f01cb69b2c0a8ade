// Writes each host call as one JSON object per line (JSON Lines):
//   {"t_ps": 1234, "slot": 47, "service": "Host_DrawSegment", "args": [10, 20, 100, 50, 248],
//    "result": 0}
// plus "text" for a call that draws or hands out a text (its bytes read as Latin-1),
// "declared_length" when Host_DrawText's length argument disagrees with its text, and
// "note" when a request was refused, cut or failed.
#pragma once

#include "host_call.h"

#include <ostream>

namespace beamdraw::device {

class TraceWriter : public HostCallObserver {
public:
    // The stream must outlive the writer. A write that fails throws std::runtime_error.
    explicit TraceWriter(std::ostream& out) : out_(out) {}
    void onHostCall(const HostCallRecord& record) override;

private:
    std::ostream& out_;
};

}  // namespace beamdraw::device
