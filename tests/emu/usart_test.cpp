// USART1's receiver and transmitter, and the poll-paced byte source the tests drive it with.
#include "emu/link/poll_paced_source.h"
#include "emu/peripherals/usart.h"

#include <gtest/gtest.h>

namespace beamdraw::emu {
namespace {

// Turns on both the receiver and the transmitter. A byte is accepted only while UE and RE are both
// set, so the tests that expect RXNE start from here.
Usart receivingUsart() {
    Usart usart("USART1");
    usart.write(Usart::CR1, 2, Usart::UE | Usart::RE | Usart::TE);
    return usart;
}

std::uint32_t sr(Usart& usart) { return usart.read(Usart::SR, 2); }

TEST(Usart, ResetValues) {
    Usart usart("USART1");
    // 0x00C0 is TXE (0x80) plus TC (0x40): an idle transmitter reports itself empty and finished
    // before anything is sent.
    EXPECT_EQ(usart.read(Usart::SR, 4), 0x00C0u);
    for (auto offset : {Usart::DR, Usart::BRR, Usart::CR1, Usart::CR2, Usart::CR3, Usart::GTPR})
        EXPECT_EQ(usart.read(offset, 4), 0u) << usart.registerName(offset);
}

TEST(Usart, HoldsOneByteAndReportsOverrun) {
    Usart usart = receivingUsart();
    usart.arrive('A');
    EXPECT_EQ(sr(usart) & (Usart::RXNE | Usart::ORE), Usart::RXNE);
    EXPECT_EQ(sr(usart) & Usart::RXNE, Usart::RXNE) << "reading SR leaves RXNE set";

    usart.arrive('B');  // the receiver still holds 'A'
    EXPECT_EQ(sr(usart) & (Usart::RXNE | Usart::ORE), Usart::RXNE | Usart::ORE);
    EXPECT_EQ(usart.overruns(), 1u);
    EXPECT_EQ(usart.read(Usart::DR, 2), 'A') << "the waiting byte is kept, the new one lost";
    // SR was read above before DR, which is the order in which an STM32 clears ORE. RXNE needs
    // only the DR read.
    EXPECT_EQ(sr(usart) & (Usart::RXNE | Usart::ORE), 0u) << "reading DR clears RXNE and ORE";

    usart.arrive('C');
    EXPECT_EQ(usart.read(Usart::DR, 2), 'C');
}

TEST(Usart, WritingZeroClearsOnlyRxneAndTc) {
    Usart usart = receivingUsart();
    usart.arrive('A');
    usart.arrive('B');
    // A zero written to SR clears the flags that software may clear, RXNE and TC. TXE and ORE
    // ignore the write. The next check compares the whole register, so a stray flag fails it too.
    usart.write(Usart::SR, 2, 0);
    EXPECT_EQ(sr(usart), Usart::TXE | Usart::ORE);
    EXPECT_EQ(usart.read(Usart::DR, 2), 'A') << "the byte itself stays in DR";
}

TEST(Usart, ReceivesOnlyWithUeAndRe) {
    for (std::uint32_t cr1 : {0u, Usart::UE, Usart::RE}) {
        Usart usart("USART1");
        // With a gap of 0 the byte would come on the first SR read that asked the source. Finding
        // it still pending therefore shows that the source was not asked.
        auto source = std::make_shared<PollPacedSource>(std::initializer_list<PollPacedSource::Arrival>{{0, 'A'}});
        usart.connect(source);
        usart.write(Usart::CR1, 2, cr1);
        usart.arrive('X');
        EXPECT_EQ(sr(usart) & Usart::RXNE, 0u) << "CR1 " << cr1;
        EXPECT_EQ(source->pending(), 1u) << "source not asked with CR1 " << cr1;
        // Only the 'X' pushed in directly is counted, since the source's byte never left its
        // queue.
        EXPECT_EQ(usart.ignored(), 1u);
    }
}

TEST(Usart, RecordsTransmittedBytesWithTheTransmitterOn) {
    Usart usart("USART1");
    // TE is still off here, so 'x' is dropped and only 'y' shows up in the record.
    usart.write(Usart::DR, 2, 'x');
    usart.write(Usart::CR1, 2, Usart::UE | Usart::TE);
    usart.write(Usart::DR, 2, 'y');
    EXPECT_EQ(usart.transmitted(), (std::vector<std::uint8_t>{'y'}));
    EXPECT_EQ(sr(usart) & (Usart::TXE | Usart::TC), Usart::TXE | Usart::TC);
}

TEST(Usart, BaudRateFromBrr) {
    Usart usart("USART1");
    // A BRR of zero gives a rate of 0.0 instead of a division by zero.
    EXPECT_EQ(usart.baudRate(72'000'000), 0.0);
    // 0x3A9 is 937, which is sixteen times the divisor, so the rate is 72,000,000 / 937 =
    // 76,840.98.
    usart.write(Usart::BRR, 2, 0x3A9);  // 58 + 9/16 at 72 MHz
    EXPECT_NEAR(usart.baudRate(72'000'000), 76'841.0, 0.5);
}

TEST(Usart, RefusesRegistersItLacks) {
    Usart usart("USART1");
    // 0x1C is the first offset past GTPR, the last register. The write below is refused because it
    // straddles two halfwords.
    EXPECT_THROW(usart.read(0x1C, 4), RegisterAccessError);
    EXPECT_THROW(usart.write(Usart::SR + 1, 2, 0), RegisterAccessError);
}

// Reads SR until RXNE shows; returns how many reads that took.
std::uint64_t readsUntilByte(Usart& usart, std::uint64_t limit) {
    // Counting starts at 1, which leaves 0 free to mean that no byte came within the limit.
    for (std::uint64_t reads = 1; reads <= limit; ++reads)
        if (sr(usart) & Usart::RXNE) return reads;
    return 0;
}

class PollPacing : public testing::TestWithParam<std::uint64_t> {};

TEST_P(PollPacing, ByteAppearsOnTheReadAfterGapEmptyReads) {
    const std::uint64_t gap = GetParam();
    Usart usart = receivingUsart();
    auto source = std::make_shared<PollPacedSource>();
    source->push({gap, 'A'});
    source->push({gap, 'B'});
    usart.connect(source);

    // With a gap of 5, five reads find nothing and the sixth shows RXNE, so the result is 6. The
    // 10 spare reads let a late byte show up as a wrong count.
    EXPECT_EQ(readsUntilByte(usart, gap + 10), gap + 1);
    // Reads while 'A' waits do not count towards 'B's gap.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sr(usart) & Usart::RXNE, Usart::RXNE);
    EXPECT_EQ(source->emptyPolls(), 0u);
    EXPECT_EQ(usart.read(Usart::DR, 2), 'A');
    EXPECT_EQ(readsUntilByte(usart, gap + 10), gap + 1);
    EXPECT_EQ(usart.read(Usart::DR, 2), 'B');
    EXPECT_EQ(source->pending(), 0u);
    EXPECT_EQ(readsUntilByte(usart, 100), 0u) << "nothing more arrives";
}

INSTANTIATE_TEST_SUITE_P(Usart, PollPacing, testing::Values(0, 1, 5, 1000));

// A source fed while it is read (its taken bytes dropped in bulk) keeps the bytes' order.
TEST(PollPacedSource, BytesPushedWhileOthersAreTakenComeInOrder) {
    Usart usart = receivingUsart();
    auto source = std::make_shared<PollPacedSource>();
    usart.connect(source);
    std::string received;
    // ASSERT_EQ returns from the lambda only, so after a failure the test goes on to its later
    // checks. Each byte has a gap of 0 and must appear on the first read.
    const auto take = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(readsUntilByte(usart, 10), 1u);
            received += static_cast<char>(usart.read(Usart::DR, 2));
        }
    };
    source->pushText("abcde", 0, false);
    take(3);
    source->pushText("fg", 0, false);
    // Three of the five bytes are gone, so "de" and the new "fg" are waiting.
    EXPECT_EQ(source->pending(), 4u);
    take(2);
    source->pushText("hij", 0, false);
    take(5);
    EXPECT_EQ(received, "abcdefghij");
    EXPECT_EQ(source->pending(), 0u);
}

}  // namespace
}  // namespace beamdraw::emu
