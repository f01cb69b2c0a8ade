// The GDB remote protocol's framing: "$payload#cs" packets with a two-digit checksum, the
// client's acknowledgements ('+' good, '-' send again), the interrupt byte 0x03, binary
// escapes ('}' then the byte XOR 0x20) and run-length encoding ("x*" and a count).
//
// Run-length encoding goes one way only: the stub's replies use it, a client's packets are
// taken as sent. GDB never encodes what it sends, and a '*' in a client's packet is data.
//
// PacketDecoder takes the bytes a client sends in any pieces and gives back whole events.
// A packet longer than the decoder's limit is not kept: its bytes are counted through to
// its checksum and it is reported as Overlong, so memory stays bounded on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace beamdraw::gdb {

inline constexpr char kInterrupt = 0x03;

struct PacketEvent {
    enum class Kind {
        Packet,       // a whole packet with a good checksum; its payload as sent
        BadChecksum,  // a whole packet whose checksum does not match: answer with a NAK
        Overlong,     // a packet longer than the limit, checksum good: answer with an error
        Ack,
        Nak,
        Interrupt,
    };
    Kind kind;
    std::string payload;  // Packet only
};

class PacketDecoder {
public:
    explicit PacketDecoder(std::size_t maxPayload) : maxPayload_(maxPayload) {}

    // Appends the events the bytes complete; bytes of an unfinished packet wait for more.
    void feed(std::string_view bytes, std::vector<PacketEvent>& events);

private:
    enum class State { Idle, Payload, Checksum1, Checksum2 };
    void finish(std::vector<PacketEvent>& events);

    std::size_t maxPayload_;
    State state_ = State::Idle;
    std::string payload_;
    std::size_t length_ = 0;
    std::uint8_t sum_ = 0;
    int received_ = 0;  // the checksum's value as sent, -1 if its digits are not hex
};

// The modulo-256 sum of the payload's bytes as sent.
std::uint8_t checksum(std::string_view payload);
// "$payload#cs" for a payload already escaped or encoded as the packet needs.
std::string framePacket(std::string_view payload);

// Run-length encoding of a reply: a run of four or more equal characters becomes the
// character, '*' and a count character; counts that would give '#' or '$' are avoided.
// Runs of the protocol's own characters ($ # } *) are left as they are.
std::string runLengthEncode(std::string_view text);
// Expands "x*n" sequences (a reply as a client reads it); nullopt for a '*' with nothing
// before it or no count after it.
std::optional<std::string> runLengthDecode(std::string_view text);

// Binary data as the X packet and qXfer replies carry it.
std::string escapeBinary(std::span<const std::uint8_t> bytes);
std::string escapeBinary(std::string_view bytes);
// nullopt for a '}' at the very end.
std::optional<std::vector<std::uint8_t>> unescapeBinary(std::string_view text);

// Hex as the protocol writes it: two lower-case digits a byte.
std::string toHex(std::span<const std::uint8_t> bytes);
std::string toHex(std::string_view text);
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view hex);
// A hex number of at most 16 digits, nothing else; nullopt otherwise.
std::optional<std::uint64_t> parseHexNumber(std::string_view text);
// A 32-bit word as the target holds it in memory: little-endian, 8 hex digits.
std::string wordToHex(std::uint32_t value);
std::optional<std::uint32_t> wordFromHex(std::string_view hex);

}  // namespace beamdraw::gdb
