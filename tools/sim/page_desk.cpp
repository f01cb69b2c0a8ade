#include "page_desk.h"

#include "command/device_text.h"
#include "command/interpreter_model.h"

namespace beamdraw::sim {

std::string PageDesk::deviceText(std::string_view utf8) const {
    try {
        return command::toDeviceText(utf8, command::Unshowable::Refuse).bytes;
    } catch (const command::UnshowableText& e) {
        throw web::BadCommand(e.what());
    }
}

std::string PageDesk::compose(std::string_view typed) const {
    if (typed.find('\0') != std::string_view::npos)
        throw web::BadCommand("a NUL ends a command: send the parts one by one");
    return std::string(typed) + '\0';
}

web::CommandCheck PageDesk::check(std::string_view typed) const {
    const command::Prediction prediction = command::predict(typed);
    web::CommandCheck check;
    for (const command::HostCall& call : prediction.calls) check.calls.push_back(command::describe(call));
    for (const command::TrapNote& note : prediction.traps)
        check.traps.push_back(note.detail + " (" + std::string(command::trapName(note.trap)) + ")");
    return check;
}

}  // namespace beamdraw::sim
