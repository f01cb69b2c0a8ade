// Bytes as a GDB client might send them, through the stub's decoder and dispatcher on a
// target in plain memory: nothing throws or crashes, memory stays bounded by the packet
// limit, and every reply survives its own encoding (run-length and escapes) unchanged; a file
// served through vFile is among what it reaches.
#include "gdb/packet_codec.h"
#include "gdb/session.h"
#include "gdb/target_description.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace beamdraw::gdb;

class PlainTarget : public Target {
public:
    std::uint32_t readRegister(unsigned n) override { return n < kRegisterCount ? registers_[n] : (std::abort(), 0); }
    void writeRegister(unsigned n, std::uint32_t v) override {
        if (n >= kRegisterCount) std::abort();  // the dispatcher checks the number first
        registers_[n] = v;
    }
    std::vector<std::uint8_t> readMemory(std::uint32_t address, std::size_t length) override {
        if (address < kBase || address - kBase >= ram_.size()) return {};
        const std::size_t from = address - kBase;
        return {ram_.begin() + from, ram_.begin() + from + std::min(length, ram_.size() - from)};
    }
    bool writeMemory(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        if (address < kBase || address - kBase + bytes.size() > ram_.size()) return false;
        std::copy(bytes.begin(), bytes.end(), ram_.begin() + (address - kBase));
        return true;
    }
    bool insertStopPoint(StopPointKind, std::uint32_t, std::uint32_t length) override { return length <= 4; }
    bool removeStopPoint(StopPointKind, std::uint32_t, std::uint32_t) override { return true; }
    MonitorResult monitor(std::string_view command) override { return {std::string(command) + "\n", command == "run on"}; }

private:
    static constexpr std::uint32_t kBase = 0x20000000;
    std::array<std::uint32_t, kRegisterCount> registers_{};
    std::array<std::uint8_t, 256> ram_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PlainTarget target;
    Session session(target, cortexM3TargetXml(), "<memory-map/>", 0x200);
    session.serveFile({"/fuzz/file.elf", 0x08000400, std::string(300, '*') + "#$}"});
    PacketDecoder decoder(session.packetSize());
    std::vector<PacketEvent> events;
    decoder.feed(std::string_view(reinterpret_cast<const char*>(data), size), events);
    for (const PacketEvent& event : events) {
        if (event.kind != PacketEvent::Kind::Packet) continue;
        if (event.payload.size() > session.packetSize()) std::abort();  // the limit holds
        const Outcome outcome = session.handle(event.payload);
        if (!outcome.reply) continue;
        // What goes out comes back as it was meant (a client expands the run-length encoding).
        const std::string framed = framePacket(runLengthEncode(*outcome.reply));
        PacketDecoder reader(1 << 20);
        std::vector<PacketEvent> back;
        reader.feed(framed, back);
        if (back.size() != 1 || back[0].kind != PacketEvent::Kind::Packet ||
            runLengthDecode(back[0].payload) != *outcome.reply)
            std::abort();
    }
    const auto escaped = escapeBinary(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto unescaped = unescapeBinary(escaped);
    if (!unescaped || !std::equal(unescaped->begin(), unescaped->end(), data, data + size)) std::abort();
    return 0;
}
