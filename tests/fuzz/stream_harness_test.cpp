// The byte-stream fuzzer's device (fuzz/stream_harness.h) on the real image: what an input's
// first byte asks of the device shows in the handler calls it takes, and a device taken back
// to its snapshot runs every input as a device made for that input alone would: the same
// verdict, instructions executed and device time at the end, every counter of the image's
// edge map the same, and the same lines and branch directions, whatever ran on it before.
#include "stream_harness.h"

#include "firmware_rig.h"

#include "emu/coverage/both_observers.h"
#include "emu/coverage/edge_map.h"
#include "emu/coverage/image_coverage.h"
#include "emu/memory/memory_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace beamdraw::fuzz {
namespace {

using Input = std::vector<std::uint8_t>;

Input input(std::uint8_t first, std::string_view stream) {
    Input bytes(stream.size() + 1, first);
    std::copy(stream.begin(), stream.end(), bytes.begin() + 1);
    return bytes;
}

constexpr std::uint8_t kPauses = 0x80, kStretch = 0xF8, kPush = 0x04;
constexpr std::uint64_t kPause = 800'001;  // the empty polls of a wait that gives up

struct Case {
    const char* what;
    Input input;
    std::uint64_t handlerCalls;
};

// Handler calls as the receive loop takes bytes: one call takes a command whose bytes come
// within the wait; an idle call makes one poll, so a byte g polls late comes g calls late,
// and a wait gives up after 800001 empty polls, leaving the rest of its command to later calls.
const std::vector<Case>& cases() {
    using namespace std::string_view_literals;
    static const std::vector<Case> table{
        {"a command", input(0x00, "ClearLCD"), 1},
        {"a command 3 polls late, and each of its bytes", input(0x03, "ClearLCD"), 4},
        {"the button pushed after it", input(kPush, "ClearLCD"), 2},
        {"a pause inside a command", input(kPauses, "Print(3,4,par\xFFtly)"), 2},
        {"a pause between two commands", input(kPauses, "ClearLCD\0\xFF"
                                                         "ClearLCD"sv),
         1 + kPause + 1},
        {"a pause before the first command", input(kPauses, "\xFFPrint(1,1,ab)"), kPause + 1},
        {"a pause at the end, before the NUL added", input(kPauses, "Line\xFF"), 2},
        {"two pauses in a row inside a command", input(kPauses, "Pri\xFF\xFFnt"), 1 + kPause + 1},
        {"a pause with a gap of 1", input(kPauses | 0x01, "ab\xFF"
                                                          "c"),
         4},
        {"0xFF as a byte without pauses", input(0x00, "Print(1,1,\xFF\xFF)"), 1},
        {"0xFF as a byte in a stretched command", input(kStretch, "Print(1,1,\xFF"), 1},
        {"a stretched command", input(kStretch | kPush, "PixelGREEN(3,_,_,1,2,3,4,5,6"), 2},
    };
    return table;
}

TEST(StreamHarness, TakesTheBytesAsTheFirstByteAsks) {
    StreamHarness harness;
    for (const Case& c : cases()) {
        const StreamVerdict verdict = harness.run(c.input, nullptr);
        EXPECT_EQ(verdict.finding, "") << c.what;
        EXPECT_EQ(verdict.handlerCalls, c.handlerCalls) << c.what;
    }
}

// The directions of the branches on the line of the image's source `file` (under firmware/)
// that holds `text`, as the inputs, each on a device of its own, ran them together (how often
// each went; 0: never).
std::vector<std::uint64_t> directionsAt(const std::vector<Input>& inputs, const std::string& file,
                                        std::string_view text) {
    std::ifstream source(std::string(BEAMDRAW_FIRMWARE_SOURCES) + "/" + file);
    std::uint32_t line = 0, number = 0;
    for (std::string read; line == 0 && std::getline(source, read);)
        if (++number, read.find(text) != std::string::npos) line = number;
    EXPECT_NE(line, 0u) << "no line of " << file << " holds " << text;

    coverage::ImageCoverage coverage(test::firmwareImage());
    for (const Input& in : inputs) {
        auto lines = coverage.record();
        lines->restart();
        StreamHarness harness(StreamHarness::Devices::Fresh);
        EXPECT_EQ(harness.run(in, lines.get()).finding, "");
    }
    std::vector<std::uint64_t> directions;
    const coverage::Tracefile tracefile = coverage.tracefile();
    for (const auto& [path, covered] : tracefile.files())
        if (path.ends_with("firmware/" + file))
            for (const auto& [key, count] : covered.branches)
                if (std::get<0>(key) == line) directions.push_back(count.value_or(0));
    EXPECT_FALSE(directions.empty()) << "no branch on the line of " << text;
    return directions;
}

bool everyWay(const std::vector<std::uint64_t>& directions) {
    return std::ranges::none_of(directions, [](std::uint64_t n) { return n == 0; });
}

// The receive wait gives up only when the sender pauses, and what it received is then kept
// for later calls: a pause in the input is what reaches both (an input can have the sender
// pause nowhere else).
TEST(StreamHarness, APauseRunsOutTheWaitAndKeepsThePartialCommand) {
    const std::string_view command = "Print(3,4,par\xFFtly)";
    for (const std::string_view line : {"goto received", "if (gCommand[gNext - 1] == '\\0')"}) {
        EXPECT_TRUE(everyWay(directionsAt({input(kPauses, command)}, "Application.cpp", line)))
            << "paused, every direction of the line of " << line << " runs";
        EXPECT_FALSE(everyWay(directionsAt({input(0x00, command)}, "Application.cpp", line)))
            << "without a pause, a direction of the line of " << line << " never runs";
    }
}

// The clocks at set-up take the register layer's clock reading every way: the PLL fed by
// the crystal, halved or not, and (start-up 7 alone) by HSI/2.
TEST(StreamHarness, TheStartUpsReadTheClockEveryWay) {
    std::vector<Input> startUps;
    for (std::uint8_t startUp = 0; startUp < 8; ++startUp) startUps.push_back(input(startUp << 3, "ClearLCD"));
    const std::string line = "if (cfgr & CFGR_PLLSRC)";
    EXPECT_TRUE(everyWay(directionsAt(startUps, "stm32f10x/rcc.cpp", line)));
    startUps.pop_back();
    EXPECT_FALSE(everyWay(directionsAt(startUps, "stm32f10x/rcc.cpp", line))) << "the table's speeds alone";
}

// What an observer of the image's blocks sees of one input.
struct Seen {
    StreamVerdict verdict;
    std::vector<std::uint8_t> edges;  // every cell of the map
    std::vector<std::uint64_t> executed;  // per halfword of the slot
    std::vector<std::uint64_t> directions;  // taken, fall-through, per branch
    bool operator==(const Seen&) const = default;
};

// Where two observations part, for a failure's message.
std::string firstDifference(const Seen& a, const Seen& b) {
    if (!(a.verdict == b.verdict))
        return "verdict: '" + a.verdict.finding + "' after " + std::to_string(a.verdict.handlerCalls) + " calls, " +
               std::to_string(a.verdict.executed) + " instructions and " + std::to_string(a.verdict.picoseconds) +
               " ps against '" + b.verdict.finding + "' after " + std::to_string(b.verdict.handlerCalls) + " calls, " +
               std::to_string(b.verdict.executed) + " instructions and " + std::to_string(b.verdict.picoseconds) + " ps";
    for (std::size_t i = 0; i < a.edges.size(); ++i)
        if (a.edges[i] != b.edges[i])
            return "edge map cell " + std::to_string(i) + ": " + std::to_string(a.edges[i]) + " against " +
                   std::to_string(b.edges[i]);
    for (std::size_t i = 0; i < a.executed.size(); ++i)
        if (a.executed[i] != b.executed[i])
            return "the instruction at slot offset " + std::to_string(2 * i) + " ran " + std::to_string(a.executed[i]) +
                   " times against " + std::to_string(b.executed[i]);
    for (std::size_t i = 0; i < a.directions.size(); ++i)
        if (a.directions[i] != b.directions[i])
            return "branch " + std::to_string(i / 2) + (i % 2 ? " went on " : " jumped ") +
                   std::to_string(a.directions[i]) + " times against " + std::to_string(b.directions[i]);
    return "nothing";
}

// One edge map and one line recording for all inputs, restarted for each, as the fuzzer keeps them.
class Observer {
public:
    Observer()
        : slot_(coverage::slotBytes(test::firmwareImage())),
          edges_(cells_, slot_, emu::memory_map::kSlot.base),
          coverage_(test::firmwareImage()),
          lines_(coverage_.record()),
          both_(edges_, *lines_) {}

    Seen run(StreamHarness& harness, const Input& input) {
        cells_.fill(0);
        lines_->commit();  // counts from zero
        edges_.restart();
        lines_->restart();
        Seen seen;
        seen.verdict = harness.run(input, &both_);
        seen.edges.assign(cells_.begin(), cells_.end());
        const coverage::BlockCounts& counts = std::as_const(*lines_).counts();
        const auto slot = emu::memory_map::kSlot;
        for (std::uint32_t at = slot.base; at < slot.base + slot.size; at += 2) seen.executed.push_back(counts.executed(at));
        for (const auto& d : counts.directions()) {
            seen.directions.push_back(d.taken);
            seen.directions.push_back(d.fallThrough);
        }
        return seen;
    }

private:
    std::array<std::uint8_t, coverage::EdgeMap::kCells> cells_{};
    std::vector<std::uint8_t> slot_;
    coverage::EdgeMap edges_;
    coverage::ImageCoverage coverage_;
    std::unique_ptr<coverage::ImageCoverage::Recording> lines_;
    coverage::BothObservers both_;
};

std::vector<Input> seedsAndCases() {
    std::vector<Input> inputs;
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(BEAMDRAW_STREAM_SEEDS)) seeds.push_back(entry.path());
    std::sort(seeds.begin(), seeds.end());
    for (const auto& seed : seeds) {
        std::ifstream in(seed, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_GE(inputs.size(), 3u) << "the seeds of " << BEAMDRAW_STREAM_SEEDS;
    for (const Case& c : cases()) inputs.push_back(c.input);
    // Every start-up, and each once more after the others have run on their devices.
    for (std::uint8_t startUp = 0; startUp < 8; ++startUp)
        inputs.push_back(input(static_cast<std::uint8_t>(startUp << 3), "PixelRED(2,_,_,5,6,7,8)"));
    for (std::uint8_t startUp = 0; startUp < 8; ++startUp)
        inputs.push_back(input(static_cast<std::uint8_t>(startUp << 3 | 0x02), "LineBLUE(1,2,003,004)"));
    return inputs;
}

TEST(StreamHarness, ARestoredDeviceRunsEachInputAsAFreshOne) {
    const std::vector<Input> inputs = seedsAndCases();
    Observer observer;
    std::vector<Seen> fresh;
    {
        StreamHarness harness(StreamHarness::Devices::Fresh);
        for (const Input& in : inputs) fresh.push_back(observer.run(harness, in));
    }
    // In order, then backwards on the same devices: each restore follows another input's run.
    StreamHarness harness;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Seen seen = observer.run(harness, inputs[i]);
        ASSERT_EQ(fresh[i].verdict.finding, "") << "input " << i;
        EXPECT_TRUE(seen == fresh[i]) << "input " << i << " of " << inputs.size() << ": "
                                      << firstDifference(seen, fresh[i]);
    }
    for (std::size_t i = inputs.size(); i-- > 0;) {
        const Seen seen = observer.run(harness, inputs[i]);
        EXPECT_TRUE(seen == fresh[i]) << "input " << i << " of " << inputs.size()
                                      << ", backwards: " << firstDifference(seen, fresh[i]);
    }
}

}  // namespace
}  // namespace beamdraw::fuzz
