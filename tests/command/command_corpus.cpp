#include "command_corpus.h"

#include <array>
#include <string_view>

namespace beamdraw::command::test {
namespace {

constexpr std::array<std::string_view, 24> kTokens{
    "ClearLCD", "Print", "Pixel", "Line", "RED", "GREEN", "BLUE", "red", "Green", "Lin", "Pixe", "ClearLC",
    "(", "(", ",", ",", ",", ")", "-", "+", " ", "\t", "0", "00"};
constexpr std::array<std::string_view, 7> kActions{"ClearLCD", "Print", "Pixel", "Line", "PixelLine", "PrintLine", ""};
constexpr std::array<std::string_view, 8> kColours{"", "", "RED", "GREEN", "BLUE", "REDBLUE", "GREENBLUE", "blue"};

}  // namespace

std::string CommandCorpus::next() {
    const std::size_t kind = below(1000);
    if (kind < 5) return longCommand();
    if (kind < 15) return nearMisses();
    if (kind < 350) return soup();
    return shaped();
}

// Tokens, digits and any byte but NUL, in any order.
std::string CommandCorpus::soup() {
    std::string text;
    const std::size_t pieces = below(40);
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t what = below(10);
        if (what < 4) text += kTokens[below(kTokens.size())];
        else if (what < 7) text += static_cast<char>('0' + below(10));
        else if (what < 9) text += static_cast<char>(0x20 + below(0x5F));
        else text += static_cast<char>(1 + below(255));
    }
    return text;
}

// A number as a person might mistype it: one to four characters, a sign or a blank first.
std::string CommandCorpus::field() {
    std::string text;
    if (chance(10)) text += " -+\t"[below(4)];
    const std::size_t digits = below(100) < 85 ? 1 + below(3) : below(5);
    for (std::size_t i = 0; i < digits; ++i) text += static_cast<char>('0' + below(10));
    if (chance(5)) text += "x "[below(2)];
    return text;
}

std::string CommandCorpus::pointList() {
    std::string text = chance(80) ? field() : "";
    const std::size_t pairs = below(10);
    for (std::size_t i = 0; i < pairs; ++i) text += "," + field() + "," + field();
    if (chance(15)) text += "," + field();  // half a pair
    return text;
}

// Action, colour, "(", fields and a message, with now and then a separator missing, moved
// or doubled, a keyword in the message, or a message that runs past 31 characters.
std::string CommandCorpus::shaped() {
    std::string text(kActions[below(kActions.size())]);
    if (chance(60)) text += kColours[below(kColours.size())];
    if (!chance(5)) text += "(";
    text += field();
    if (chance(3)) text = "," + text;
    if (!chance(5)) text += ",";
    text += field();
    if (!chance(5)) text += ",";
    std::string message;
    switch (below(5)) {
    case 0: message = pointList(); break;
    case 1: message = field() + "," + field(); break;
    case 2: message = soup(); break;
    case 3: for (std::size_t n = below(45); n > 0; --n) message += static_cast<char>(0x21 + below(0x5E)); break;
    default: message = field() + "," + field() + "," + field(); break;
    }
    if (chance(5)) message.insert(below(message.size() + 1), kActions[below(4)]);
    text += message;
    if (!chance(10)) text += ")";
    return text;
}

// Keywords cut short, again and again: the searches' slowest case.
std::string CommandCorpus::nearMisses() {
    static constexpr std::array<std::string_view, 6> kPartial{"ClearLC", "Prin", "Pixe", "Lin", "GREE", "BLU"};
    std::string text;
    const std::string_view piece = kPartial[below(kPartial.size())];
    for (std::size_t n = 1 + below(150); n > 0; --n) text += piece;
    return chance(50) ? text : std::string(kActions[below(4)]) + "(1,2," + text + ")";
}

// Near and beyond the 1099 bytes the device keeps.
std::string CommandCorpus::longCommand() {
    const std::size_t length = below(2) ? 1090 + below(20) : 1100 + below(1000);
    std::string text = shaped();
    while (text.size() < length) text += static_cast<char>(0x20 + below(0x5F));
    text.resize(length);
    return text;
}

}  // namespace beamdraw::command::test
