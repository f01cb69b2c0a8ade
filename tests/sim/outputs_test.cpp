// The watched picture: written while the device runs at most once per interval of wall
// time, and the last state always written at the end.
#include "outputs.h"
#include "sim_rig.h"

#include "device/display.h"

#include <gtest/gtest.h>

namespace beamdraw::sim::test {
namespace {

device::HostCallRecord fill() {
    device::HostCallRecord record;
    record.service = "Host_FillArea";
    return record;
}

TEST(WatchedPicture, AtMostOnePicturePerIntervalAndTheLastStateAtTheEnd) {
    TempFolder folder;
    const auto path = folder.file("screen.png");
    device::Display display;
    ScreenPicture picture(display, path, 1, std::chrono::hours(1));

    picture.writeIfChanged();
    EXPECT_EQ(picture.written(), 1u) << "the first picture goes out at once";
    display.fillArea(0, 0, 128, 128, 0xF800);
    picture.onHostCall(fill());
    picture.writeIfChanged();
    EXPECT_EQ(picture.written(), 1u) << "a change inside the interval waits";
    EXPECT_EQ(readPng(path).screenPixel(5, 5), 0xFFFF);

    picture.write();
    EXPECT_EQ(picture.written(), 2u);
    EXPECT_EQ(readPng(path).screenPixel(5, 5), 0xF800) << "the end writes the last state";

    ScreenPicture eager(display, folder.file("eager.png"), 2, std::chrono::nanoseconds(0));
    for (int change = 0; change < 3; ++change) {
        eager.onHostCall(fill());
        eager.writeIfChanged();
        eager.writeIfChanged();  // nothing changed since
    }
    EXPECT_EQ(eager.written(), 3u) << "without an interval, one picture per change";
}

}  // namespace
}  // namespace beamdraw::sim::test
