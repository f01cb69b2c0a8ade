// The machine on the fixture image: descriptor and entry calls, host service calls through
// the table at 0x100, guest memory as the host sees it, register-access observers, the
// receive wait bound, and independence of machines.
#include "fixture.h"

#include "emu/link/poll_paced_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace beamdraw::emu::test {
namespace {

namespace map = memory_map;

TEST(Machine, ReadsTheDescriptorAndCallsItsEntries) {
    FixtureMachine f;
    const Descriptor d = f.machine.descriptor();
    EXPECT_EQ(d.title, "Fixture");
    // The comparison includes bit 0, which marks Thumb code; a descriptor entry without it faults
    // when called.
    EXPECT_EQ(d.initEntry, f.machine.symbolAddress("fixture_init"));
    EXPECT_EQ(d.handlerEntry, f.machine.symbolAddress("fixture_handler"));
    EXPECT_EQ(d.fourth, 3u);
    EXPECT_EQ(f.machine.callInit(), 4u);
    EXPECT_EQ(f.machine.callHandler(), 1u);
}

TEST(Machine, StartsAsTheHostHandsOver) {
    FixtureMachine f;
    // Comparing the whole register also shows that no other peripheral clock is on at the start.
    EXPECT_EQ(f.machine.rcc().value(Rcc::APB2ENR), Rcc::IOPAEN) << "port A's clock runs";
    EXPECT_EQ(f.machine.clock().hz(), 8'000'000u);
    EXPECT_EQ(f.run("read_word", {map::kServiceTablePointer}), map::kServiceTable.base)
        << "the image finds the service table through 0x100";
}

class ServiceSlots : public testing::TestWithParam<unsigned> {};

// Table entries are four bytes apart and stubs two. For slot 70 the word at table base + 280 must
// hold stub base + 140 with bit 0 set, since the image branches to it in Thumb state.
TEST_P(ServiceSlots, ReachTheHostWithFiveArgumentsAndReturnItsResult) {
    const unsigned slot = GetParam();
    FixtureMachine f;
    f.host.answer = [](const ServiceCall& call, GuestMemory&) { return 1000u + call.slot; };
    EXPECT_EQ(f.run("read_word", {map::kServiceTable.base + 4 * slot}), (map::kServiceStubs.base + 2 * slot) | 1);

    // The fixture function adds one to what the service returns: for slot 70 the host answers 1070
    // and the call gives 1071. The extra one proves that image code ran after the service.
    EXPECT_EQ(f.run("call_service", {slot}), 1000u + slot + 1) << "the result reaches r0 and the image goes on";
    ASSERT_EQ(f.host.calls.size(), 1u);
    EXPECT_EQ(f.host.calls[0].slot, slot);
    // The ARM calling convention passes four arguments in r0 to r3 and the fifth on the stack, so
    // 55 checks that the host also reads the image's stack.
    EXPECT_EQ(f.host.calls[0].args, (std::array<std::uint32_t, 5>{11, 22, 33, 44, 55}));
}

INSTANTIATE_TEST_SUITE_P(Machine, ServiceSlots, testing::Values(0, 6, 70, 128, 193, 255));

// The exact type matters: a host's own exception must not come out as a firmware fault or a
// general error.
TEST(Machine, AHostServiceExceptionStopsTheRunAndComesOutUnchanged) {
    FixtureMachine f;
    f.host.answer = [](const ServiceCall&, GuestMemory&) -> std::uint32_t { throw std::domain_error("no slot 9"); };
    EXPECT_THROW(f.run("call_service", {9}), std::domain_error);

    f.host.answer = [](const ServiceCall&, GuestMemory&) { return 41u; };
    EXPECT_EQ(f.run("call_service", {9}), 42u) << "the machine can be called again";
}

// The service is answered while the outer call is still running, so the inner run is a nested call
// on the same machine. The machine refuses it with a logic_error, which then leaves through the
// outer call like any other host exception.
TEST(Machine, AHostServiceCannotCallIntoTheImage) {
    FixtureMachine f;
    f.host.answer = [&](const ServiceCall&, GuestMemory&) { return f.run("fixture_init"); };
    EXPECT_THROW(f.run("call_service", {1}), std::logic_error);
}

TEST(Machine, GuestMemoryAsTheHostSeesIt) {
    FixtureMachine f;
    GuestMemory& memory = f.machine.memory();

    const std::string version = "V 2.0";
    const std::vector<std::uint8_t> text(version.begin(), version.end() + 1);
    const std::uint32_t constant = memory.placeHostConstant(text);
    EXPECT_TRUE(map::kHostConstants.contains(constant, text.size()));
    EXPECT_EQ(memory.placeHostConstant(text), constant) << "the same bytes share one address";
    EXPECT_NE(memory.placeHostConstant(std::vector<std::uint8_t>{1, 2}), constant);
    EXPECT_EQ(memory.readCString(constant, 64), version);
    // Reaching the length limit before the NUL is no error; the string is just cut there.
    EXPECT_EQ(memory.readCString(constant, 3), "V 2");
    // The word is little-endian: 0x56 'V', 0x20 space, 0x32 '2', 0x2E '.'.
    EXPECT_EQ(f.run("read_word", {constant}), 0x2E322056u) << "the image reads it";

    const std::uint32_t local = map::kHostStack.base + 16;
    memory.write32(local, 0xCAFEF00D);  // as a service fills the image's local variables
    EXPECT_EQ(f.run("read_word", {local}), 0xCAFEF00Du);
    EXPECT_EQ(memory.read(local, 2), (std::vector<std::uint8_t>{0x0D, 0xF0}));
    // Host flash and the slot are adjacent: one read may span both.
    EXPECT_EQ(memory.read(map::kSlot.base - 2, 4).size(), 4u);

    EXPECT_THROW(memory.write32(map::kSlot.base, 0), GuestMemoryError) << "services write RAM only";
    // The start lies in RAM but the last two of the four bytes do not; the whole range has to fit.
    EXPECT_THROW(memory.write32(map::kRam.end() - 2, 0), GuestMemoryError);
    EXPECT_THROW(memory.read(0x30000000, 4), GuestMemoryError);
    EXPECT_THROW(memory.read(map::kRam.end() - 2, 4), GuestMemoryError);
    // Adding this length to the address would wrap around, so a bounds check on the plain sum
    // could let it through.
    EXPECT_THROW(memory.read(map::kRam.base, SIZE_MAX), GuestMemoryError) << "a length beyond any memory";
    // Fills the last four bytes of RAM with 'A', so a string read with a limit of 8 runs out of
    // memory before it meets a NUL or its limit.
    memory.write32(map::kRam.end() - 4, 0x41414141);
    EXPECT_THROW(memory.readCString(map::kRam.end() - 4, 8), GuestMemoryError) << "no NUL before RAM ends";
}

TEST(Machine, ObserversSeeRegisterAccessesInOrder) {
    FixtureMachine f;
    std::vector<RegisterAccess> seen;
    const auto id = f.machine.bus().subscribe([&](const RegisterAccess& a) { seen.push_back(a); });
    f.run("write_registers");

    struct Expected {
        std::string_view peripheral, name;
        std::uint32_t offset;
        unsigned size;
        bool write;
        std::uint32_t value;
    };
    // Setting bits in APB2ENR shows up as a read and then a write. The offset is that of the
    // access itself, not of the register: BSRR starts at 0x10, so the byte at 0x11 sets pin 8 and
    // the halfword at 0x12 resets pin 0.
    const Expected expected[] = {
        {"RCC", "APB2ENR", 0x18, 4, false, Rcc::IOPAEN},
        {"RCC", "APB2ENR", 0x18, 4, true, Rcc::IOPAEN | 0x4021},
        {"GPIOD", "BSRR", 0x11, 1, true, 0x01},
        {"GPIOD", "BSRR", 0x12, 2, true, 0x0001},
        {"USART1", "CR1", 0x0C, 2, true, 0x200C},
    };
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].peripheral, expected[i].peripheral);
        EXPECT_EQ(seen[i].name, expected[i].name);
        EXPECT_EQ(seen[i].offset, expected[i].offset);
        EXPECT_EQ(seen[i].size, expected[i].size);
        EXPECT_EQ(seen[i].write, expected[i].write);
        EXPECT_EQ(seen[i].value, expected[i].value);
        EXPECT_GT(seen[i].instructions, 0u);
        // Accesses carry the instruction count at which they came, and it must not run backwards.
        if (i > 0) {
            EXPECT_GE(seen[i].instructions, seen[i - 1].instructions);
        }
    }
    // The old IOPAEN bit, 0x4, joined with 0x4021 gives 0x4025.
    EXPECT_EQ(f.machine.rcc().value(Rcc::APB2ENR), 0x4025u);
    EXPECT_EQ(f.machine.gpioD().value(Gpio::ODR), 0x0100u);
    EXPECT_TRUE(f.machine.usart1().receiving());

    f.machine.bus().unsubscribe(id);
    f.run("write_registers");
    // The second run makes register accesses again, but after unsubscribing none of them reaches
    // the list.
    EXPECT_EQ(seen.size(), std::size(expected));
}

// The gap is the number of polls that find nothing before the byte arrives; emptyPolls is what the
// image's own counter must show afterwards.
struct WaitCase {
    const char* name;
    std::uint64_t gap;
    std::uint32_t result;
    std::uint32_t emptyPolls;
};

class ReceiveWait : public testing::TestWithParam<WaitCase> {};

// The firmware's wait: a byte the 800001st poll finds is taken; 800001 empty polls end it.
TEST_P(ReceiveWait, EndsAfterExactly800001EmptyPolls) {
    const WaitCase& c = GetParam();
    FixtureMachine f;
    f.machine.usart1().write(Usart::CR1, 2, Usart::UE | Usart::RE);
    auto source = std::make_shared<PollPacedSource>();
    source->push({c.gap, 'Z'});
    f.machine.usart1().connect(source);

    EXPECT_EQ(f.run("poll_receiver"), c.result);
    EXPECT_EQ(f.machine.readSymbol32("poll_count"), c.emptyPolls);
}

// The two cases lie one poll apart on either side of the bound. After 800,000 empty polls the next
// one still takes the byte; with 800,001 the wait has already given up and returns 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Machine, ReceiveWait,
                         testing::Values(WaitCase{"byte_on_poll_800001", 800'000, 'Z', 800'000},
                                         WaitCase{"timeout_after_800001_empty_polls", 800'001, 0xFFFFFFFF,
                                                  800'001}),
                         [](const testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST(Machine, MachinesShareNothing) {
    FixtureMachine first, second;
    EXPECT_EQ(first.run("store_allowed"), 1u);
    EXPECT_EQ(first.run("store_allowed"), 2u);
    EXPECT_EQ(second.run("store_allowed"), 1u);
    EXPECT_EQ(first.machine.readSymbol32("data_word"), 2u);
    EXPECT_EQ(second.machine.readSymbol("data_word"), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    // The first machine made the same call twice and the second once. Reading symbols from the
    // host runs no instructions, so the counts are exactly two to one.
    EXPECT_EQ(first.machine.instructions(), 2 * second.machine.instructions());
    EXPECT_THROW(first.machine.symbolAddress("gNowhere"), std::out_of_range);
    // Five arguments are one more than the calling convention passes in registers.
    EXPECT_THROW(first.machine.call(first.machine.symbolAddress("fixture_init"), {1, 2, 3, 4, 5}),
                 std::invalid_argument);
}

// Idle skip takes a call as repeating only when it leaves RAM as it found it. A store into a
// page the image owns in part (read-only to the CPU, each store let through by the guard's
// hook) is seen as any other: a call that counts in RAM runs every time, while one that
// changes nothing is taken at once.
TEST(Machine, OnlyACallThatLeavesRamAsItFoundItIsTakenAsARepeat) {
    // Asks for a fixed number of calls of one entry and counts how many of them the machine took
    // as repeats instead of running them.
    class Calls final : public CallCycle {
    public:
        Calls(std::uint32_t entry, std::uint64_t calls) : entry_(entry), left_(calls) {}
        std::optional<GuestCall> next(std::optional<std::uint32_t> result) override {
            // The first request comes with no result because nothing has run yet; each later one
            // reports a finished call, so only those count down.
            if (result && --left_ == 0) return std::nullopt;
            return GuestCall{entry_, {}};
        }
        bool takesRepeats() const override { return true; }
        // Accepts as many repeats as are offered and still wanted. With 49 calls left and 100
        // offered it takes 49 and leaves 1, which next() counts down to 0 to end the run. With
        // none taken, left_ must stay untouched, as subtracting one from an unsigned zero would
        // wrap.
        std::uint64_t repeat(const RepeatedCall& repeated) override {
            const std::uint64_t calls = std::min(repeated.most, left_);
            if (calls > 0) left_ -= calls - 1;  // the last one's result comes to next()
            repeats += calls;
            return calls;
        }
        std::uint64_t repeats = 0;

    private:
        std::uint32_t entry_;
        std::uint64_t left_;
    };
    for (const char* function : {"fixture_handler", "bump_data_word"}) {
        SCOPED_TRACE(function);
        FixtureMachine f;
        // The low ten bits must be zero, which places data_word at the very start of a 1 KiB page.
        ASSERT_EQ(f.machine.symbolAddress("data_word") & ~0x3FFu, f.machine.symbolAddress("data_word"))
            << "data_word shares its page with RAM the image does not own";
        Calls calls(f.machine.symbolAddress(function), 50);
        ASSERT_EQ(f.machine.run(calls), Machine::RunEnd::Finished);
        const bool bumps = std::string_view(function) == "bump_data_word";
        // A bumping call wrongly taken as a repeat would skip its store and leave the count below
        // 50.
        EXPECT_EQ(f.machine.readSymbol32("data_word"), bumps ? 50u : 0u);
        // The unchanging handler is the counter-check: without it, a machine that took no repeats
        // whatever would pass too. The bound of 40 out of 50 leaves room for the calls that run
        // before repetition is recognised.
        if (bumps)
            EXPECT_EQ(calls.repeats, 0u);
        else
            EXPECT_GT(calls.repeats, 40u) << "the machine takes repeats at all";
    }
}

}  // namespace
}  // namespace beamdraw::emu::test
