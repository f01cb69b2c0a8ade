/*
 * Answers one unframed client packet at a time by parsing it, calling the Target and returning an
 * Outcome that tells the caller what to send and whether the target is to run. handle picks the
 * method by the first character and leaves q, Q and the longer v packets to helpers. Arguments are
 * checked before the target is touched, so a malformed packet changes nothing there. The halt
 * reason is kept from stopped() until the next one, so the caller has to record a halt before it
 * asks for stopReply.
 */
#include "session.h"

#include "packet_codec.h"

#include <algorithm>
#include <cstdio>

namespace beamdraw::gdb {
namespace {

using Action = Outcome::Action;

const std::string kMalformed = "E01";
const std::string kBadAddress = "E02";
const std::string kBadRegister = "E03";
const std::string kBadStopPoint = "E04";

Outcome reply(std::string text) { return {Action::Stay, std::move(text), false}; }
Outcome ok() { return reply("OK"); }

// Plain hex without prefix or leading zeros, highest digit first, as lengths and addresses are
// written; register values go through wordToHex instead.
std::string hexNumber(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "ADDR,LENGTH" as two hex numbers; the address must fit 32 bits.
std::optional<std::pair<std::uint32_t, std::uint64_t>> addressAndLength(std::string_view text) {
    // "20000000,40" gives address 0x20000000 and length 64. The length stays 64 bits wide, and
    // callers have to bound it before narrowing it.
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto address = parseHexNumber(text.substr(0, comma));
    const auto length = parseHexNumber(text.substr(comma + 1));
    if (!address || !length || *address > 0xFFFFFFFFu) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(*address), *length};
}

}  // namespace

// The target is held by reference and has to outlive the session. files_ is built from packetSize_
// by its default initialiser, which relies on packetSize_ being declared before it.
Session::Session(Target& target, std::string targetXml, std::string memoryMapXml, std::size_t packetSize)
    : target_(target),
      targetXml_(std::move(targetXml)),
      memoryMapXml_(std::move(memoryMapXml)),
      packetSize_(packetSize) {}

// A trap that is neither a breakpoint nor a watchpoint, with pc at 0x08000100, gives
// "T05f:00010008;": the signal, then register 15 in hex with its value in memory byte order. The
// pc is read from the target now, while the signal and cause come from the stored halt.
std::string Session::stopReply() {
    char head[8];
    std::snprintf(head, sizeof head, "T%02x", static_cast<unsigned>(stop_.signal));
    std::string text = head;
    text += hexNumber(kPcRegister) + ":" + wordToHex(target_.readRegister(kPcRegister)) + ";";
    if (stop_.cause == StopReason::Cause::Breakpoint)
        text += stop_.point == StopPointKind::Hardware ? "hwbreak:;" : "swbreak:;";
    // The data address is written as an ordinary number, unlike the pc above: a write at
    // 0x20000010 adds "watch:20000010;".
    if (stop_.cause == StopReason::Cause::Watchpoint) {
        const char* name = stop_.point == StopPointKind::Read ? "rwatch" : stop_.point == StopPointKind::Access ? "awatch" : "watch";
        text += std::string(name) + ":" + hexNumber(stop_.dataAddress) + ";";
    }
    return text;
}

// Only the low byte of the code fits the two digits: exit code 259 is reported as "W03", and
// signal 11 as "X0b".
std::string Session::exitReply(const RunEnd& end) {
    char text[8];
    std::snprintf(text, sizeof text, "%c%02x", end.bySignal ? 'X' : 'W', end.code & 0xFF);
    return text;
}

Outcome Session::handle(std::string_view packet) {
    // front() and substr(1) below need at least one character.
    if (packet.empty()) return reply("");
    const char command = packet.front();
    const std::string_view arguments = packet.substr(1);
    switch (command) {
    case '?': return reply(stopReply());
    case 'g': return reply(registers());
    case 'G': return writeRegisters(arguments);
    case 'p': {
        const auto number = parseHexNumber(arguments);
        if (!number) return reply(kMalformed);
        // Compared while still 64 bits wide; narrowed first, 0x100000000 would turn into register
        // 0.
        if (*number >= kRegisterCount) return reply(kBadRegister);
        return reply(wordToHex(target_.readRegister(static_cast<unsigned>(*number))));
    }
    // "Pf=00010008" sets pc to 0x08000100: the number is ordinary hex, the value is eight digits
    // in memory byte order. Both must parse before the range is checked, so a bad value for an
    // unknown register gives E01, not E03.
    case 'P': {
        const auto equals = arguments.find('=');
        if (equals == std::string_view::npos) return reply(kMalformed);
        const auto number = parseHexNumber(arguments.substr(0, equals));
        const auto value = wordFromHex(arguments.substr(equals + 1));
        if (!number || !value) return reply(kMalformed);
        if (*number >= kRegisterCount) return reply(kBadRegister);
        target_.writeRegister(static_cast<unsigned>(*number), *value);
        return ok();
    }
    case 'm': return readMemory(arguments);
    case 'M': return writeMemory(arguments, false);
    case 'X': return writeMemory(arguments, true);
    case 'c':
    case 's':
    case 'C':
    case 'S': return resume(command, arguments);
    case 'Z': return stopPoint(arguments, true);
    case 'z': return stopPoint(arguments, false);
    case 'q':
    case 'Q': return query(packet);
    case 'v':
        if (packet == "vCont?") return reply("vCont;c;C;s;S");
        // The prefix is cut off before the call, so vCont sees "c" or "s:1;c", and flash below
        // sees "Done" or "Erase:...".
        if (startsWith(packet, "vCont;")) return vCont(packet.substr(6));
        if (startsWith(packet, "vFlash")) return flash(packet.substr(6));
        if (startsWith(packet, "vFile:")) return reply(files_.handle(packet.substr(6)));
        return reply("");  // vMustReplyEmpty and every v packet we lack
    case 'H': return ok();  // one thread: any choice of thread is that one
    case 'T': return ok();  // and it is alive
    case 'D': return {Action::Detach, "OK", false};
    case 'k': return {Action::Kill, std::nullopt, false};
    default: return reply("");
    }
}

// Exact names are compared whole and those with arguments by prefix. The numbers passed to substr
// are the lengths of the prefixes just matched and have to change with them. A query that matches
// nothing, or a library query while no file is offered, falls through to the empty reply.
Outcome Session::query(std::string_view packet) {
    if (startsWith(packet, "qSupported"))
        return reply("PacketSize=" + hexNumber(packetSize_) +
                     ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
                     "vContSupported+" +
                     (files_.offered() ? ";qXfer:libraries:read+;qXfer:libraries-svr4:read+" : ""));
    // The third field is startNoAck.
    if (packet == "QStartNoAckMode") return {Action::Stay, "OK", true};
    if (startsWith(packet, "qXfer:features:read:")) {
        const std::string_view rest = packet.substr(20);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return reply(kMalformed);
        // The description is a single document, so no other annex name can be read.
        if (rest.substr(0, colon) != "target.xml") return reply("E00");
        return transfer(targetXml_, rest.substr(colon + 1));
    }
    if (startsWith(packet, "qXfer:memory-map:read::")) return transfer(memoryMapXml_, packet.substr(23));
    if (startsWith(packet, "qXfer:libraries:read::") && files_.offered())
        return transfer(files_.libraryListXml(), packet.substr(22));
    if (startsWith(packet, "qXfer:libraries-svr4:read::") && files_.offered())
        return transfer(files_.svr4LibraryListXml(), packet.substr(27));
    // The command text arrives in hex and its output goes back in hex.
    if (startsWith(packet, "qRcmd,")) {
        const auto command = fromHex(packet.substr(6));
        if (!command) return reply(kMalformed);
        const MonitorResult result =
            target_.monitor(std::string_view(reinterpret_cast<const char*>(command->data()), command->size()));
        // Empty output is answered with "OK", because an empty reply would tell the client that
        // the command is not supported.
        Outcome outcome = reply(result.output.empty() ? "OK" : toHex(result.output));
        outcome.runOn = result.runOn;
        return outcome;
    }
    if (packet == "qAttached") return reply("1");  // the run goes on without us when the client leaves
    if (packet == "qC") return reply("QC1");
    // The list is one thread, number 1; the "l" that answers the follow-up query ends it.
    if (packet == "qfThreadInfo") return reply("m1");
    if (packet == "qsThreadInfo") return reply("l");
    if (startsWith(packet, "qSymbol")) return ok();
    return reply("");
}

// Sends one slice of a document, marked 'm' when more follows and 'l' when it is the last. With a
// packet size of 0x4000 the room is (16384 - 8) / 2 = 8188 bytes, so a 10000-byte document goes
// out as 'm' with 8188 bytes and, from offset 8188, 'l' with 1812.
Outcome Session::transfer(std::string_view document, std::string_view range) {
    const auto span = addressAndLength(range);
    if (!span) return reply(kMalformed);
    const auto [offset, requested] = *span;
    // substr throws for an offset beyond the end. An offset equal to the size is allowed and gives
    // a bare "l".
    if (offset > document.size()) return reply("E01");
    // Escapes can double a byte: keep the reply within the packet size.
    const std::size_t room = (packetSize_ - 8) / 2;
    // The minimum is taken in 64 bits, so a huge request is capped before it is narrowed.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(requested, room));
    const std::string_view part = document.substr(offset, length);
    const bool last = offset + part.size() >= document.size();
    return reply((last ? "l" : "m") + escapeBinary(part));
}

Outcome Session::resume(char command, std::string_view arguments) {
    // c [addr], s [addr], C sig[;addr], S sig[;addr]: the signal is not passed on; the image has no handlers.
    std::string_view address = arguments;
    if (command == 'C' || command == 'S') {
        const auto semicolon = arguments.find(';');
        // Without a semicolon the whole argument is taken as the signal. It is only checked for
        // being hex.
        if (!parseHexNumber(arguments.substr(0, semicolon))) return reply(kMalformed);
        address = semicolon == std::string_view::npos ? std::string_view{} : arguments.substr(semicolon + 1);
    }
    // Without an address the pc is left alone and the target goes on from where it halted.
    if (!address.empty()) {
        const auto value = parseHexNumber(address);
        if (!value || *value > 0xFFFFFFFFu) return reply(kMalformed);
        target_.writeRegister(kPcRegister, static_cast<std::uint32_t>(*value));
    }
    // No reply is sent now; the client waits until the next halt or the end of the run is
    // reported.
    return {command == 'c' || command == 'C' ? Action::Continue : Action::Step, std::nullopt, false};
}

// handle passes "s:1;c" for "vCont;s:1;c"; cutting at the first ';' or ':' leaves "s", which is a
// step. With neither mark, both finds give npos and the whole text is the action.
Outcome Session::vCont(std::string_view actions) {
    // One thread: the first action is the one that applies to it.
    const std::string_view action = actions.substr(0, std::min(actions.find(';'), actions.find(':')));
    // The parse result is tested for being present, not for its value, so "C00" is accepted too.
    if (action == "c" || (action.size() == 3 && action[0] == 'C' && parseHexNumber(action.substr(1))))
        return {Action::Continue, std::nullopt, false};
    if (action == "s" || (action.size() == 3 && action[0] == 'S' && parseHexNumber(action.substr(1))))
        return {Action::Step, std::nullopt, false};
    return reply(kMalformed);
}

// Registers are concatenated in number order, eight digits apiece, 17 * 8 = 136 characters in all;
// writeRegisters expects the same layout.
std::string Session::registers() {
    std::string text;
    for (unsigned n = 0; n < kRegisterCount; ++n) text += wordToHex(target_.readRegister(n));
    return text;
}

Outcome Session::writeRegisters(std::string_view hex) {
    if (hex.size() != kRegisterCount * 8) return reply(kMalformed);
    std::uint32_t values[kRegisterCount];
    // All values are parsed before the first one is written, so a bad digit in the last register
    // leaves the whole set unchanged.
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        const auto value = wordFromHex(hex.substr(n * 8, 8));
        if (!value) return reply(kMalformed);
        values[n] = *value;
    }
    for (unsigned n = 0; n < kRegisterCount; ++n) target_.writeRegister(n, values[n]);
    return ok();
}

Outcome Session::readMemory(std::string_view arguments) {
    const auto span = addressAndLength(arguments);
    if (!span) return reply(kMalformed);
    const auto [address, requested] = *span;
    // Answered here, because an empty result from the target is taken below as an unreadable
    // address.
    if (requested == 0) return reply("");
    // A client asks for at most what fits a packet; a larger request gets that much.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(requested, (packetSize_ - 4) / 2));
    // The target may return fewer bytes than asked when readable memory ends; the shorter reply
    // tells the client so.
    const auto bytes = target_.readMemory(address, length);
    if (bytes.empty()) return reply(kBadAddress);
    return reply(toHex(bytes));
}

// M and X differ only in how the data is decoded.
Outcome Session::writeMemory(std::string_view arguments, bool binary) {
    // The first colon ends the header; binary data may contain more of them.
    const auto colon = arguments.find(':');
    if (colon == std::string_view::npos) return reply(kMalformed);
    const auto span = addressAndLength(arguments.substr(0, colon));
    if (!span) return reply(kMalformed);
    const auto [address, length] = *span;
    const std::string_view data = arguments.substr(colon + 1);
    const auto bytes = binary ? unescapeBinary(data) : fromHex(data);
    // The length counts decoded bytes, so an escaped pair in X data counts as one.
    if (!bytes || bytes->size() != length) return reply(kMalformed);
    if (length == 0) return ok();  // a client probing for X
    // Past the check above, length is the size of data already held, so the sum cannot wrap. A
    // write may end exactly at the top of memory: one byte at 0xFFFFFFFF gives 0x100000000 and
    // passes.
    if (std::uint64_t{address} + length > 0x100000000ull) return reply(kBadAddress);
    return reply(target_.writeMemory(address, *bytes) ? "OK" : kBadAddress);
}

// The client erases, writes and then sends Done; the order is left for the target to enforce,
// since nothing is remembered here between packets.
Outcome Session::flash(std::string_view packet) {
    // vFlashErase:addr,length  vFlashWrite:addr:binary  vFlashDone
    if (packet == "Done") return reply(target_.finishFlash() ? "OK" : kBadAddress);
    if (startsWith(packet, "Erase:")) {
        const auto span = addressAndLength(packet.substr(6));
        // eraseFlash takes a 32-bit length, so a larger one is refused instead of being cut down.
        if (!span || span->second > 0xFFFFFFFFu) return reply(kMalformed);
        return reply(target_.eraseFlash(span->first, static_cast<std::uint32_t>(span->second)) ? "OK" : kBadAddress);
    }
    if (startsWith(packet, "Write:")) {
        const std::string_view arguments = packet.substr(6);
        const auto colon = arguments.find(':');
        if (colon == std::string_view::npos) return reply(kMalformed);
        const auto address = parseHexNumber(arguments.substr(0, colon));
        const auto bytes = unescapeBinary(arguments.substr(colon + 1));
        if (!address || *address > 0xFFFFFFFFu || !bytes) return reply(kMalformed);
        // Sixteen bytes at 0xFFFFFFF0 still fit; a seventeenth would pass the end of the address
        // space.
        if (*address + bytes->size() > 0x100000000ull) return reply(kBadAddress);
        return reply(target_.writeFlash(static_cast<std::uint32_t>(*address), *bytes) ? "OK" : kBadAddress);
    }
    return reply("");
}

// "2,20000010,4" is a write watchpoint on four bytes at 0x20000010.
Outcome Session::stopPoint(std::string_view arguments, bool insert) {
    // "type,addr,kind"; conditions after a ';' are not asked for (not in qSupported).
    if (arguments.size() < 2 || arguments[1] != ',') return reply(kMalformed);
    const auto type = arguments[0] - '0';
    // Without a ';' find gives npos, and npos - 2 is still far longer than the text, so substr
    // takes all the rest.
    const auto span = addressAndLength(arguments.substr(2, arguments.find(';') - 2));
    if (!span) return reply(kMalformed);
    // An unknown type gets the empty reply for "not supported", not an error code. The cast below
    // relies on StopPointKind listing its values in the order of the packet digits 0 to 4.
    if (type < 0 || type > 4) return reply("");
    const auto kind = static_cast<StopPointKind>(type);
    const auto [address, length] = *span;
    // The bound also makes the narrowing to 32 bits below lossless.
    if (length == 0 || length > 0x10000) return reply(kBadStopPoint);
    const auto size = static_cast<std::uint32_t>(length);
    const bool done = insert ? target_.insertStopPoint(kind, address, size) : target_.removeStopPoint(kind, address, size);
    return reply(done ? "OK" : kBadStopPoint);
}

}  // namespace beamdraw::gdb
