/*
 * Turns client bytes into packet events and builds the text of replies. PacketDecoder runs a
 * four-state machine one byte at a time, keeping state_, payload_, length_ and sum_ between feed
 * calls, so a packet may arrive split anywhere; finish then judges it after the second checksum
 * digit. The free functions hold no state: they frame, run-length encode, escape and convert hex.
 * Escaping or encoding has to come before framePacket, because the checksum covers the bytes as
 * sent.
 */
#include "packet_codec.h"

#include <array>

namespace beamdraw::gdb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
// A count character is the run's repeats beyond the first plus 29, printable, never # or $.
constexpr std::size_t kCountBias = 29;
// 126 is '~', the last printable ASCII character, so one count stands for at most 126 - 29 = 97
// repeats, which makes a group of 98 characters with the one written out.
constexpr std::size_t kMaxRepeats = 126 - kCountBias;

// Gives 0 to 15, or -1 for anything that is not a hex digit; callers test the sign before they
// combine digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shared by the encoder, which copies runs of these characters unchanged, and by the binary
// escapes, which put '}' before them.
bool isProtocolCharacter(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }
bool needsEscape(char c) { return isProtocolCharacter(c); }

}  // namespace

void PacketDecoder::feed(std::string_view bytes, std::vector<PacketEvent>& events) {
    for (const char c : bytes) {
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Payload;
                payload_.clear();
                // length_ and sum_ restart together with payload_; a leftover from the previous
                // packet would spoil the checksum or the limit test.
                length_ = 0;
                sum_ = 0;
            } else if (c == '+') {
                events.push_back({PacketEvent::Kind::Ack, {}});
            } else if (c == '-') {
                events.push_back({PacketEvent::Kind::Nak, {}});
            } else if (c == kInterrupt) {
                events.push_back({PacketEvent::Kind::Interrupt, {}});
            }
            // Anything else between packets is line noise: dropped.
            break;
        case State::Payload:
            if (c == '#') {
                state_ = State::Checksum1;
            } else if (c == '$') {
                // A new start inside a packet: the client gave up on the old one.
                payload_.clear();
                length_ = 0;
                sum_ = 0;
            } else {
                // The sum takes in bytes beyond the limit too, since the client's checksum covers
                // them. With a limit of 4, a 6-byte payload leaves 4 bytes in payload_ and 6 in
                // length_, and that difference is how finish recognises it. An interrupt byte here
                // is payload, not an event.
                sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                if (++length_ <= maxPayload_) payload_ += c;
            }
            break;
        case State::Checksum1: {
            const int v = hexValue(c);
            // A bad first digit sets -1, which the second digit cannot repair. The state still
            // moves on, so two characters are consumed after '#' whatever they are.
            received_ = v < 0 ? -1 : v << 4;
            state_ = State::Checksum2;
            break;
        }
        case State::Checksum2: {
            const int v = hexValue(c);
            if (v < 0) received_ = -1;
            else if (received_ >= 0) received_ |= v;
            finish(events);
            state_ = State::Idle;
            break;
        }
        }
    }
}

// Pushes exactly one event for a packet whose two checksum characters have arrived.
void PacketDecoder::finish(std::vector<PacketEvent>& events) {
    // sum_ is 0 to 255, so a received_ of -1 can't match it. This test precedes the length test: a
    // damaged overlong packet is reported as BadChecksum.
    if (received_ != sum_) {
        events.push_back({PacketEvent::Kind::BadChecksum, {}});
        return;
    }
    if (length_ > maxPayload_) {
        events.push_back({PacketEvent::Kind::Overlong, {}});
        return;
    }
    // As sent: a client's packets are never run-length encoded, and a '*' in them is data
    // (GDB escapes it in binary data, but a byte taken as a count would corrupt a write).
    events.push_back({PacketEvent::Kind::Packet, payload_});
}

std::uint8_t checksum(std::string_view payload) {
    std::uint8_t sum = 0;
    for (const char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return sum;
}

// "OK" sums to 0x4f + 0x4b = 0x9a and becomes "$OK#9a". The payload is not inspected, so a raw '#'
// in it would end the packet early for the reader.
std::string framePacket(std::string_view payload) {
    const std::uint8_t sum = checksum(payload);
    std::string packet;
    packet.reserve(payload.size() + 4);
    packet += '$';
    packet += payload;
    packet += '#';
    packet += kDigits[sum >> 4];
    packet += kDigits[sum & 0xF];
    return packet;
}

// Takes one maximal run at a time and splits it into groups of a character, '*' and a count, with
// short remainders written out plainly. Eight 'a's have 7 repeats, cut to 5: the output is a, *,
// the character 34 (5 + 29), and then the two 'a's left over.
std::string runLengthEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        std::size_t run = 1;
        while (i + run < text.size() && text[i + run] == c) ++run;
        if (isProtocolCharacter(c)) {
            out.append(run, c);
            i += run;
            continue;
        }
        std::size_t left = run;
        while (left > 0) {
            // left is at least 1 here, so left - 1 cannot wrap.
            std::size_t repeats = std::min(left - 1, kMaxRepeats);
            // 6 and 7 would make the count '#' and '$'.
            if (repeats == 6 || repeats == 7) repeats = 5;
            // Fewer than 3 repeats would give a count below 32, which is not printable, and would
            // save nothing. At this point left is at most 3.
            if (repeats < 3) {
                out.append(left, c);
                break;
            }
            out += c;
            out += '*';
            out += static_cast<char>(repeats + kCountBias);
            left -= repeats + 1;
        }
        i += run;
    }
    return out;
}

std::optional<std::string> runLengthDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '*') {
            out += text[i];
            continue;
        }
        // The empty test also guards out.back() below.
        if (out.empty() || i + 1 >= text.size()) return std::nullopt;
        const auto count = static_cast<unsigned char>(text[++i]);
        // Accepts counts from 32 to 126, that is 3 to 97 repeats. A zero, '*' and a space decode
        // to "0000", since 32 - 29 = 3 more zeros follow the first.
        if (count < kCountBias + 3 || count > 126) return std::nullopt;
        out.append(count - kCountBias, out.back());
    }
    return out;
}

// '}' itself is 0x7d and goes out as "}]", 0x5d being 0x7d ^ 0x20. None of the four characters
// maps to another of them, so the result holds '}' only as an escape mark. It can be up to twice
// the input's size.
std::string escapeBinary(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const std::uint8_t b : bytes) {
        const char c = static_cast<char>(b);
        if (needsEscape(c)) {
            out += '}';
            out += static_cast<char>(b ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::string escapeBinary(std::string_view bytes) {
    return escapeBinary(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> unescapeBinary(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '}') {
            out.push_back(static_cast<std::uint8_t>(text[i]));
            continue;
        }
        if (i + 1 >= text.size()) return std::nullopt;
        // Whatever byte follows '}' is flipped, even one that needed no escape.
        out.push_back(static_cast<std::uint8_t>(text[++i]) ^ 0x20);
    }
    return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::string toHex(std::string_view text) {
    return toHex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Empty text is valid and gives an empty vector, not nullopt; an odd digit count or one bad digit
// rejects the whole text.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::uint64_t> parseHexNumber(std::string_view text) {
    // Sixteen digits fill 64 bits exactly, so the shifts below cannot push a digit out.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int v = hexValue(c);
        if (v < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(v);
    }
    return value;
}

// The lowest byte comes first: 0x08000101 becomes "01010008". parseHexNumber reads digits the
// other way round, so the two are not a pair.
std::string wordToHex(std::uint32_t value) {
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                            static_cast<std::uint8_t>(value >> 16),
                                            static_cast<std::uint8_t>(value >> 24)};
    return toHex(bytes);
}

std::optional<std::uint32_t> wordFromHex(std::string_view hex) {
    if (hex.size() != 8) return std::nullopt;
    const auto bytes = fromHex(hex);
    if (!bytes) return std::nullopt;
    return static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8 |
           static_cast<std::uint32_t>((*bytes)[2]) << 16 | static_cast<std::uint32_t>((*bytes)[3]) << 24;
}

}  // namespace beamdraw::gdb
