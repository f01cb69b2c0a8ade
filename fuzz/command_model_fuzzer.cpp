// The sender's command model: for any command the predicted host calls are only what a
// command can make (coordinates and counts 0..127, the fill's fixed arguments, one of the
// four colours, a message of at most 30 characters), and commands composed from any
// request are read back by the model as they were meant.
#include "command/compose.h"
#include "command/interpreter_model.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using namespace beamdraw::command;
using beamdraw::device::Service;

bool isColour(std::uint32_t c) { return c == kWireBlack || c == kWireRed || c == kWireGreen || c == kWireBlue; }

void check(const HostCall& call) {
    const auto& a = call.args;
    const auto coordinates = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            if (a.at(i) > 127) std::abort();
    };
    switch (call.service) {
    case Service::FillArea:
        if (a != std::vector<std::uint32_t>{0, 0, 128, 128, kWireWhite}) std::abort();
        break;
    case Service::DrawText:
        coordinates(2);
        if (call.text.size() > kMaxMessage || a.at(3) != call.text.size() + 1) std::abort();
        break;
    case Service::PlotPoint:
        coordinates(2);
        if (!isColour(a.at(2))) std::abort();
        break;
    case Service::DrawSegment:
        coordinates(4);
        if (!isColour(a.at(4))) std::abort();
        break;
    default:
        std::abort();  // a command makes no other call
    }
}

std::int64_t take(const std::uint8_t*& data, std::size_t& size) {
    std::int16_t value = 0;
    const std::size_t n = std::min(size, sizeof value);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Prediction prediction = predict(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const HostCall& call : prediction.calls) check(call);

    // The same bytes as a request: a line, points and a text, each composed and checked.
    if (size < 2) return 0;
    const auto colour = static_cast<Colour>(data[0] % 4);
    const bool force = data[1] & 1;
    const std::uint8_t* rest = data + 2;
    std::size_t left = size - 2;
    try {
        const Point from{take(rest, left), take(rest, left)}, to{take(rest, left), take(rest, left)};
        composeLine(colour, from, to, {force, false});
        std::vector<Point> points;
        while (left >= 4 && points.size() < 40) points.push_back({take(rest, left), take(rest, left)});
        composePoints(colour, points, {force, false});
        const std::string_view text(reinterpret_cast<const char*>(rest), left);
        composeText(from.x, from.y, text, {force, (data[1] & 2) != 0});
    } catch (const ComposeError& e) {
        if (e.kind() == ComposeError::Kind::Unparsed) std::abort();  // the composer and the model disagree
    }
    return 0;
}
