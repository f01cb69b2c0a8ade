// The command model against the real image under emulation: a seeded corpus of random
// and adversarial commands, each sent to one running device and interpreted there; every
// drawing call the device makes must be the one the model predicts, and the pacing's
// instruction estimate must never fall short of what the call ran.
//
// The corpus is split into shards that CTest runs in parallel, each on a machine of its
// own that keeps running from command to command (as the device does, with the tails of
// longer commands left in its buffer).
#include "command_corpus.h"
#include "firmware_rig.h"

#include "command/interpreter_model.h"
#include "command/pacing.h"

#include <gtest/gtest.h>

namespace beamdraw::command::test {
namespace {

constexpr unsigned kShards = 8;
constexpr unsigned kCommandsPerShard = 12'500;  // 100,000 in all
constexpr std::uint64_t kSeed = 0xBEA3D7A3;

std::vector<beamdraw::test::RecordedCall> recorded(const Prediction& prediction) {
    std::vector<beamdraw::test::RecordedCall> calls;
    for (const HostCall& call : prediction.calls) calls.push_back({call.slot(), call.args, call.text});
    return calls;
}

std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (code >= 0x20 && code < 0x7F) {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", code);
            out += escaped;
        }
    }
    return out;
}

class Differential : public ::testing::TestWithParam<unsigned> {};

TEST_P(Differential, ModelAndImageMakeTheSameHostCalls) {
    beamdraw::test::FirmwareRig rig;
    CommandCorpus corpus(kSeed + GetParam());
    unsigned mismatches = 0;
    for (unsigned n = 0; n < kCommandsPerShard && mismatches < 5; ++n) {
        const std::string command = corpus.next();
        const Prediction predicted = predict(command);
        const auto drawn = rig.interpret(command);
        ASSERT_EQ(rig.gNext(), 0u) << "the command did not complete in one handler call: " << shown(command);
        const auto expected = recorded(predicted);
        if (drawn != expected) {
            ++mismatches;
            ADD_FAILURE() << "command " << n << ": " << shown(command) << "\nimage:\n"
                          << beamdraw::test::describe(drawn) << "model:\n" << beamdraw::test::describe(expected);
        }
        const std::uint64_t ran = rig.machine().lastCallInstructions();
        const std::uint64_t estimate = interpreterInstructions(command.size(), predicted);
        if (ran > estimate) {
            ++mismatches;
            ADD_FAILURE() << "the handler ran " << ran << " instructions, the estimate is " << estimate << ": "
                          << shown(command);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Differential, ::testing::Range(0u, kShards));

// The length bound as a pair: a keyword whose last letter is the 1099th byte is read, one
// whose last letter would be the 1100th is not (the device keeps 1099 bytes of a command),
// and the model says so, on the image and in its trap.
TEST(LengthBound, TheLastByteKeptIsThe1099th) {
    beamdraw::test::FirmwareRig rig;
    for (const std::size_t filler : {std::size_t{1091}, std::size_t{1092}}) {
        const std::string command = std::string(filler, 'x') + "ClearLCD";
        const bool kept = command.size() <= kMaxCommandText;
        const Prediction predicted = predict(command);
        const auto drawn = rig.interpret(command);
        EXPECT_EQ(drawn, recorded(predicted)) << command.size() << " bytes";
        EXPECT_EQ(drawn.size(), kept ? 1u : 0u) << command.size() << " bytes: the fill is read only when kept";
        EXPECT_EQ(predicted.has(Trap::CommandTooLong), !kept) << command.size() << " bytes";
        EXPECT_EQ(predicted.has(Trap::NoActionKeyword), !kept) << command.size() << " bytes";
    }
}

}  // namespace
}  // namespace beamdraw::command::test
