// The page's desk for the real device (beamdraw-send serve): a picture dropped on the page
// is made as `image` makes it, one at a time, however many workers bring one at once.
#include "sender_desk.h"
#include "test_pictures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace beamdraw::send::test {
namespace {

// How far the peak memory of a fresh process grows while `pictures` threads drop the same
// picture at once, in KiB (each in a child of its own, as a peak never comes down).
long peakGrowth(const std::string& bytes, int pictures) {
    int result[2];
    if (::pipe(result) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        SenderDesk desk(command::PaceSettings{});
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        std::vector<std::thread> workers;
        for (int i = 0; i < pictures; ++i) workers.emplace_back([&] { desk.picture(bytes, "flat.png"); });
        for (std::thread& worker : workers) worker.join();
        ::getrusage(RUSAGE_SELF, &after);
        const long growth = after.ru_maxrss - before.ru_maxrss;
        (void)!::write(result[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(result[1]);
    long growth = -1;
    if (::read(result[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return growth;
}

// A file of a few kilobytes decodes to 4 million pixels, some 50 MB at work: four dropped
// at once by four workers took nearly four times that (measured 3.7), one at a time 1.6 times
// (what a worker's allocations leave behind comes on top).
TEST(SenderDesk, MakesOneDroppedPictureAtATimeInBoundedMemory) {
    const auto path = std::filesystem::path(::testing::TempDir()) / "sender-desk-flat.png";
    writePicture(path, 2000, 2000, [](unsigned x, unsigned) { return Rgba{x < 1000 ? std::uint8_t{0} : std::uint8_t{255}, 0, 0, 255}; });
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(path);
    const long one = peakGrowth(bytes, 1);
    const long four = peakGrowth(bytes, 4);
    ASSERT_GT(one, 10'000) << "a picture this size takes memory to make";
    EXPECT_LT(four, 3 * one) << "one picture: " << one << " KiB, four at once: " << four << " KiB";
}

}  // namespace
}  // namespace beamdraw::send::test
