// What makes the simulator's page the page of a real device (beamdraw-send serve): the
// simulated device becomes the twin of the one on the serial port, showing what it should
// now show. What the page sends goes on the twin's line and, through the sender, on the real
// port at the same moment; the twin waits for a sender that falls behind, so the two keep step.
#pragma once

#include "page_desk.h"

#include "web/live_exchange.h"

#include <functional>
#include <memory>
#include <string>

namespace beamdraw::sim {

struct PageTwin {
    std::string port;  // the real device's serial port, as the page names it
    // The desk for the page (the sender's, which beams pictures too), given the pacing.
    std::function<std::unique_ptr<PageDesk>(const command::PaceSettings&)> desk;
    // False while the sender is still far behind with what it was given: nothing more is taken.
    std::function<bool()> ready;
    // What the twin has just put on its line, for the real port.
    std::function<void(const web::PageSend&)> send;
};

}  // namespace beamdraw::sim
