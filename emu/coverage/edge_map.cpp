#include "emu/coverage/edge_map.h"

#include <algorithm>

namespace beamdraw::coverage {

std::size_t EdgeMap::cell(std::uint32_t from, std::uint32_t to) {
    const std::uint32_t previous = from == 0 ? 0 : spread(from) >> 1;
    return (spread(to) ^ previous) & (kCells - 1);
}

void EdgeMap::onBlock(std::uint32_t address, std::uint32_t, std::uint64_t times) {
    const std::uint32_t here = spread(address);
    std::uint8_t& counter = map_[(here ^ previous_) & (kCells - 1)];
    previous_ = here >> 1;
    if (counter == 0 && firstPass_) firstPass_(firstPassContext_, static_cast<std::size_t>(&counter - map_));
    counter = static_cast<std::uint8_t>(std::min<std::uint64_t>(std::uint64_t{counter} + times, 255));
}

}  // namespace beamdraw::coverage
