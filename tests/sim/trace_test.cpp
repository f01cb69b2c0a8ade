// The trace a run writes: one JSON object a line per host call, in the order the firmware
// made them, with the fields the device's trace writer gives them.
#include "command/script.h"
#include "sim_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace beamdraw::sim::test {
namespace {

// A line that is not valid JSON throws and fails the test. A file that cannot be opened gives an
// empty list, so callers have to check for that themselves.
std::vector<nlohmann::json> readTrace(const std::filesystem::path& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(Trace, RecordsEveryHostCallInOrderWithItsArguments) {
    TempFolder folder;
    const SimRun run = simulate(folder, "@pause-after-nul 3ms\nClearLCD\nPrint(10,20,Hi)\nLineRED(1,2,003,4)\n",
                                [&](SimConfig& c) {
                                    c.trace = folder.file("run.jsonl");
                                    c.costs.apply("leave=1ms");  // every call of the leave sequence but the lamps
                                });
    const auto trace = readTrace(folder.file("run.jsonl"));
    ASSERT_FALSE(trace.empty());

    std::uint64_t previous = 0;
    std::vector<nlohmann::json> effects;  // everything but the button polls
    for (const auto& call : trace) {
        // ASSERT, since the lines below read these fields.
        for (const char* field : {"t_ps", "slot", "service", "args", "result"}) ASSERT_TRUE(call.contains(field)) << call;
        EXPECT_GE(call["t_ps"].get<std::uint64_t>(), previous) << "time runs forward";
        previous = call["t_ps"];
        // Leaving the polls out keeps the list below independent of how often the application
        // looked at the button.
        if (call["service"] != "Host_ReadButton") effects.push_back(call);
    }
    // A null stands for arguments that are not compared. A call without arguments is therefore
    // written json::array(), as plain {} would make a null and switch the check off. The red of
    // LineRED appears as 0x00F8, which is 0xF800 with its two bytes swapped.
    const std::vector<std::pair<std::string, nlohmann::json>> expected{
        {"Host_SelectSpeed", {5}},
        {"Host_FillArea", {0, 0, 128, 128, 0xFFFF}},
        {"Host_DrawText", nullptr},  // the text's address is the firmware's
        {"Host_DrawSegment", {1, 2, 3, 4, 0x00F8}},
        {"Host_Leave1", nlohmann::json::array()},
        {"Host_Leave2", {1}},
        {"Host_SetLamp", {0, 0}},
        {"Host_SetLamp", {1, 0}},
        {"Host_Leave3", {1}},
        {"Host_Leave4", nlohmann::json::array()},
        {"Host_Leave5", nlohmann::json::array()},
        {"Host_Leave6", nlohmann::json::array()},
        {"Host_Leave7", {1}},
    };
    // ASSERT, because the loop and the fixed indexes below rely on all 13 calls being there.
    ASSERT_EQ(effects.size(), expected.size()) << run.summary;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(effects[i]["service"], expected[i].first) << "call " << i;
        if (!expected[i].second.is_null()) {
            EXPECT_EQ(effects[i]["args"], expected[i].second) << "call " << i;
        }
    }
    // The DrawText call, whose arguments the loop passed over. All but args[2], the address, are
    // checked here.
    const auto& text = effects[2];
    EXPECT_EQ(text["slot"], 39);
    EXPECT_EQ(text["text"], "Hi");
    EXPECT_EQ(text["args"][0], 10);
    EXPECT_EQ(text["args"][1], 20);
    EXPECT_EQ(text["args"][3], 3) << "length plus one";
    EXPECT_EQ(trace.back()["service"], "Host_Leave7") << "the leave sequence ends the trace";
    // Index 4 is Host_Leave1, so from 5 on each call is compared with the leave call before it. 1
    // ms is 1'000'000'000 ps; the lamp calls are exempt, as the cost does not cover them.
    for (std::size_t i = 5; i < effects.size(); ++i)
        EXPECT_GE(effects[i]["t_ps"].get<std::uint64_t>() - effects[i - 1]["t_ps"].get<std::uint64_t>(),
                  effects[i - 1]["service"] == "Host_SetLamp" ? 0u : 1'000'000'000u)
            << effects[i - 1]["service"] << " takes the --cost leave=1ms";
    // rfind with position 0 matches only at the start, so this is a prefix test.
    for (const auto& [service, calls] : run.report.hostCalls)
        EXPECT_EQ(service.rfind("Host_", 0), 0u) << service << ": every service the image calls has a name";
    // The leave sequence is the last nine calls, two of them for the lamps; the tenth from the end
    // is the read just before it.
    EXPECT_EQ(trace[trace.size() - 10]["result"], 1) << "the button read that made the application leave";
}

TEST(Trace, CanLeaveOutTheIdleButtonReads) {
    TempFolder folder;
    // The 50 ms pause gives the application time to poll an idle button, so there are reads to
    // leave out.
    simulate(folder, "@pause-after-nul 3ms\nClearLCD\n@pause 50ms\nLine(1,2,003,4)\n", [&](SimConfig& c) {
        c.trace = folder.file("run.jsonl");
        c.traceIdleButton = false;
    });
    std::vector<std::string> services;
    for (const auto& call : readTrace(folder.file("run.jsonl"))) services.push_back(call["service"]);
    // The one button read stands right before Host_Leave1, and none appears between the fill and
    // the line, where the pause is.
    const std::vector<std::string> expected{"Host_SelectSpeed", "Host_FillArea", "Host_DrawSegment", "Host_ReadButton",
                                            "Host_Leave1", "Host_Leave2", "Host_SetLamp", "Host_SetLamp",
                                            "Host_Leave3", "Host_Leave4", "Host_Leave5", "Host_Leave6", "Host_Leave7"};
    EXPECT_EQ(services, expected) << "only the read that found the button pushed stays";
}

TEST(Trace, IsNotLeftHalfWrittenWhenTheRunCannotStart) {
    TempFolder folder;
    SimConfig config;
    config.elf = firmwarePath();
    // The first line is a good command, so the script is refused for what follows it.
    config.script = folder.write("bad.txt", "Print(1,1,x)\n@wait 5ms\n");
    config.trace = folder.file("run.jsonl");
    std::ostringstream progress;
    // The constructor itself has to throw: run() is never reached, and the trace must not have
    // been created by then.
    EXPECT_THROW(Simulator(config, progress), command::ScriptError);
    // Looks at the whole folder rather than for run.jsonl alone, so a temporary file under another
    // name fails the test too.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename(), "bad.txt") << "nothing else is made";
}

}  // namespace
}  // namespace beamdraw::sim::test
