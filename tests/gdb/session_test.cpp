// The dispatcher against a fake target: each packet's reply and what it asks the target
// to do, malformed and out-of-range requests included.
#include "fake_target.h"
#include "gdb/packet_codec.h"
#include "gdb/session.h"
#include "gdb/target_description.h"

#include <gtest/gtest.h>

#include <random>

namespace beamdraw::gdb::test {
namespace {

using Action = Outcome::Action;

// Drives the dispatcher directly, without a socket or framing: a packet's payload goes into
// Session::handle, and the Outcome that comes back carries the reply, the action and the flags for
// the caller. The fixture gives the fake target recognisable contents, so expected replies can be
// written out by hand. Most tests then look at both sides, the reply and what the fake target
// holds or recorded. State that lasts between packets, such as the stop reason or an open file, is
// tested by sending several packets to the same session.
class SessionTest : public ::testing::Test {
protected:
    SessionTest() : session(target, cortexM3TargetXml(), "<memory-map/>", 0x100) {
        // Each register repeats its own number as a hex digit, so p1 must answer 11111111. The
        // modulo makes register 16 start again at 0, because 16 times the pattern would not fit 32
        // bits.
        for (unsigned n = 0; n < kRegisterCount; ++n) target.registers[n] = 0x11111111u * (n % 16);
        // Four different bytes make the byte order visible: the PC reads as 24610008.
        target.registers[kPcRegister] = 0x08006124;
        // Each RAM byte equals its offset, so a reply such as 04050607 shows which addresses were
        // read.
        for (std::size_t i = 0; i < target.ram.size(); ++i) target.ram[i] = static_cast<std::uint8_t>(i);
    }
    std::string reply(std::string_view packet) { return session.handle(packet).reply.value_or("<none>"); }

    FakeTarget target;
    Session session;
};

// One row of the dispatch table. The action defaults to Stay, so only packets that resume, detach
// or kill have to name one.
struct Exchange {
    const char* name;
    std::string packet;
    std::string reply;  // "<none>": no reply
    Action action = Action::Stay;
};

class Packets : public SessionTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(Packets, GetTheirReply) {
    const Exchange& c = GetParam();
    // handle() is called once and its outcome kept, since a second call could act on the target
    // again.
    const Outcome outcome = session.handle(c.packet);
    EXPECT_EQ(outcome.reply.value_or("<none>"), c.reply);
    EXPECT_EQ(outcome.action, c.action);
}

// The error numbers follow the kind of failure: E01 for a packet that cannot be parsed, E02 for
// memory or flash the target refuses, E03 for a register number past the last (p11 is hex, so 17),
// E04 for a stop point not set or not found. The monitor rows carry their command in hex:
// 7072657373 is "press", which prints nothing and so gets OK, and 74696d65 is "time".
INSTANTIATE_TEST_SUITE_P(
    Dispatch, Packets,
    ::testing::Values(
        Exchange{"ReadOneRegister", "p1", "11111111"},
        Exchange{"ReadPc", "pf", "24610008"},
        Exchange{"RegisterPastXpsr", "p11", "E03"},
        Exchange{"RegisterNumberNotHex", "pz", "E01"},
        Exchange{"WriteRegisterNeedsEightDigits", "P1=1234", "E01"},
        Exchange{"WriteRegisterWithoutValue", "P1", "E01"},
        Exchange{"ReadMemory", "m20000004,4", "04050607"},
        Exchange{"ReadMemoryCutAtTheEndOfRam", "m2000003e,8", "3e3f"},
        Exchange{"ReadMemoryOutside", "m8,4", "E02"},
        Exchange{"ReadMemoryNoLength", "m20000000", "E01"},
        Exchange{"ReadMemoryAddressBeyond32Bits", "m100000000,4", "E01"},
        Exchange{"WriteMemoryOutside", "M10,1:00", "E02"},
        Exchange{"WriteMemoryLengthDisagrees", "M20000000,2:00", "E01"},
        Exchange{"WriteMemoryOddHex", "M20000000,1:0", "E01"},
        Exchange{"WriteMemoryWrapsTheAddressSpace", "Mffffffff,2:0000", "E02"},
        Exchange{"BinaryWriteProbe", "X20000000,0:", "OK"},
        Exchange{"BinaryWriteDanglingEscape", "X20000000,1:}", "E01"},
        Exchange{"Continue", "c", "<none>", Action::Continue},
        Exchange{"Step", "s", "<none>", Action::Step},
        Exchange{"ContinueWithSignal", "C05", "<none>", Action::Continue},
        Exchange{"ContinueWithBadSignal", "Cxx", "E01"},
        Exchange{"VContQuery", "vCont?", "vCont;c;C;s;S"},
        Exchange{"VContStepFirst", "vCont;s:1;c", "<none>", Action::Step},
        Exchange{"VContContinue", "vCont;c", "<none>", Action::Continue},
        Exchange{"VContUnknown", "vCont;x", "E01"},
        Exchange{"MustReplyEmpty", "vMustReplyEmpty", ""},
        Exchange{"BreakpointOnlyInRamHere", "Z2,8,4", "E04"},
        Exchange{"StopPointTypeUnsupported", "Z5,20000000,4", ""},
        Exchange{"StopPointMalformed", "Z0;20000000", "E01"},
        Exchange{"StopPointZeroLength", "Z0,20000000,0", "E04"},
        Exchange{"RemoveAbsent", "z0,8006000,2", "E04"},
        Exchange{"Detach", "D", "OK", Action::Detach},
        Exchange{"DetachWithPid", "D;1", "OK", Action::Detach},
        Exchange{"Kill", "k", "<none>", Action::Kill},
        Exchange{"Attached", "qAttached", "1"},
        Exchange{"NotSupported", "qTStatus", ""},
        Exchange{"Empty", "", ""},
        Exchange{"UnknownXferDocument", "qXfer:features:read:other.xml:0,10", "E00"},
        Exchange{"XferMalformed", "qXfer:features:read:target.xml:0", "E01"},
        Exchange{"FlashEraseOutsideTheFlash", "vFlashErase:08000000,400", "E02"},
        Exchange{"FlashErasePastItsEnd", "vFlashErase:08006400,800", "E02"},
        Exchange{"FlashEraseMalformed", "vFlashErase:zz,400", "E01"},
        Exchange{"FlashWriteOutsideTheFlash", "vFlashWrite:08010000:ab", "E02"},
        Exchange{"FlashWriteWithoutData", "vFlashWrite:08006000", "E01"},
        Exchange{"FlashWriteDanglingEscape", "vFlashWrite:08006000:}", "E01"},
        Exchange{"FlashDone", "vFlashDone", "OK"},
        Exchange{"FlashUnknown", "vFlashLock", ""},
        Exchange{"NoFileToServe", "vFile:open:2f78,0,0", ""},
        Exchange{"NoLibrariesToList", "qXfer:libraries:read::0,100", ""},
        Exchange{"MonitorNotHex", "qRcmd,7", "E01"},
        Exchange{"MonitorWithoutOutput", "qRcmd,7072657373", "OK"},
        Exchange{"MonitorOutputIsHex", "qRcmd,74696d65", "6465766963652074696d652031206d730a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AllRegistersReadAndWriteInTargetDescriptionOrder) {
    const std::string all = reply("g");
    ASSERT_EQ(all.size(), kRegisterCount * 8);
    // Eight digits per register put the PC, number 15, at digit 120.
    EXPECT_EQ(all.substr(15 * 8, 8), "24610008");
    std::string written;
    for (unsigned n = 0; n < kRegisterCount; ++n) written += wordToHex(0x20000000u + n);
    EXPECT_EQ(reply("G" + written), "OK");
    EXPECT_EQ(target.registers[16], 0x20000010u);
    // Without its first eight digits the packet holds only 16 registers.
    EXPECT_EQ(reply("G" + written.substr(8)), "E01");
    // Had the short packet been applied from the front, register 0 would now hold 0x20000001.
    EXPECT_EQ(target.registers[0], 0x20000000u);
    // One hex digit short or over, or one register too many: refused, nothing written.
    std::string other;
    // Values from a different base than the ones already written, so that even a partial write
    // would show in the registers.
    for (unsigned n = 0; n < kRegisterCount; ++n) other += wordToHex(0x30000000u + n);
    // These are 135, 137 and 144 digits where exactly 136 are wanted.
    for (const std::string& wrong : {other.substr(0, other.size() - 1), other + "0", other + "00000000"}) {
        EXPECT_EQ(reply("G" + wrong), "E01") << wrong.size() << " hex digits";
        EXPECT_EQ(target.registers[0], 0x20000000u);
        EXPECT_EQ(target.registers[16], 0x20000010u);
    }
}

TEST_F(SessionTest, MemoryWritesReachTheTargetHexOrBinary) {
    EXPECT_EQ(reply("M20000000,2:abcd"), "OK");
    EXPECT_EQ(target.ram[0], 0xAB);
    EXPECT_EQ(target.ram[1], 0xCD);
    // '#' and '}' escaped as the client sends them.
    EXPECT_EQ(reply(std::string("X20000002,3:}\x03}]z")), "OK");
    // The length 3 in the packet counts bytes after unescaping; five characters follow the colon
    // on the wire.
    EXPECT_EQ(target.ram[2], '#');
    EXPECT_EQ(target.ram[3], '}');
    EXPECT_EQ(target.ram[4], 'z');
    // Register values travel in target byte order, so the digits 78 56 34 12 make 0x12345678.
    EXPECT_EQ(reply("P0=78563412"), "OK");
    EXPECT_EQ(target.registers[0], 0x12345678u);
}

TEST_F(SessionTest, FlashPacketsReachTheTargetUnescaped) {
    EXPECT_EQ(reply("vFlashErase:08006000,400"), "OK");
    // '#', '$', '}' escaped as GDB sends binary data; a '*' as it stands is data too.
    using namespace std::string_literals;
    // The s suffix makes a std::string that keeps the trailing zero byte; a plain literal would
    // end before it and the last data byte would be lost.
    EXPECT_EQ(reply("vFlashWrite:08006010:}\x03}\x04}]*\x00"s), "OK");
    EXPECT_EQ(reply("vFlashDone"), "OK");
    ASSERT_EQ(target.erased.size(), 1u);
    EXPECT_EQ(target.erased[0], std::make_pair(0x08006000u, 0x400u));
    ASSERT_EQ(target.flashWrites.size(), 1u);
    EXPECT_EQ(target.flashWrites[0].first, 0x08006010u);
    // Five bytes from eight characters: three escaped pairs, the bare '*' and the zero.
    EXPECT_EQ(target.flashWrites[0].second, (std::vector<std::uint8_t>{'#', '$', '}', '*', 0}));
    EXPECT_EQ(target.flashFinished, 1);
}

// A monitor command that moves the target (a reset that halts at the entry) asks the server
// to let it run on unseen; its output is the reply as for any other command.
TEST_F(SessionTest, AMonitorCommandMayLetTheTargetRunOn) {
    const Outcome halting = session.handle("qRcmd," + toHex("reset halt"));
    EXPECT_TRUE(halting.runOn);
    // Running on is asked for through runOn alone; the action stays Stay because the client did
    // not resume the target.
    EXPECT_EQ(halting.action, Action::Stay);
    EXPECT_EQ(halting.reply, toHex("halted at the entry\n"));
    // An ordinary command must leave the flag unset, or each monitor command would set the target
    // going.
    EXPECT_FALSE(session.handle("qRcmd," + toHex("time")).runOn);
}

// The served file: listed as a library both ways GDB asks (without an OS, and as GNU/Linux),
// and read back whole through vFile, whatever bytes it holds; no other file opens.
TEST_F(SessionTest, AServedFileIsListedAndReadBackWhole) {
    std::string bytes;
    // Since 7 is odd, i * 7 modulo 256 takes all 256 values within the first 256 steps.
    for (int i = 0; i < 700; ++i) bytes += static_cast<char>(i * 7);  // every byte, escapes included
    // The file has to be handed over first: without one, the vFile and library packets get the
    // empty reply, as the dispatch table shows.
    session.serveFile({"/host/symbols.elf", 0x08000400, bytes});
    EXPECT_NE(reply("qSupported").find("qXfer:libraries-svr4:read+"), std::string::npos);
    EXPECT_EQ(reply("qXfer:libraries:read::0,1000"),
              "l<library-list>\n  <library name=\"/host/symbols.elf\"><segment address=\"0x08000400\"/></library>\n"
              "</library-list>\n");
    EXPECT_NE(reply("qXfer:libraries-svr4:read::0,1000").find("name=\"/host/symbols.elf\" lm=\"0x1\" l_addr=\"0x0\""),
              std::string::npos);
    EXPECT_EQ(reply("vFile:setfs:0"), "F0");
    // The number after F-1 is the protocol's errno in hex: 2 is no such file, d (13) is permission
    // denied and 9 is a bad descriptor.
    EXPECT_EQ(reply("vFile:open:" + toHex("/other") + ",0,0"), "F-1,2");
    // Flag 1 asks for write-only access, and 1a4 is the mode 0644 in hex.
    EXPECT_EQ(reply("vFile:open:" + toHex("/host/symbols.elf") + ",1,1a4"), "F-1,d") << "no writing";
    // Descriptor 1 is the one a successful open returns below, so this shows that the number alone
    // gives no access.
    EXPECT_EQ(reply("vFile:pread:1,100,0"), "F-1,9") << "not open yet";
    EXPECT_EQ(reply("vFile:open:" + toHex("/host/symbols.elf") + ",0,0"), "F1");
    std::string read;
    for (;;) {
        char request[48];
        // Asks for 0xfff bytes, far more than a 0x100-byte packet can carry, so the session has to
        // shorten each piece; the next offset is what has been read so far.
        std::snprintf(request, sizeof request, "vFile:pread:1,fff,%zx", read.size());
        const std::string part = reply(request);
        ASSERT_EQ(part[0], 'F') << part;
        // The first semicolon ends the count. Later ones may be file data, as the contents include
        // every byte value.
        const auto semicolon = part.find(';');
        ASSERT_NE(semicolon, std::string::npos) << part;
        const auto count = parseHexNumber(part.substr(1, semicolon - 1));
        const auto data = unescapeBinary(std::string_view(part).substr(semicolon + 1));
        ASSERT_TRUE(count && data) << part;
        // The count is of file bytes, before escaping makes the reply longer.
        ASSERT_EQ(data->size(), *count);
        ASSERT_LE(part.size(), session.packetSize()) << "a reply within the packet size";
        // A count of zero marks the end of the file, reached when the offset equals its size.
        if (*count == 0) break;
        read.append(data->begin(), data->end());
        // Also ends the loop if the session ignored the offset and sent the same piece again and
        // again.
        ASSERT_LE(read.size(), bytes.size());
    }
    EXPECT_EQ(read, bytes);
    const std::string stat = reply("vFile:fstat:1");
    // The count is hex, so F40 announces the 64 bytes of the protocol's stat structure.
    ASSERT_EQ(stat.rfind("F40;", 0), 0u) << stat;
    const auto fields = unescapeBinary(std::string_view(stat).substr(4));
    ASSERT_TRUE(fields && fields->size() == 64);
    std::uint64_t size = 0;
    // Seven 4-byte fields come before st_size, which puts it at offset 28. Each step shifts the
    // earlier bytes up, so a size of 700 ends in 02 bc.
    for (int i = 28; i < 36; ++i) size = size << 8 | (*fields)[i];  // st_size, big-endian
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(reply("vFile:close:1"), "F0");
    // The first close must really release the descriptor, so closing it again is an error.
    EXPECT_EQ(reply("vFile:close:1"), "F-1,9");
    EXPECT_EQ(reply("vFile:unlink:" + toHex("/host/symbols.elf")), "") << "nothing but reading";
}

TEST_F(SessionTest, AHugeReadIsCutToThePacketSize) {
    // 0x100 bytes a packet: (0x100 - 4) / 2 bytes of memory at most, never an allocation of 4 GiB.
    EXPECT_EQ(reply("m20000000,ffffffff").size(), 2 * std::min<std::size_t>(64, (0x100 - 4) / 2));
}

TEST_F(SessionTest, ResumeAtAnAddressSetsThePcFirst) {
    EXPECT_EQ(session.handle("c8006200").action, Action::Continue);
    EXPECT_EQ(target.registers[kPcRegister], 0x08006200u);
    // With S the signal comes first and the address follows a semicolon, whereas c takes the
    // address directly.
    EXPECT_EQ(session.handle("S05;8006300").action, Action::Step);
    EXPECT_EQ(target.registers[kPcRegister], 0x08006300u);
}

// The digit after Z selects the kind: 0 and 1 are software and hardware breakpoints, 2, 3 and 4
// are write, read and access watchpoints. The watchpoints lie in RAM because the fake refuses them
// elsewhere.
TEST_F(SessionTest, StopPointsReachTheTargetByKind) {
    EXPECT_EQ(reply("Z0,8006124,2"), "OK");
    EXPECT_EQ(reply("Z1,8006128,4"), "OK");
    EXPECT_EQ(reply("Z2,20000010,4"), "OK");
    EXPECT_EQ(reply("Z3,20000014,1"), "OK");
    EXPECT_EQ(reply("Z4,20000018,2"), "OK");
    EXPECT_EQ(target.points.size(), 5u);
    EXPECT_TRUE(target.points.count({StopPointKind::Access, 0x20000018, 2}));
    EXPECT_EQ(reply("z2,20000010,4"), "OK");
    // Checks the record itself, since an OK reply alone would not prove that the right entry was
    // removed.
    EXPECT_FALSE(target.points.count({StopPointKind::Write, 0x20000010, 4}));
}

struct StopCase {
    const char* name;
    StopReason reason;
    std::string reply;
};

class StopReplies : public SessionTest, public ::testing::WithParamInterface<StopCase> {};

// stopped() stores the reason, and a later "?" builds its reply from that and from the PC the
// target holds at the time.
TEST_P(StopReplies, NameSignalPcAndCause) {
    session.stopped(GetParam().reason);
    EXPECT_EQ(reply("?"), GetParam().reply);
}

using Cause = StopReason::Cause;
// In T05f:24610008; the 05 is the signal, f is register 15 in hex and its value is in target byte
// order. A watch address is an ordinary hex number instead, so 0x20000550 stays 20000550. Segv is
// 11, hence T0b.
INSTANTIATE_TEST_SUITE_P(
    Halts, StopReplies,
    ::testing::Values(
        StopCase{"Entry", {Cause::Halted, Signal::Trap}, "T05f:24610008;"},
        StopCase{"SoftwareBreakpoint", {Cause::Breakpoint, Signal::Trap, StopPointKind::Software}, "T05f:24610008;swbreak:;"},
        StopCase{"HardwareBreakpoint", {Cause::Breakpoint, Signal::Trap, StopPointKind::Hardware}, "T05f:24610008;hwbreak:;"},
        StopCase{"WriteWatch", {Cause::Watchpoint, Signal::Trap, StopPointKind::Write, 0x20000550}, "T05f:24610008;watch:20000550;"},
        StopCase{"ReadWatch", {Cause::Watchpoint, Signal::Trap, StopPointKind::Read, 0x20000550}, "T05f:24610008;rwatch:20000550;"},
        StopCase{"AccessWatch", {Cause::Watchpoint, Signal::Trap, StopPointKind::Access, 0x20000550}, "T05f:24610008;awatch:20000550;"},
        StopCase{"Interrupt", {Cause::Interrupt, Signal::Int}, "T02f:24610008;"},
        StopCase{"Fault", {Cause::Fault, Signal::Segv}, "T0bf:24610008;"}),
    [](const auto& info) { return std::string(info.param.name); });

// Packets made of the protocol's own letters and separators in random order and length: each
// gets a reply or an action, and nothing throws, whatever the bytes.
TEST_F(SessionTest, RandomPacketsNeverThrow) {
    // The fixed seed gives the same packets on every run, so a failure can be repeated.
    std::mt19937 random(20261222);
    const std::string alphabet = "?gGpPmMXcsCSZzqQvHTDk0123456789abcdefxyz,:;=#$}*-+.";
    // Starting from real packet names gets the random tail into the argument parsers, instead of
    // having it rejected as an unknown packet.
    const std::vector<std::string> heads{"qXfer:features:read:target.xml:", "qXfer:memory-map:read::", "qRcmd,",
                                         "vCont;", "qSupported:", "Z", "z", "m", "M", "X", "P", "p", "G", "C", "S"};
    // One session takes all the packets, so later ones meet whatever registers, memory and stop
    // points the earlier ones left behind.
    for (int i = 0; i < 20000; ++i) {
        std::string packet = heads[random() % heads.size()];
        const std::size_t length = random() % 40;
        for (std::size_t k = 0; k < length; ++k) packet += alphabet[random() % alphabet.size()];
        // Dropping the first letter damages the name too, and may leave an empty packet. No head
        // is empty, so substr(1) itself cannot throw.
        if (random() % 4 == 0) packet = packet.substr(1);
        Outcome outcome;
        ASSERT_NO_THROW(outcome = session.handle(packet)) << packet;
        // An empty reply counts as an answer here; what must not happen is no reply together with
        // Stay, which would leave the client waiting.
        EXPECT_TRUE(outcome.reply || outcome.action != Action::Stay) << packet;
    }
}

// The exit status and the signal are written as two hex digits, so signal 11 becomes 0b.
TEST(ExitReplies, NormalEndAndFault) {
    EXPECT_EQ(Session::exitReply({false, 0}), "W00");
    EXPECT_EQ(Session::exitReply({true, 11}), "X0b");
}

TEST_F(SessionTest, SupportedFeaturesAndNoAckMode) {
    const std::string features = reply("qSupported:multiprocess+;swbreak+;xmlRegisters=i386");
    // The packet size is announced in hex without a prefix, so the fixture's 0x100 appears as 100.
    for (const char* feature : {"PacketSize=100", "qXfer:features:read+", "qXfer:memory-map:read+", "QStartNoAckMode+",
                                "swbreak+", "hwbreak+"})
        EXPECT_NE(features.find(feature), std::string::npos) << feature << " in " << features;
    const Outcome noAck = session.handle("QStartNoAckMode");
    EXPECT_EQ(noAck.reply, "OK");
    // The session only reports the switch through this flag; acknowledgements are the business of
    // whoever sends the reply.
    EXPECT_TRUE(noAck.startNoAck);
}

TEST_F(SessionTest, DocumentsAreReadInPiecesUpToTheLastOne) {
    const std::string xml = cortexM3TargetXml();
    std::string read;
    for (;;) {
        char request[64];
        // Asks for 0x40 bytes at a time, starting where the text read so far ends.
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,40", read.size());
        const std::string part = reply(request);
        ASSERT_FALSE(part.empty());
        // The first character is the marker, m for more to come or l for the last piece; only what
        // follows it is escaped data.
        const auto bytes = unescapeBinary(std::string_view(part).substr(1));
        ASSERT_TRUE(bytes);
        read.append(bytes->begin(), bytes->end());
        if (part[0] == 'l') break;
        ASSERT_EQ(part[0], 'm');
        // After an m something must still be missing. This also bounds the loop should the l never
        // come.
        ASSERT_LT(read.size(), xml.size());
    }
    EXPECT_EQ(read, xml);
    EXPECT_EQ(reply("qXfer:memory-map:read::0,100"), "l<memory-map/>");
    // Offset 0x100 lies well past the 13 characters of this document, which is an error rather
    // than an empty last piece.
    EXPECT_EQ(reply("qXfer:memory-map:read::100,10"), "E01");
}

TEST(TargetDescription, ListsTheMProfileRegistersInOrder) {
    const std::string xml = cortexM3TargetXml();
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    std::size_t at = 0;
    for (const char* name : {"\"r0\"", "\"r12\"", "\"sp\"", "\"lr\"", "\"pc\"", "\"xpsr\""}) {
        // Searching from the previous hit makes the order count: a register listed before its
        // predecessor would not be found.
        const std::size_t found = xml.find(name, at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    EXPECT_EQ(xml.find("regnum"), std::string::npos);  // numbered in order: xpsr is 16
}

// The flash region alone is an open element, because it holds the block size as a property; the
// other two close themselves.
TEST(MemoryMap, WritesEachRegionWithItsType) {
    const std::vector<MemoryRegionInfo> regions{{MemoryRegionInfo::Type::Rom, 0x08000000, 0x6000},
                                                {MemoryRegionInfo::Type::Flash, 0x08006000, 0x4000, 0x400},
                                                {MemoryRegionInfo::Type::Ram, 0x20000000, 0x5000}};
    const std::string xml = memoryMapXml(regions);
    EXPECT_NE(xml.find("<memory type=\"rom\" start=\"0x08000000\" length=\"0x00006000\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<memory type=\"flash\" start=\"0x08006000\" length=\"0x00004000\">"), std::string::npos);
    EXPECT_NE(xml.find("<property name=\"blocksize\">0x00000400</property>"), std::string::npos);
    EXPECT_NE(xml.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x00005000\"/>"), std::string::npos);
}

}  // namespace
}  // namespace beamdraw::gdb::test
