// What the device does with one command: a model of Beamdraw's reception and interpreter,
// byte for byte, giving the host calls it makes (service, arguments, text) and the traps
// the command falls into.
//
// The model follows the image exactly, also where the command is malformed:
// - a command of more than 1099 bytes keeps its first 1099;
// - the first numeric field is read behind the first "(", the second behind the first
//   comma of the whole command, the message is the text behind the next comma (at most
//   31 characters kept) less its last character;
// - a missing "(" or comma leaves its field 0 and the message empty;
// - each point of a Pixel step drops the text up to a comma before reading: a list that
//   runs out of commas stops, and the Line step starts at the x read last;
// - the Line step reads end x from message characters 0..2 and end y from 4..6 of the
//   32-byte message buffer, including what a Pixel step left behind the terminator.
//
// The differential test holds this model against the real image under emulation.
#pragma once

#include "device/services.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::command {

inline constexpr std::size_t kMaxCommandText = 1099;  // text bytes the device keeps before the NUL
inline constexpr std::size_t kMaxMessage = 30;        // characters a message can hold

// Colour values as the firmware passes them (RGB 5-6-5 with its two bytes swapped).
inline constexpr std::uint32_t kWireRed = 0x00F8, kWireGreen = 0xE007, kWireBlue = 0x1F00, kWireBlack = 0,
                               kWireWhite = 0xFFFF;

struct HostCall {
    device::Service service = device::Service::FillArea;
    std::vector<std::uint32_t> args;  // as many as the service takes; a text's address is 0
    std::string text;                 // Host_DrawText: the text the device draws

    unsigned slot() const { return device::serviceInfo(service).slot; }
    bool operator==(const HostCall&) const = default;
};

// A trap: something in the command that makes the device do other than a reader may think.
enum class Trap {
    NoActionKeyword,        // nothing is drawn
    SeveralActions,         // more than one action keyword: several steps
    KeywordInMessage,       // an action keyword inside the message triggers a step
    NoParenthesis,          // the first field reads 0
    NoComma,                // the second field reads 0, the message is empty
    NoSecondComma,          // the message is empty
    CommaBeforeParenthesis, // the second field is read from the first comma, before "("
    FieldWraps,             // a number outside 0..127, a sign, or more than three characters
    FieldNotANumber,        // a field without digits reads 0
    MessageCut,             // more than 31 characters behind the second comma: 30 kept
    EndsAtSecondComma,      // no last character to drop
    PixelCountZero,         // a point count of 0 sets no point
    PointListShort,         // fewer pairs than the count: the complete pairs are set
    PointListLong,          // more pairs than the count: the rest are not set
    LineEndXNotThreeChars,  // end x is read from exactly three characters
    LineEndYMissing,        // the message is too short: end y reads what position 4 holds
    PixelThenLine,          // the line starts at the last point and reads its end from the list
    SeveralColours,         // RED before GREEN before BLUE
    ColourInOtherCase,      // red, Green, ...: no colour keyword, the drawing is black
    CommandTooLong,         // more than 1099 bytes: the rest is dropped
    NulInText,              // a NUL ends the command: what follows is a further command
};

struct TrapNote {
    Trap trap;
    std::string detail;  // what the device does, in words
};

struct Prediction {
    std::vector<HostCall> calls;  // the drawing calls in order (the button read is left out)
    std::vector<TrapNote> traps;

    bool has(Trap trap) const;
};

// The command's text without its NUL; a NUL inside ends it (noted as NulInText).
Prediction predict(std::string_view command);

// "Host_DrawSegment(10, 20, 100, 50, 0x00F8 red)".
std::string describe(const HostCall& call);
// "red", "green", "blue", "black", "white", or the value in hex.
std::string colourName(std::uint32_t wireColour);
std::string_view trapName(Trap trap);

}  // namespace beamdraw::command
