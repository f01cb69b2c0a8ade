/*
 * Builds command strings for the device and pairs each with the host calls it is meant to cause.
 * Coordinates are first brought into 0..127 and typed text into device bytes; the composing
 * functions then assemble commands and hand each one to add, which runs it through predict and
 * compares the calls. Commands, intent and warnings gather in one Composed per request. A
 * ComposeError abandons that whole result, while with force set composing goes on with adjusted
 * values.
 */
#include "compose.h"

#include "device_text.h"

#include <algorithm>
#include <array>

namespace beamdraw::command {
namespace {

constexpr std::int64_t kScreen = 128;
// Print is absent because a text already travels in a Print command: the keyword in the text
// selects a step that runs anyway, and runs once.
constexpr std::array<std::string_view, 3> kStepKeywords{"ClearLCD", "Pixel", "Line"};

// A coordinate the device can take: 0..127, or with force the value modulo 128.
std::uint32_t coordinate(std::int64_t value, const char* what, const ComposeOptions& options, Composed& out) {
    if (value >= 0 && value < kScreen) return static_cast<std::uint32_t>(value);
    // The remainder of a negative value is zero or negative in C++, so kScreen is added before the
    // second modulo: -3 stays -3, then becomes 125. 200 ends as 72.
    const auto wrapped = static_cast<std::uint32_t>(((value % kScreen) + kScreen) % kScreen);
    if (!options.force)
        throw ComposeError(ComposeError::Kind::CoordinateOutOfRange,
                           std::string(what) + " " + std::to_string(value) +
                               " is off the screen: coordinates are 0 to 127 ((0,0) is the bottom-left pixel)");
    out.warnings.push_back(std::string(what) + " " + std::to_string(value) + " is sent as " + std::to_string(wrapped) +
                           ", as the device reads it (modulo 128)");
    return wrapped;
}

// The check that each command passes before it is stored. intent is taken by value, so
// composePoints can pass its running list and clear it afterwards. Without force a mismatch throws
// before anything is appended; with force the command goes in as written, and intent still records
// what was meant rather than what predict found.
void add(Composed& out, std::string command, std::vector<HostCall> intent, const ComposeOptions& options) {
    const Prediction predicted = predict(command);
    if (predicted.calls != intent) {
        if (!options.force)
            throw ComposeError(ComposeError::Kind::Unparsed,
                               "the device would not read '" + command + "' as meant: please report this");
        for (const TrapNote& trap : predicted.traps) out.warnings.push_back("'" + command + "': " + trap.detail);
    }
    out.commands.push_back(std::move(command));
    out.intent.insert(out.intent.end(), intent.begin(), intent.end());
}

// The device's bytes for the typed text, by the one rule for texts.
std::string deviceMessage(std::string_view typed, const ComposeOptions& options, Composed& out) {
    // Refused apart: a NUL would end the command there (with force it is a '?' like any
    // character the font cannot show).
    if (!options.force && typed.find('\0') != std::string_view::npos)
        throw ComposeError(ComposeError::Kind::NulInMessage, "the text holds a NUL, which would end the command there");
    try {
        DeviceText text = toDeviceText(typed, options.force ? Unshowable::Replace : Unshowable::Refuse);
        if (text.warning) out.warnings.push_back(*text.warning);
        return std::move(text.bytes);
    } catch (const UnshowableText& e) {
        throw ComposeError(ComposeError::Kind::Unshowable, "the text's " + std::string(e.what()));
    }
}

// Runs on the whole converted text before it is wrapped or split, so a keyword that a later cut
// would break in two is refused as well. The match is case-sensitive and ignores word limits:
// 'Linear' is refused, 'line' passes.
void checkMessage(std::string_view message, const ComposeOptions& options, Composed& out) {
    for (const std::string_view keyword : kStepKeywords) {
        if (message.find(keyword) == std::string_view::npos) continue;
        const std::string what = "the text holds '" + std::string(keyword) +
                                 "', which the device takes as a keyword: it would also " +
                                 (keyword == "Line" ? "draw a line" : keyword == "Pixel" ? "set points" : "clear the screen");
        if (!options.force) throw ComposeError(ComposeError::Kind::KeywordInMessage, what);
        out.warnings.push_back(what);
    }
}

// Lines of at most `width` characters, broken at blanks where a word fits.
std::vector<std::string> wrapLines(std::string_view text, std::size_t width) {
    // width must be at least 1: with 0 the loop would remove nothing from a non-empty text and
    // never end, which is why composeText calls this only when perLine > 0.
    std::vector<std::string> lines;
    while (text.size() > width) {
        // One character more than width is searched, so a word that fills the line exactly stays
        // whole: at width 5, 'hello world' has its blank at index 5 and yields 'hello' and
        // 'world'.
        std::size_t cut = text.substr(0, width + 1).rfind(' ');
        if (cut == std::string_view::npos || cut == 0) {
            lines.emplace_back(text.substr(0, width));
            text.remove_prefix(width);
            continue;
        }
        lines.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut + 1);
    }
    lines.emplace_back(text);
    return lines;
}

void offScreen(const std::string& what, const ComposeOptions& options, Composed& out) {
    if (!options.force) throw ComposeError(ComposeError::Kind::OffScreen, what);
    out.warnings.push_back(what);
}

}  // namespace

std::optional<Colour> colourByName(std::string_view name) {
    if (name == "black") return Colour::Black;
    if (name == "red") return Colour::Red;
    if (name == "green") return Colour::Green;
    if (name == "blue") return Colour::Blue;
    return std::nullopt;
}

std::uint32_t wireColour(Colour colour) {
    switch (colour) {
    case Colour::Red: return kWireRed;
    case Colour::Green: return kWireGreen;
    case Colour::Blue: return kWireBlue;
    case Colour::Black: break;
    }
    return kWireBlack;
}

// Black has no keyword because predict starts from kWireBlack and changes it only when RED, GREEN
// or BLUE occurs in the command.
std::string_view colourKeyword(Colour colour) {
    switch (colour) {
    case Colour::Red: return "RED";
    case Colour::Green: return "GREEN";
    case Colour::Blue: return "BLUE";
    case Colour::Black: break;
    }
    return "";
}

Composed composeClear() {
    Composed out;
    add(out, "ClearLCD", {{device::Service::FillArea, {0, 0, 128, 128, kWireWhite}, {}}}, {});
    return out;
}

Composed composeText(std::int64_t x, std::int64_t y, std::string_view typed, const ComposeOptions& options) {
    Composed out;
    const std::uint32_t left = coordinate(x, "x", options, out);
    const std::uint32_t bottom = coordinate(y, "y", options, out);
    const std::string bytes = deviceMessage(typed, options, out);
    const std::string_view message = bytes;
    checkMessage(message, options, out);
    // Whole characters that fit from left to the right edge: 16 at x 0, 3 at x 100 (28 / 8), and 0
    // from x 121 on, where wrapping is skipped because no line could hold a character.
    const std::size_t perLine = (kScreen - left) / kFontWidth;
    if (bottom + kFontHeight > kScreen)
        offScreen("a text at y " + std::to_string(bottom) + " leaves the top of the screen: its 8-pixel cell "
                  "needs y 120 or less",
                  options, out);

    std::vector<std::string> lines;
    if (options.wrap && perLine > 0) {
        lines = wrapLines(message, perLine);
    } else {
        if (message.size() > perLine)
            offScreen(std::to_string(message.size()) + " characters at x " + std::to_string(left) +
                          " run past the right edge (" + std::to_string(perLine) +
                          " fit): use --wrap, a shorter text or a smaller x",
                      options, out);
        lines.emplace_back(message);
    }
    const std::size_t linesBelow = bottom / kFontHeight;  // further lines that fit under the first
    // Without force offScreen throws, so the resize is reached only with force. It also keeps row
    // * kFontHeight at or below bottom, so the subtraction for lineY cannot wrap round: y 20 gives
    // linesBelow 2 and rows at 20, 12 and 4.
    if (lines.size() > linesBelow + 1) {
        std::size_t leftOut = 0;
        for (std::size_t row = linesBelow + 1; row < lines.size(); ++row) leftOut += lines[row].size();
        offScreen("the text needs " + std::to_string(lines.size()) + " lines of " + std::to_string(perLine) +
                      " characters; from y " + std::to_string(bottom) + " down only " +
                      std::to_string(linesBelow + 1) + " fit" +
                      (options.force ? ": the other " + std::to_string(lines.size() - linesBelow - 1) + " lines (" +
                                           std::to_string(leftOut) + " characters) are left out"
                                     : std::string()),
                  options, out);
        lines.resize(linesBelow + 1);
    }

    std::size_t beyondTheEdge = 0;
    for (std::size_t row = 0; row < lines.size(); ++row) {
        const std::uint32_t lineY = bottom - static_cast<std::uint32_t>(row * kFontHeight);
        // A line longer than one message (only with force): pieces along it, while on screen.
        std::string_view rest = lines[row];
        std::uint32_t pieceX = left;
        // The body runs at least once, so an empty text still sends one Print with an empty
        // message. A full 30-character piece is 240 pixels wide, so after it pieceX is past 127
        // and the remainder is counted in beyondTheEdge.
        do {
            const std::string piece(rest.substr(0, kMaxMessage));
            rest.remove_prefix(piece.size());
            const auto length = static_cast<std::uint32_t>(piece.size());
            // The last argument counts the terminating NUL, as predict does; without the + 1 the
            // comparison in add would fail.
            add(out, "Print(" + std::to_string(pieceX) + "," + std::to_string(lineY) + "," + piece + ")",
                {{device::Service::DrawText, {pieceX, lineY, 0, length + 1}, piece}}, options);
            pieceX += length * kFontWidth;
        } while (!rest.empty() && pieceX < kScreen);
        beyondTheEdge += rest.size();
    }
    // Never cut silently: what would only start beyond the right edge is not sent.
    if (beyondTheEdge > 0)
        out.warnings.push_back(std::to_string(beyondTheEdge) + " of the text's " + std::to_string(message.size()) +
                               " characters would start beyond the right edge and are left out");
    return out;
}

Composed composePoints(Colour colour, std::span<const Point> points, const ComposeOptions& options) {
    Composed out;
    const std::uint32_t wire = wireColour(colour);
    const std::string head = "Pixel" + std::string(colourKeyword(colour)) + "(";
    std::string list;
    std::vector<HostCall> intent;
    auto flush = [&] {
        if (intent.empty()) return;
        // The second field and the list's leading element are left empty: ",," after the count.
        add(out, head + std::to_string(intent.size()) + ",," + list + ")", intent, options);
        list.clear();
        intent.clear();
    };
    for (const Point& point : points) {
        const std::uint32_t x = coordinate(point.x, "x", options, out);
        const std::uint32_t y = coordinate(point.y, "y", options, out);
        const std::string pair = "," + std::to_string(x) + "," + std::to_string(y);
        // The pair is measured before it is added, so a list stays within the 30 characters
        // predict keeps and a pair is never split over two commands. Pairs like ',127,127' take 8,
        // so three go into a command; pairs like ',1,2' take 4, so seven do.
        if (list.size() + pair.size() > kMaxMessage) flush();
        list += pair;
        intent.push_back({device::Service::PlotPoint, {x, y, wire}, {}});
    }
    flush();
    return out;
}

Composed composeLine(Colour colour, Point from, Point to, const ComposeOptions& options) {
    Composed out;
    const std::uint32_t x1 = coordinate(from.x, "x1", options, out);
    const std::uint32_t y1 = coordinate(from.y, "y1", options, out);
    const std::uint32_t x2 = coordinate(to.x, "x2", options, out);
    const std::uint32_t y2 = coordinate(to.y, "y2", options, out);
    std::string endX = std::to_string(x2);
    // x2 is at most 127 and has one to three digits, so the number of zeros cannot go below 0; 5
    // becomes '005'.
    endX.insert(0, 3 - endX.size(), '0');  // read by position: always three digits
    add(out,
        "Line" + std::string(colourKeyword(colour)) + "(" + std::to_string(x1) + "," + std::to_string(y1) + "," +
            endX + "," + std::to_string(y2) + ")",
        {{device::Service::DrawSegment, {x1, y1, x2, y2, wireColour(colour)}, {}}}, options);
    return out;
}

}  // namespace beamdraw::command
