/*
 * Builds command text for the soak from one seeded random engine. next() rolls a kind and hands
 * over to random(), mutated() or adversarial(); mutated() starts from wellFormed(), and
 * adversarial() fills its fields from number(). Each choice draws from the same engine, so adding,
 * removing or moving a draw changes the text that follows for a given seed. The distribution's
 * algorithm and the order in which operands of + are evaluated are left to the implementation, so
 * another compiler or library may give other text for the same seed.
 */
#include "command_stream.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace beamdraw::test {
namespace {

constexpr std::array<std::string_view, 19> kWords{"ClearLCD", "Print", "Pixel", "Line", "RED", "GREEN", "BLUE", "(",
                                                  ",",        ")",     "-",     " ",    "1",   "42",    "127",  "128",
                                                  "200",      "999",   "_"};
// The empty entry gives a command without a colour, such as "Pixel(".
constexpr std::array<std::string_view, 4> kColours{"", "RED", "GREEN", "BLUE"};

}  // namespace

// Rolls 5 to 7 share the default, so three fields in eight are plain values from 0 to 127. The
// empty string leaves a field with nothing between its commas.
std::string CommandStream::number() {
    switch (pick(0, 7)) {
    case 0: return std::to_string(pick(128, 999));          // wraps modulo 128
    case 1: return std::to_string(pick(0, 9));
    // From ten nines on, the value no longer fits a 32-bit integer.
    case 2: return std::string(static_cast<std::size_t>(pick(4, 30)), '9');  // many digits
    case 3: return "-" + std::to_string(pick(0, 200));
    case 4: return "";
    default: return std::to_string(pick(0, 127));
    }
}

std::string CommandStream::wellFormed() {
    const std::string colour(kColours[static_cast<std::size_t>(pick(0, 3))]);
    switch (pick(0, 3)) {
    case 0: return "ClearLCD";
    case 1: {
        std::string text;
        // The printable range includes ',' and ')', so a message can contain the characters that
        // also delimit the command.
        for (int i = pick(0, 35); i > 0; --i) text += static_cast<char>(pick(0x20, 0x7e));
        return "Print(" + std::to_string(pick(0, 127)) + "," + std::to_string(pick(0, 127)) + "," + text + ")";
    }
    case 2: {
        // The announced count and the number of pairs are drawn separately, so a count of 8 may
        // come with two pairs, or a count of 0 with ten.
        const int count = pick(0, 8);
        std::string out = "Pixel" + colour + "(" + std::to_string(count) + ",_,_";
        for (int i = pick(0, 10); i > 0; --i) out += "," + std::to_string(pick(0, 127)) + "," + std::to_string(pick(0, 127));
        return out + ")";
    }
    default: {
        char end[16];
        // The end point is padded to three digits, so 7 becomes "007". At most this is "127,127",
        // eight bytes with its NUL.
        std::snprintf(end, sizeof end, "%03d,%03d", pick(0, 127), pick(0, 127));
        return "Line" + colour + "(" + std::to_string(pick(0, 127)) + "," + std::to_string(pick(0, 127)) + "," + end + ")";
    }
    }
}

std::string CommandStream::random() {
    std::string out;
    // One text in four may run to 400 pieces and the rest stop at 14. Zero pieces give an empty
    // command.
    const int pieces = pick(0, 3) == 0 ? pick(0, 400) : pick(0, 14);
    for (int i = 0; i < pieces; ++i) {
        if (pick(0, 3) == 0)
            out += static_cast<char>(pick(1, 255));  // any byte but NUL
        else
            out += kWords[static_cast<std::size_t>(pick(0, static_cast<int>(kWords.size()) - 1))];
    }
    return out;
}

std::string CommandStream::mutated() {
    std::string out = wellFormed();
    for (int m = pick(1, 4); m > 0; --m) {
        // The position stays below the size, so indexing, erase and substr are in range. Earlier
        // erasures can empty the text: "ClearLCD" is gone after losing 5 and then 3 characters.
        // Position 0 is then still valid for insert and substr, while overwriting and erasing are
        // skipped.
        const auto at = out.empty() ? 0 : static_cast<std::size_t>(pick(0, static_cast<int>(out.size()) - 1));
        switch (pick(0, 5)) {
        case 0: if (!out.empty()) out[at] = static_cast<char>(pick(1, 255)); break;
        case 1: out.insert(at, 1, static_cast<char>(pick(1, 255))); break;
        case 2: out.insert(at, kWords[static_cast<std::size_t>(pick(0, static_cast<int>(kWords.size()) - 1))]); break;
        case 3: if (!out.empty()) out.erase(at, static_cast<std::size_t>(pick(1, 5))); break;
        // Repeats a run of up to 12 characters in place: four characters at position 0 turn
        // "Line(" into "LineLine(".
        case 4: out.insert(at, out.substr(at, static_cast<std::size_t>(pick(1, 12)))); break;
        default: out += wellFormed(); break;  // two commands in one
        }
    }
    return out;
}

std::string CommandStream::adversarial() {
    const std::string colour(kColours[static_cast<std::size_t>(pick(0, 3))]);
    switch (pick(0, 9)) {
    case 0: return std::string(static_cast<std::size_t>(pick(1090, 1400)), ',');            // overlong commas
    case 1: return "Print(1,2," + std::string(static_cast<std::size_t>(pick(1000, 1300)), 'x') + ")";
    case 2: return "Line" + colour + "(" + number() + "," + number() + "," + number() + "," + number() + ")";
    case 3: {
        // The count field has no relation to the number of fields that follow, and the closing
        // parenthesis is left off.
        std::string out = "Pixel" + colour + "(" + number() + ",_,_";
        for (int i = pick(0, 200); i > 0; --i) out += "," + number();
        return out;
    }
    case 4: return "PixelREDGREENBLUE(2,_,_," + number() + "," + number() + "," + number() + "," + number() + ")";
    case 5: return "ClearLCDPrint(" + number() + "," + number() + ",LinePixel" + colour + ")";
    case 6: return "Line" + colour + "(" + number() + "," + number() + ",12";                // end y missing
    case 7: return "Print(" + number() + "," + number() + ",";                               // ends at the comma
    case 8: return std::string(static_cast<std::size_t>(pick(1, 50)), '(') + number();
    default: return "PixelBLUE(" + number() + ",_,_," + number() + "," + number() + ")LineRED(" + number() + "," +
                    number() + "," + number() + "," + number() + ")";
    }
}

std::string CommandStream::next(Kind& kind) {
    const int roll = pick(0, 9);
    // Rolls 0 to 3 give random text, 4 to 7 mutated and 8 or 9 adversarial: 40, 40 and 20 per
    // cent.
    kind = roll < 4 ? Kind::Random : roll < 8 ? Kind::Mutated : Kind::Adversarial;
    switch (kind) {
    case Kind::Random: return random();
    case Kind::Mutated: return mutated();
    default: return adversarial();
    }
}

}  // namespace beamdraw::test
