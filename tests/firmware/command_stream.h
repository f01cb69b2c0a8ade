// A seeded stream of commands for the soak: random bytes and keywords, well-formed
// commands mutated byte by byte, and adversarial ones aimed at the interpreter's edges
// (overlong commands, fields of 128 and more or of many digits, several colours and
// steps, keywords in the message, commas without end).
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace beamdraw::test {

class CommandStream {
public:
    enum class Kind { Random, Mutated, Adversarial };

    explicit CommandStream(std::uint64_t seed) : rng_(seed) {}

    // The next command's text (without its NUL) and what kind it is.
    std::string next(Kind& kind);
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    std::string number();
    std::string wellFormed();
    std::string random();
    std::string mutated();
    std::string adversarial();

    std::mt19937_64 rng_;
};

}  // namespace beamdraw::test
