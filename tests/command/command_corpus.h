// Seeded command texts for the tests that hold the command model against the real image:
// random byte soup, commands of the right shape with wrong fields, and the lengths round
// the device's 1099-byte limit. No NUL inside: each text is one command.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace beamdraw::command::test {

class CommandCorpus {
public:
    explicit CommandCorpus(std::uint64_t seed) : random_(seed) {}

    std::string next();

private:
    std::string soup();
    std::string shaped();
    std::string field();
    std::string pointList();
    std::string longCommand();
    std::string nearMisses();
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    bool chance(unsigned percent) { return below(100) < percent; }

    std::mt19937_64 random_;
};

}  // namespace beamdraw::command::test
