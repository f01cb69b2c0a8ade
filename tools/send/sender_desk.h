// The page's desk when it serves a real device (beamdraw-send serve): the simulator's (typed
// commands, the check, dropped scripts) and a dropped picture too, encoded as `image`
// encodes one.
#pragma once

#include "page_desk.h"

#include <mutex>

namespace beamdraw::send {

class SenderDesk : public sim::PageDesk {
public:
    using sim::PageDesk::PageDesk;

    // A picture file's bytes (any format `image` reads). Throws BadCommand naming the picture.
    // One picture is made at a time: a small file may decode to 25 million pixels, some
    // 300 MB at work, and the server's workers would otherwise make one each at once.
    web::Dropped picture(std::string_view bytes, std::string_view name) const override;
    std::vector<std::string> drops() const override { return {"script", "picture"}; }

private:
    mutable std::mutex making_;
};

}  // namespace beamdraw::send
