#include "sender_desk.h"

#include "picture/picture_pipeline.h"

#include <stdexcept>

#include <malloc.h>

namespace beamdraw::send {

web::Dropped SenderDesk::picture(std::string_view bytes, std::string_view name) const {
    PictureResult result;
    try {
        const std::lock_guard oneAtATime(making_);
        // As `image FILE` draws it with no options: the picture's own resampling and threshold.
        result = makePicture(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                             std::string(name), PictureSettings{});
        // Each worker's allocator would keep what the picture freed for itself: given back.
        ::malloc_trim(0);
    } catch (const PictureError& error) {
        throw web::BadCommand(error.what());
    } catch (const std::invalid_argument& error) {
        throw web::BadCommand(error.what());
    }
    Encoding& encoding = result.chosen.encoding;
    web::Dropped dropped;
    for (std::string& command : encoding.commands) dropped.sends.push_back(paced(std::move(command) + '\0'));
    dropped.notes.push_back(std::to_string(encoding.lines) + " lines and " + std::to_string(encoding.points) +
                            " points in the device's inks");
    return dropped;
}

}  // namespace beamdraw::send
