/*
 * Simulates how the device reads one command and returns the calls that result, with notes on what
 * may surprise the sender. predict works on a bounded, NUL-terminated copy: it looks for keywords
 * anywhere in the text, extracts two numeric fields and a message once, then runs the clear,
 * print, pixel and line steps in that order. The steps share x, y and message, and the pixel step
 * can change all three before the line step reads them. colourName, describe and trapName turn the
 * results into words.
 */
#include "interpreter_model.h"

#include "common/printable.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace beamdraw::command {
namespace {

// Listed in the order in which predict runs the steps, since the SeveralActions note is built by
// walking this array.
constexpr std::array<const char*, 4> kActions{"ClearLCD", "Print", "Pixel", "Line"};

bool contains(const char* text, const char* keyword) { return std::strstr(text, keyword) != nullptr; }

// The C library's atoi as the image has it: white space, an optional sign, decimal digits.
int decimal(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    // Callers pass at most three characters, so value stays at or below 999 and cannot overflow.
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
    return negative ? -value : value;
}

bool hasDigit(const char* field) {
    for (int i = 0; i < 3 && field[i] != '\0'; ++i)
        if (field[i] >= '0' && field[i] <= '9') return true;
    return false;
}

// A numeric field as the image reads it: three characters at most, masked to 0..127.
struct Field {
    char text[4] = {};
    std::uint32_t value = 0;
};

// The mask keeps the low seven bits, which is modulo 128 for negative numbers too once they are
// cast to unsigned: '200' gives 72 and '-3' gives 125, the same results as coordinate in
// compose.cpp. The fourth byte of text is never written, so it stays the terminator, and an empty
// field gives 0.
Field readField(const char* from) {
    Field field;  // as strncpy(text, from, 3): stops at a terminator, the rest stays zero
    for (int i = 0; i < 3 && from[i] != '\0'; ++i) field.text[i] = from[i];
    field.value = static_cast<std::uint32_t>(decimal(field.text)) & 0x7F;
    return field;
}

// Cuts message in place up to and including its first comma: ',10,20' becomes '10,20'. The ranges
// overlap, hence memmove, and the + 1 carries the NUL along. With no comma, message is left as it
// was.
bool dropThroughComma(char* message) {
    char* comma = std::strchr(message, ',');
    if (comma == nullptr) return false;
    std::memmove(message, comma + 1, std::strlen(comma + 1) + 1);
    return true;
}

// The field's text up to its NUL, as the kit prints any text (common/printable.h), for a
// trap's words and the calls shown.
std::string shown(const char* text, std::size_t length) {
    return printable(std::string_view(text, ::strnlen(text, length)));
}

// How a field's text reads; notes a wrap or a field without digits where the value is used.
void noteField(Prediction& p, const char* name, const char* from, const Field& field) {
    if (!hasDigit(field.text)) {
        p.traps.push_back({Trap::FieldNotANumber, std::string(name) + " '" + shown(from, 3) + "' holds no digits: it reads 0"});
        return;
    }
    // Read again without the mask, because field.value can no longer tell 200 from 72.
    const int written = decimal(field.text);
    // The number is cut only when its digits fill all three characters read and a fourth
    // digit follows: "1234" reads 123, but "40,6" reads 40 and is no cut.
    std::size_t numberEnd = 0;
    // strchr also finds the terminator of its search string, so without the second test a NUL in
    // the field would pass as white space.
    while (numberEnd < 3 && std::strchr(" \t\n\v\f\r", field.text[numberEnd]) && field.text[numberEnd] != '\0')
        ++numberEnd;
    if (numberEnd < 3 && (field.text[numberEnd] == '+' || field.text[numberEnd] == '-')) ++numberEnd;
    while (numberEnd < 3 && field.text[numberEnd] >= '0' && field.text[numberEnd] <= '9') ++numberEnd;
    // numberEnd is 3 only when all three characters were there, so from[3] is at worst the
    // terminator and may be read.
    const bool cut = numberEnd == 3 && from[3] >= '0' && from[3] <= '9';
    if (written < 0 || written > 127 || cut || field.text[0] == '+' || field.text[0] == '-')
        p.traps.push_back({Trap::FieldWraps, std::string(name) + " '" + shown(from, cut ? 4 : 3) + "' reads " +
                                                 std::to_string(field.value) +
                                                 " (three characters at most, taken modulo 128)"});
}

}  // namespace

bool Prediction::has(Trap trap) const {
    return std::any_of(traps.begin(), traps.end(), [trap](const TrapNote& note) { return note.trap == trap; });
}

// The text is first cut at a NUL and then to length, so that the later searches see only what the
// device would keep. A trap never stops the run: calls holds what would be drawn, traps the
// remarks on it, and either may be empty.
Prediction predict(std::string_view command) {
    Prediction p;
    if (const std::size_t nul = command.find('\0'); nul != std::string_view::npos) {
        p.traps.push_back({Trap::NulInText, "a NUL at byte " + std::to_string(nul) +
                                                " ends the command; what follows it is a further command"});
        command = command.substr(0, nul);
    }
    if (command.size() > kMaxCommandText) {
        p.traps.push_back({Trap::CommandTooLong, std::to_string(command.size()) +
                                                     " bytes: the device keeps the first 1099 and drops the rest"});
        command = command.substr(0, kMaxCommandText);
    }
    // Zero-filled and one byte longer than the longest command kept, so the C string functions
    // below find a terminator.
    std::array<char, kMaxCommandText + 1> buffer{};
    std::copy(command.begin(), command.end(), buffer.begin());
    const char* text = buffer.data();

    const bool clear = contains(text, "ClearLCD"), print = contains(text, "Print"), pixel = contains(text, "Pixel"),
               line = contains(text, "Line");
    const int actions = clear + print + pixel + line;
    if (actions == 0) p.traps.push_back({Trap::NoActionKeyword, "no ClearLCD, Print, Pixel or Line: nothing is drawn"});
    if (actions > 1) {
        std::string steps;
        for (const char* keyword : kActions)
            if (contains(text, keyword)) steps += (steps.empty() ? "" : ", ") + std::string(keyword);
        p.traps.push_back({Trap::SeveralActions, "several steps, in this order: " + steps});
    }

    if (clear) p.calls.push_back({device::Service::FillArea, {0, 0, 128, 128, kWireWhite}, {}});

    // Field extraction, as the image does it for every command.
    char message[32] = {};
    // The '(' and the first comma are each searched from the start of the text, so their order is
    // not assured; a missing one leaves its field at 0.
    const char* paren = std::strchr(text, '(');
    const char* comma = std::strchr(text, ',');
    const char* second = comma ? std::strchr(comma + 1, ',') : nullptr;
    Field xField = paren ? readField(paren + 1) : Field{};
    Field yField = comma ? readField(comma + 1) : Field{};
    std::size_t behind = 0;  // characters behind the second comma
    if (second) {
        behind = std::strlen(second + 1);
        // At most 31 characters are copied, and message[31] stays zero from the initialiser. The
        // last copied character is then dropped: 'Print(0,0,Hi)' has 'Hi)' behind its second comma
        // and keeps 'Hi'. A 30-character text plus ')' just fits; with more, the character dropped
        // is the 31st, whatever it is, not the closing one.
        std::strncpy(message, second + 1, 31);
        const std::size_t length = std::strlen(message);
        if (length != 0) message[length - 1] = '\0';
    }
    std::uint32_t x = xField.value, y = yField.value;

    const bool fieldsUsed = print || pixel || line;
    if (fieldsUsed) {
        if (!paren) p.traps.push_back({Trap::NoParenthesis, "no '(': the first field reads 0"});
        if (!comma) p.traps.push_back({Trap::NoComma, "no comma: the second field reads 0 and the message is empty"});
        else if (!second) p.traps.push_back({Trap::NoSecondComma, "no second comma: the message is empty"});
        if (paren && comma && comma < paren)
            p.traps.push_back({Trap::CommaBeforeParenthesis,
                               "the first comma stands before '(': the second field is read behind it"});
        if (paren) noteField(p, "the first field", paren + 1, xField);
        // Pixel takes no value from the second field, so the empty one that composePoints writes
        // is not noted.
        if (comma && (print || line)) noteField(p, "the second field", comma + 1, yField);
        if (second && behind > 31)
            p.traps.push_back({Trap::MessageCut, std::to_string(behind) +
                                                     " characters behind the second comma: the message keeps 30"});
        if (second && behind == 0)
            p.traps.push_back({Trap::EndsAtSecondComma, "the command ends at its second comma: the message is empty"});
        // An action keyword the message brings in (one the text in front of it lacks).
        if (second) {
            // front runs up to and including the second comma; a keyword already there triggers
            // its step with or without the message, so it is not blamed on the message.
            const std::string front(text, second + 1);
            for (const char* keyword : kActions)
                if (contains(message, keyword) && !contains(front.c_str(), keyword))
                    p.traps.push_back({Trap::KeywordInMessage, std::string("'") + keyword +
                                                                   "' inside the message triggers its step"});
        }
    }

    if (print) {
        const auto length = static_cast<std::uint32_t>(std::strlen(message));
        p.calls.push_back({device::Service::DrawText, {x, y, 0, length + 1}, std::string(message, length)});
    }

    std::uint32_t colour = kWireBlack;
    const bool red = contains(text, "RED"), green = contains(text, "GREEN"), blue = contains(text, "BLUE");
    if (red) colour = kWireRed;
    else if (green) colour = kWireGreen;
    else if (blue) colour = kWireBlue;
    if (red + green + blue > 1 && (pixel || line))
        p.traps.push_back({Trap::SeveralColours, "several colour keywords: " + colourName(colour) +
                                                     " wins (RED before GREEN before BLUE)"});
    if (red + green + blue == 0 && (pixel || line)) {
        std::string lower(text);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("red") != std::string::npos || lower.find("green") != std::string::npos ||
            lower.find("blue") != std::string::npos)
            p.traps.push_back({Trap::ColourInOtherCase, "colour keywords are upper case (RED GREEN BLUE): this draws black"});
    }

    if (pixel) {
        // x still holds the first field, which Pixel uses as its point count; the loop then reuses
        // x and y for each point.
        const std::uint32_t count = x;
        if (count == 0) p.traps.push_back({Trap::PixelCountZero, "a point count of 0 sets no point"});
        std::uint32_t set = 0;
        // With count 2 and ',10,20,30,40' the first round cuts to '10,20,30,40', reads 10, cuts to
        // '20,30,40' and reads 20. Each number needs a comma in front of it, hence the list's
        // empty leading element. When a comma is missing the loop ends, and a pair only half read
        // is not drawn.
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!dropThroughComma(message)) break;
            x = readField(message).value;
            if (!dropThroughComma(message)) break;
            y = readField(message).value;
            p.calls.push_back({device::Service::PlotPoint, {x, y, colour}, {}});
            ++set;
        }
        // After a full run message starts with the last y, so a further pair shows as two commas:
        // count 1 with ',10,20,30,40' leaves '20,30,40' and is reported as too long.
        if (set < count)
            p.traps.push_back({Trap::PointListShort, "the count asks for " + std::to_string(count) +
                                                         " points, the list holds " + std::to_string(set)});
        else if (count > 0 && std::count(message, message + std::strlen(message), ',') >= 2)
            p.traps.push_back({Trap::PointListLong, "the list holds more pairs than the count " +
                                                        std::to_string(count) + ": the rest are not set"});
    }

    if (line) {
        if (pixel)
            p.traps.push_back({Trap::PixelThenLine, "Pixel and Line in one command: the line starts at the last "
                                                    "point and reads its end from the rest of the list"});
        // The end is read by position, three characters for x and from index 4 for y: '005,40'
        // gives 5 and 40, but '5,40' gives 5 and 0, since its index 4 is the terminator.
        const Field endX = readField(message);
        const Field endY = readField(message + 4);
        const bool threeDigits = std::all_of(message, message + 3, [](char c) { return c >= '0' && c <= '9'; });
        if (!threeDigits || message[3] == '\0')
            p.traps.push_back({Trap::LineEndXNotThreeChars, "end x is read from exactly three characters ('" +
                                                                shown(message, 3) + "' reads " +
                                                                std::to_string(endX.value) +
                                                                "), write it with leading zeros"});
        // The note quotes the value actually read instead of assuming 0, because the pixel step's
        // memmove can leave old characters behind the terminator.
        if (std::strlen(message) <= 4)
            p.traps.push_back({Trap::LineEndYMissing, "the message '" + shown(message, 31) +
                                                          "' is too short for an end y: it reads " +
                                                          std::to_string(endY.value)});
        p.calls.push_back({device::Service::DrawSegment, {x, y, endX.value, endY.value, colour}, {}});
    }
    return p;
}

std::string colourName(std::uint32_t wireColour) {
    switch (wireColour) {
    case kWireRed: return "red";
    case kWireGreen: return "green";
    case kWireBlue: return "blue";
    case kWireBlack: return "black";
    case kWireWhite: return "white";
    default: {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04X", wireColour);
        return hex;
    }
    }
}

std::string describe(const HostCall& call) {
    const device::ServiceInfo& info = device::serviceInfo(call.service);
    std::string out = std::string(info.name) + "(";
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (i) out += ", ";
        // The colour's place follows the argument order predict uses: third for PlotPoint, fifth
        // for DrawSegment and FillArea. The third argument of DrawText is a bare 0 in the calls
        // predict builds, so the text is printed in its place.
        const bool colourArgument = (call.service == device::Service::PlotPoint && i == 2) ||
                                    ((call.service == device::Service::DrawSegment ||
                                      call.service == device::Service::FillArea) && i == 4);
        if (call.service == device::Service::DrawText && i == 2) {
            out += "\"" + shown(call.text.c_str(), call.text.size()) + "\"";
        } else if (colourArgument) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%04X", call.args[i]);
            out += std::string(hex) + " " + colourName(call.args[i]);
        } else {
            out += std::to_string(call.args[i]);
        }
    }
    return out + ")";
}

std::string_view trapName(Trap trap) {
    switch (trap) {
    case Trap::NoActionKeyword: return "no-action";
    case Trap::SeveralActions: return "several-actions";
    case Trap::KeywordInMessage: return "keyword-in-message";
    case Trap::NoParenthesis: return "no-parenthesis";
    case Trap::NoComma: return "no-comma";
    case Trap::NoSecondComma: return "no-second-comma";
    case Trap::CommaBeforeParenthesis: return "comma-before-parenthesis";
    case Trap::FieldWraps: return "field-wraps";
    case Trap::FieldNotANumber: return "field-not-a-number";
    case Trap::MessageCut: return "message-cut";
    case Trap::EndsAtSecondComma: return "ends-at-second-comma";
    case Trap::PixelCountZero: return "pixel-count-zero";
    case Trap::PointListShort: return "point-list-short";
    case Trap::PointListLong: return "point-list-long";
    case Trap::LineEndXNotThreeChars: return "line-end-x";
    case Trap::LineEndYMissing: return "line-end-y";
    case Trap::PixelThenLine: return "pixel-then-line";
    case Trap::SeveralColours: return "several-colours";
    case Trap::ColourInOtherCase: return "colour-case";
    case Trap::CommandTooLong: return "too-long";
    case Trap::NulInText: return "nul-in-text";
    }
    return "trap";
}

}  // namespace beamdraw::command
