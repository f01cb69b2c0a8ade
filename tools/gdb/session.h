// The command dispatcher of the GDB stub: one client packet in, the reply and what the
// target is to do next out. It knows nothing of sockets or of how the target runs.
//
// Error replies: E01 a malformed packet, E02 an address outside memory (or not writable; for
// the flash packets, outside the flash, not whole erase blocks or not erased), E03 no such
// register, E04 no such stop point or none possible there, E05 a packet longer than
// PacketSize. An empty reply means "not supported", as the protocol has it.
//
// A file to serve (file_service.h) is listed as a library and read through vFile.
#pragma once

#include "file_service.h"
#include "target.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace beamdraw::gdb {

struct Outcome {
    enum class Action { Stay, Continue, Step, Detach, Kill };
    Action action = Action::Stay;
    std::optional<std::string> reply;  // the payload, not yet framed; none for c, s and k
    bool startNoAck = false;           // stop acknowledging once this reply has gone out
    bool runOn = false;                // a monitor command moved the target: it runs on to its next halt
};

class Session {
public:
    static constexpr std::size_t kDefaultPacketSize = 0x4000;

    Session(Target& target, std::string targetXml, std::string memoryMapXml,
            std::size_t packetSize = kDefaultPacketSize);

    // The file the client may read (its symbols for the target's own code); none by default.
    void serveFile(ServedFile file) { files_ = FileService(std::move(file), packetSize_); }
    // A new client: nothing of the last one's state is kept.
    void newClient() { files_.reset(); }

    std::size_t packetSize() const { return packetSize_; }
    void setMemoryMap(std::string xml) { memoryMapXml_ = std::move(xml); }
    // The halt the client is told of now and when it asks (?).
    void stopped(const StopReason& reason) { stop_ = reason; }
    std::string stopReply();
    static std::string exitReply(const RunEnd& end);

    Outcome handle(std::string_view packet);

private:
    Outcome query(std::string_view packet);
    Outcome resume(char command, std::string_view arguments);
    Outcome vCont(std::string_view actions);
    Outcome readMemory(std::string_view arguments);
    Outcome writeMemory(std::string_view arguments, bool binary);
    Outcome stopPoint(std::string_view arguments, bool insert);
    Outcome flash(std::string_view packet);
    Outcome transfer(std::string_view document, std::string_view range);
    std::string registers();
    Outcome writeRegisters(std::string_view hex);

    Target& target_;
    std::string targetXml_;
    std::string memoryMapXml_;
    std::size_t packetSize_;
    StopReason stop_;
    FileService files_{std::nullopt, packetSize_};
};

}  // namespace beamdraw::gdb
