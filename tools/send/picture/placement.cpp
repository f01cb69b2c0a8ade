/*
 * Reads sizes and positions from text and works out where a picture lands on the screen. place
 * settles and checks the box first, then derives from one scale factor the screen rectangle for
 * the content and the part of the picture shown there. Input that cannot be used ends in
 * std::invalid_argument with a message that quotes it.
 */
#include "placement.h"

#include "picture.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace beamdraw::send {
namespace {

constexpr int kScreen = InkScreen::kSize;

std::pair<int, int> twoNumbers(const std::string& text, std::string_view separator, const char* example) {
    const std::size_t at = text.find(separator);
    auto number = [&](std::string_view part) {
        int value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The whole part must be a number: "64x48x2" fails because "48x2" is not used up, and "10,
        // 20" because from_chars skips no spaces. A minus sign passes here and is left to place().
        if (part.empty() || error != std::errc{} || end != part.data() + part.size())
            throw std::invalid_argument("'" + text + "' is not two whole numbers such as " + example);
        return value;
    };
    if (at == std::string::npos) throw std::invalid_argument("'" + text + "' is not two whole numbers such as " + example);
    const std::string_view all = text;
    return {number(all.substr(0, at)), number(all.substr(at + separator.size()))};
}

}  // namespace

std::pair<int, int> parseSize(const std::string& text) {
    // The last separator is the multiplication sign, two bytes in UTF-8, which is why twoNumbers
    // skips by the separator's size.
    for (const char* separator : {"x", "X", "\xC3\x97"})
        if (text.find(separator) != std::string::npos) return twoNumbers(text, separator, "64x48");
    throw std::invalid_argument("'" + text + "' is not a size such as 64x48");
}

std::pair<int, int> parsePoint(const std::string& text) { return twoNumbers(text, ",", "10,20"); }

Placement place(unsigned pictureWidth, unsigned pictureHeight, const PlacementRequest& request) {
    Placement p;
    const auto [width, height] = request.size.value_or(std::pair{kScreen, kScreen});
    if (width < 1 || height < 1 || width > kScreen || height > kScreen)
        throw std::invalid_argument("a size of " + std::to_string(width) + "x" + std::to_string(height) +
                                    " does not fit the screen: give 1 to 128 for each");
    // An odd remainder goes to the right and top: a width of 65 gives x = 63 / 2 = 31 and leaves
    // 32 pixels on the right.
    const auto [x, y] = request.at.value_or(std::pair{(kScreen - width) / 2, (kScreen - height) / 2});
    if (x < 0 || y < 0 || x + width > kScreen || y + height > kScreen)
        throw std::invalid_argument("a picture of " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                                    std::to_string(x) + "," + std::to_string(y) +
                                    " leaves the screen: X + width and Y + height can be at most 128");
    p.box = {x, y, width, height};
    const double pw = pictureWidth, ph = pictureHeight;
    // For a 400 x 200 picture in a 100 x 100 box, fit is 0.25 and cover 0.5. Both picture sides
    // must be above zero, as they are divisors.
    const double fit = std::min(width / pw, height / ph), cover = std::max(width / pw, height / ph);
    if (request.fitting == Fitting::Fit) {
        // The lower clamp keeps a very thin picture visible: 1000 x 2 in that box would round to a
        // height of 0 and gets 1.
        const int w = std::clamp<int>(static_cast<int>(std::lround(pw * fit)), 1, width);
        const int h = std::clamp<int>(static_cast<int>(std::lround(ph * fit)), 1, height);
        const int left = (width - w) / 2, top = (height - h) / 2;
        p.content = {x + left, y + height - top - h, w, h};
        p.source = {0, 0, pw, ph};
    } else {
        p.content = p.box;
        // With the cover of 0.5 above, 200 x 200 picture pixels are shown, from x 100 to 300.
        const double sw = width / cover, sh = height / cover;  // the part shown, in picture pixels
        p.source = {(pw - sw) / 2, (ph - sh) / 2, (pw + sw) / 2, (ph + sh) / 2};
    }
    return p;
}

}  // namespace beamdraw::send
