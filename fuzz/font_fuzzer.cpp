// The console font reader on any bytes: a font whose every glyph can be drawn, or a
// FontError.
#include "device/font.h"

#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using beamdraw::device::Font;
    try {
        const Font font = Font::parse(std::span<const std::uint8_t>(data, size), "fuzz.psf");
        for (char32_t c : {U'A', U'\0', U'\xff', U'\xfffd', U'\x10ffff'}) {
            const auto glyph = font.glyph(c);
            for (unsigned row = 0; row <= glyph.height(); ++row)
                for (unsigned column = 0; column <= glyph.width(); ++column) (void)glyph.ink(column, row);
        }
    } catch (const beamdraw::device::FontError&) {
    }
    return 0;
}
