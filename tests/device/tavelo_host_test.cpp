// The service dispatcher against a fake guest memory and a fake machine: what each
// service does to the device, to guest memory and to the clock, and what it reports.
#include "device/button.h"
#include "device/call_counter.h"
#include "device/display.h"
#include "device/font.h"
#include "device/lamps.h"
#include "device/tavelo_host.h"
#include "device/trace_writer.h"
#include "test_fonts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace beamdraw::device {
namespace {

constexpr std::uint32_t kRam = 0x20000000;
constexpr std::uint32_t kHostArea = 0x08005000;
// Times are 64-bit: a second is 10^12 picoseconds, too many for 32 bits, while the longest case
// below, three days and an hour, is about 2.6 * 10^17 and fits.
constexpr std::uint64_t kMillisecond = 1'000'000'000;  // picoseconds
constexpr std::uint64_t kSecond = 1000 * kMillisecond;

// 4 KiB of RAM at 0x20000000 and the host's constant area; anything else is unmapped.
class FakeMemory : public emu::GuestMemory {
public:
    std::vector<std::uint8_t> read(std::uint32_t address, std::size_t length) const override {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < length; ++i) bytes.push_back(byteAt(address + static_cast<std::uint32_t>(i)));
        return bytes;
    }
    // Stops at a NUL, which is not part of the result, or after maxLength characters without
    // looking at the next byte. Text that reaches unmapped memory before either throws.
    std::string readCString(std::uint32_t address, std::size_t maxLength) const override {
        std::string text;
        for (std::uint32_t at = address; text.size() < maxLength; ++at) {
            const std::uint8_t byte = byteAt(at);
            if (byte == 0) break;
            text += static_cast<char>(byte);
        }
        return text;
    }
    // Stores the lowest byte first and checks each byte as it goes, so a word that runs past the
    // end of RAM changes the bytes before the end and then throws. Host area addresses are
    // rejected by ramIndex().
    void write32(std::uint32_t address, std::uint32_t value) override {
        for (std::uint32_t i = 0; i < 4; ++i) ram_.at(ramIndex(address + i)) = static_cast<std::uint8_t>(value >> (8 * i));
    }
    // Returns the address of an earlier copy if the same bytes already occur in the area, and
    // appends them otherwise. Nothing is removed, so an address once handed out keeps its
    // contents; the version test relies on the reuse.
    std::uint32_t placeHostConstant(std::span<const std::uint8_t> bytes) override {
        const auto found = std::search(hostArea_.begin(), hostArea_.end(), bytes.begin(), bytes.end());
        if (found != hostArea_.end()) return kHostArea + static_cast<std::uint32_t>(found - hostArea_.begin());
        hostArea_.insert(hostArea_.end(), bytes.begin(), bytes.end());
        return kHostArea + static_cast<std::uint32_t>(hostArea_.size() - bytes.size());
    }

    std::uint32_t word(std::uint32_t address) const {
        const auto b = read(address, 4);
        // The top byte is widened before the shift because a uint8_t is promoted to int, where a
        // byte of 0x80 or more, such as the 0xAA fill, would reach the sign bit.
        return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
    }
    void put(std::uint32_t address, const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) ram_.at(ramIndex(address + static_cast<std::uint32_t>(i))) = static_cast<std::uint8_t>(bytes[i]);
    }

private:
    static std::size_t ramIndex(std::uint32_t address) {
        if (address < kRam || address >= kRam + 0x1000) throw emu::GuestMemoryError("unmapped guest address");
        return address - kRam;
    }
    std::uint8_t byteAt(std::uint32_t address) const {
        if (address >= kHostArea && address < kHostArea + hostArea_.size()) return hostArea_[address - kHostArea];
        return ram_.at(ramIndex(address));
    }
    // The fill is not zero, so an untouched word reads as 0xAAAAAAAA and cannot be mistaken for a
    // written 0.
    std::vector<std::uint8_t> ram_ = std::vector<std::uint8_t>(0x1000, 0xAA);
    std::vector<std::uint8_t> hostArea_;
};

// Time stands still unless the host advances it or a test sets now, so timestamps can be checked
// exactly. Clock settings are recorded, not acted on.
class FakeEnvironment : public DeviceEnvironment {
public:
    std::uint64_t nowPicoseconds() override { return now; }
    void advancePicoseconds(std::uint64_t picoseconds) override { now += picoseconds; }
    void setClockConfiguration(std::uint32_t rccCfgr) override { cfgrs.push_back(rccCfgr); }

    std::uint64_t now = 0;
    std::vector<std::uint32_t> cfgrs;
};

// Members are built in the order they are declared: the host is given the devices above it and the
// trace writer is given traceText, so those must come first. GoogleTest makes a new fixture for
// each test, so counts, trace and memory start fresh.
class HostTest : public ::testing::Test {
protected:
    HostTest() {
        host.subscribe(counter);
        host.subscribe(trace);
    }

    std::uint32_t call(unsigned slot, std::array<std::uint32_t, 5> args = {}) {
        return host.call(emu::ServiceCall{slot, args}, memory);
    }
    // Parses the whole trace collected so far; a line that is not JSON throws and fails the test.
    // Callers that use back() need at least one earlier service call.
    std::vector<nlohmann::json> traceLines() const {
        std::vector<nlohmann::json> lines;
        std::istringstream in(traceText.str());
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    Font font = Font::parse(testing::psf2(8, 8, {testing::letterF()}), "test font");
    Display display;
    Button button;
    Lamps lamps;
    FakeEnvironment environment;
    FakeMemory memory;
    TaveloHost host{display, font, button, lamps, environment};
    CallCounter counter;
    std::ostringstream traceText;
    TraceWriter trace{traceText};
};

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

struct ColourCase {
    std::uint32_t wire;
    Rgb565 shown;
};

class HostColourTest : public HostTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(HostColourTest, EveryDrawingServiceDecodesTheSwappedColour) {
    // This background equals none of the expected colours, black and white included, so a service
    // that draws nothing fails.
    display.fillArea(0, 0, 128, 128, 0x1234);
    call(66, {1, 1, GetParam().wire});        // Host_PlotPoint
    call(47, {2, 2, 2, 2, GetParam().wire});  // Host_DrawSegment
    call(70, {3, 3, 1, 1, GetParam().wire});  // Host_FillArea
    for (const unsigned at : {1u, 2u, 3u}) EXPECT_EQ(display.pixel(at, at), GetParam().shown) << "pixel " << at;
}

// Swapping the two low bytes turns 0x00F8 into 0xF800. The last case repeats that colour with
// 0xABCD in the upper half, which must be ignored.
INSTANTIATE_TEST_SUITE_P(Colours, HostColourTest,
                         ::testing::Values(ColourCase{0x00F8, 0xF800}, ColourCase{0xE007, 0x07E0},
                                           ColourCase{0x1F00, 0x001F}, ColourCase{0xFFFF, 0xFFFF},
                                           ColourCase{0x0000, 0x0000}, ColourCase{0xABCD00F8, 0xF800}),
                         [](const auto& info) { return "Wire" + hex(info.param.wire); });

TEST_F(HostTest, UnknownSlotsAreReportedByNumber) {
    for (const unsigned slot : {0u, 1u, 130u, 200u, 255u, 4096u}) {
        try {
            call(slot, {7, 8, 9, 10, 11});
            FAIL() << "slot " << slot << " accepted";
        } catch (const UnknownServiceError& error) {
            EXPECT_EQ(error.slot(), slot);
            // The space after the number keeps slot 1 from matching a message about slot 130.
            EXPECT_NE(std::string(error.what()).find("slot " + std::to_string(slot) + " "), std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(counter.count("unknown"), 6u);
    EXPECT_EQ(traceLines().back()["service"], "unknown");
    EXPECT_EQ(traceLines().back()["args"].size(), 5u);
}

struct ClockCase {
    std::uint32_t h, m, s;
    std::uint64_t elapsed;
    std::uint32_t hh, mm, ss;
};

class HostClockTest : public HostTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(HostClockTest, ReadClockWritesTheTimeOfDayIntoGuestMemory) {
    const ClockCase& c = GetParam();
    host.timeOfDay().setStart(c.h, c.m, c.s);
    environment.now = c.elapsed;
    // Three separate words, out of order, to show each pointer is honoured.
    EXPECT_EQ(call(193, {kRam + 0x10, kRam + 0x20, kRam + 0x04}), 0u);
    EXPECT_EQ(memory.word(kRam + 0x10), c.hh);
    EXPECT_EQ(memory.word(kRam + 0x20), c.mm);
    EXPECT_EQ(memory.word(kRam + 0x04), c.ss);
    EXPECT_EQ(memory.word(kRam + 0x08), 0xAAAAAAAAu) << "nothing else written";
    EXPECT_EQ(memory.word(kRam + 0x14), 0xAAAAAAAAu) << "nothing else written";
}

// One picosecond short of a second must not tick, while the full second carries 10:59:59 to
// 11:00:00. 23:59:58 plus 3.5 s passes midnight to 0:00:01 with the half second dropped, and three
// days and an hour after midnight it is 1:00:00.
INSTANTIATE_TEST_SUITE_P(Times, HostClockTest,
                         ::testing::Values(ClockCase{12, 0, 0, 0, 12, 0, 0},
                                           ClockCase{10, 59, 59, kSecond - 1, 10, 59, 59},
                                           ClockCase{10, 59, 59, kSecond, 11, 0, 0},
                                           ClockCase{23, 59, 58, 3 * kSecond + kSecond / 2, 0, 0, 1},
                                           ClockCase{0, 0, 0, (3 * 86400 + 3600) * kSecond, 1, 0, 0}),
                         [](const auto& info) {
                             const ClockCase& c = info.param;
                             return "From" + std::to_string(c.h) + "h" + std::to_string(c.m) + "m" + std::to_string(c.s) +
                                    "sAfter" + std::to_string(c.elapsed / kMillisecond) + "ms";
                         });

TEST_F(HostTest, ReadClockIntoUnmappedMemoryFailsAndIsTraced) {
    EXPECT_THROW(call(193, {0x10, kRam, kRam + 4}), emu::GuestMemoryError) << "passed on as it is";
    EXPECT_NE(traceLines().back()["note"].get<std::string>().find("failed"), std::string::npos);
    EXPECT_THROW(host.timeOfDay().setStart(24, 0, 0), std::invalid_argument);
}

// The clocks a CFGR value gives from 8 MHz oscillators, decoded field by field.
struct Clocks {
    std::uint64_t sysclk, pclk1, pclk2;
    bool operator==(const Clocks&) const = default;
};

// Works out the clocks from the register bits, apart from the host. In 0x001D0402 the low bits
// hold 2 and select the multiplied clock; bit 16 set and bit 17 clear give an 8 MHz input; bits 18
// to 21 hold 7, so the factor is 9 and sysclk 72 MHz. Bits 4 to 7 leave that undivided, bits 8 to
// 10 hold 4 and halve pclk1 to 36 MHz, and pclk2 stays at 72 MHz.
Clocks decodeCfgr(std::uint32_t cfgr) {
    std::uint64_t sysclk = 8'000'000;
    if ((cfgr & 3) == 2) {
        const std::uint64_t input = (cfgr >> 16 & 1) ? ((cfgr >> 17 & 1) ? 4'000'000 : 8'000'000) : 4'000'000;
        // The field holds the factor minus 2, and its two highest values both give 16: 15 + 2 = 17
        // is capped.
        sysclk = input * std::min<std::uint32_t>(((cfgr >> 18) & 0xF) + 2, 16);
    }
    const unsigned hpre = (cfgr >> 4) & 0xF;
    // Values below 8 do not divide. The table is needed for the rest because it goes from 16
    // straight to 64, which a plain shift would not follow.
    const std::uint64_t hclk = hpre < 8 ? sysclk : sysclk / (std::array{2, 4, 8, 16, 64, 128, 256, 512}[hpre - 8]);
    auto apb = [&](unsigned ppre) { return ppre < 4 ? hclk : hclk >> (ppre - 3); };
    return {sysclk, apb((cfgr >> 8) & 7), apb((cfgr >> 11) & 7)};
}

TEST_F(HostTest, SelectSpeedPutsTheDocumentedClockInForce) {
    struct SpeedCase { std::uint32_t speed, cfgr; Clocks clocks; };
    const SpeedCase cases[] = {
        {1, 0x00000001, {8'000'000, 8'000'000, 8'000'000}},
        {2, 0x00050002, {24'000'000, 24'000'000, 24'000'000}},
        {3, 0x001F0002, {36'000'000, 36'000'000, 36'000'000}},
        {4, 0x00110402, {48'000'000, 24'000'000, 48'000'000}},
        {5, 0x001D0402, {72'000'000, 36'000'000, 72'000'000}},
    };
    for (const SpeedCase& c : cases) {
        environment.cfgrs.clear();
        call(176, {c.speed});
        ASSERT_EQ(environment.cfgrs, std::vector<std::uint32_t>{c.cfgr}) << "speed " << c.speed;
        EXPECT_EQ(decodeCfgr(c.cfgr), c.clocks) << "speed " << c.speed;
        EXPECT_LE(c.clocks.pclk1, 36'000'000u) << "APB1 runs at most 36 MHz";
    }
    EXPECT_EQ(counter.noted(), 0u);
}

TEST_F(HostTest, SelectSpeedRefusesUnknownSpeedsWithoutStopping) {
    // 0 and 6 lie just outside the known speeds. A refusal is noted in the trace and the counter,
    // with no exception and no clock change.
    for (const std::uint32_t speed : {0u, 6u, 0xFFFFFFFFu}) {
        EXPECT_NO_THROW(call(176, {speed}));
        EXPECT_NE(traceLines().back()["note"].get<std::string>().find("not a speed"), std::string::npos);
    }
    EXPECT_TRUE(environment.cfgrs.empty());
    EXPECT_EQ(counter.noted(), 3u);
}

TEST_F(HostTest, TraceLinesAreJsonWithTimeSlotServiceArgumentsTextAndResult) {
    // Each line carries the time at which its call began, before its own cost is added: 0, then 5,
    // then 5 + 1000 = 1005, then 1005 + 300 = 1305.
    host.setCost(Service::SelectSpeed, 5);
    host.setCost(Service::FillArea, 1000);
    host.setCost(Service::DrawText, 300);
    memory.put(kRam, std::string("TaveloOS\0", 9));
    memory.put(kRam + 0x40, std::string("caf\xE9\0junk", 9));
    call(176, {5});
    call(70, {0, 0, 128, 128, 0xFFFF});
    // The length argument counts the terminator: 17 declares 16 characters where the text has 8,
    // so the trace records the declared length. The 5 in the next call declares 4, which matches.
    call(39, {5, 60, kRam, 17});
    call(39, {0, 0, kRam + 0x40, 5});
    // The 99s lie beyond this service's one argument and must not appear in its trace line.
    call(129, {1, 99, 99, 99, 99});
    const std::uint32_t version = call(180);

    const auto lines = traceLines();
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines) {
        for (const char* key : {"t_ps", "slot", "service", "args", "result"}) EXPECT_TRUE(line.contains(key)) << line;
    }
    EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"t_ps":0,"slot":176,"service":"Host_SelectSpeed","args":[5],"result":0})"));
    EXPECT_EQ(lines[1]["t_ps"], 5);
    EXPECT_EQ(lines[1]["args"], nlohmann::json::parse("[0,0,128,128,65535]"));
    EXPECT_EQ(lines[2]["t_ps"], 1005);
    EXPECT_EQ(lines[2]["service"], "Host_DrawText");
    EXPECT_EQ(lines[2]["text"], "TaveloOS");
    EXPECT_EQ(lines[2]["declared_length"], 16) << "the length argument disagrees with the text";
    EXPECT_EQ(lines[3]["t_ps"], 1305);
    EXPECT_EQ(lines[3]["text"], "caf\u00E9") << "read up to the NUL, as Latin-1";
    EXPECT_FALSE(lines[3].contains("declared_length")) << "4 characters, length argument 5";
    EXPECT_EQ(lines[4]["service"], "Host_Leave2");
    EXPECT_EQ(lines[4]["args"], nlohmann::json::parse("[1]"));
    EXPECT_EQ(lines[5]["result"], version);
    EXPECT_EQ(lines[5]["text"], "1.5");
    EXPECT_EQ(counter.count("Host_DrawText"), 2u);
    EXPECT_EQ(counter.total(), 6u);
}

TEST_F(HostTest, DrawTextDrawsAtItsPlaceAndCutsOverlongText) {
    // One F, 200 spaces and the NUL are 202 bytes, so the length argument 202 declares 201
    // characters, more than the host's limit.
    memory.put(kRam, "F" + std::string(200, ' ') + '\0');
    call(39, {10, 20, kRam, 202});
    // The text's y is the bottom of its cell and y grows upwards, so the top row of an 8-pixel
    // glyph placed at 20 is 20 + 7 = 27.
    EXPECT_EQ(display.pixel(10, 27), kBlack);  // the F's top-left pixel
    EXPECT_EQ(traceLines().back()["text"].get<std::string>().size(), TaveloHost::kMaxTextLength);
    EXPECT_EQ(traceLines().back()["declared_length"], 201);
    EXPECT_NE(traceLines().back()["note"].get<std::string>().find("cut"), std::string::npos);
}

TEST_F(HostTest, VersionTextIsAHostConstant) {
    const std::uint32_t first = call(180);
    EXPECT_EQ(memory.readCString(first, 127), "1.5");
    EXPECT_EQ(call(180), first) << "the same text stays at one address";
    host.setVersionText("2.0b");
    EXPECT_EQ(memory.readCString(call(180), 127), "2.0b");
    // A NUL inside the text would end it early for a guest that reads it as a C string.
    EXPECT_THROW(host.setVersionText(std::string("a\0b", 3)), std::invalid_argument);
}

TEST_F(HostTest, ReadButtonFollowsTheScriptAndTheLiveKey) {
    button.addPress({ButtonPress::Trigger::AfterHandlerCalls, 2, 2});           // handler calls 3 and 4
    button.addPress({ButtonPress::Trigger::AtTime, 50 * kMillisecond, kMillisecond});  // 50 ms to 51 ms
    struct Step { std::uint64_t now; bool live; std::uint32_t expected; };
    // A timed press includes its start and excludes its end: pressed at 50 ms, released at exactly
    // 51 ms. The last step is outside both scripted presses, so its 1 comes from the live key.
    const Step steps[] = {
        {0, false, 0}, {0, false, 0}, {0, false, 1}, {0, false, 1}, {0, false, 0},
        {50 * kMillisecond - 1, false, 0}, {50 * kMillisecond, false, 1}, {51 * kMillisecond - 1, false, 1},
        {51 * kMillisecond, false, 0}, {60 * kMillisecond, true, 1},
    };
    int handlerCall = 0;
    for (const Step& step : steps) {
        button.handlerCallBegins();
        ++handlerCall;
        environment.now = step.now;
        button.setLive(step.live);
        EXPECT_EQ(call(128), step.expected) << "handler call " << handlerCall;
    }
    EXPECT_THROW(button.addPress({ButtonPress::Trigger::AtTime, 0, 0}), std::invalid_argument);
}

TEST_F(HostTest, SetLampSwitchesKnownLampsAndRefusesOthers) {
    call(96, {0, 1});
    call(96, {1, 3});
    EXPECT_EQ(lamps.mode(LampId::Green), LampMode::On);
    EXPECT_EQ(lamps.mode(LampId::Red), LampMode::BlinkFast);
    // Lamp 2 and mode 4 are both refused with a note instead of an exception, and the red lamp
    // keeps the mode it had.
    call(96, {2, 0});
    call(96, {1, 4});
    EXPECT_EQ(lamps.mode(LampId::Red), LampMode::BlinkFast);
    EXPECT_EQ(counter.noted(), 2u);
    call(96, {0, 0});  // the way back to the menu switches both off
    call(96, {1, 0});
    EXPECT_EQ(lamps.mode(LampId::Green), LampMode::Off);
    EXPECT_EQ(lamps.mode(LampId::Red), LampMode::Off);
}

}  // namespace
}  // namespace beamdraw::device
