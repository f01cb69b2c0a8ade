// Beaming a picture: the reduction to the device's inks in the device's orientation,
// pictures that cannot be read, and the round trip: the picture encoded, sent through the
// simulator running the real image, and the screen pixel for pixel the preview (and the
// reduced picture), for drawn pictures and every picture of tests/send/pictures.
#include "test_pictures.h"

#include "picture/decode.h"
#include "picture/picture_pipeline.h"

#include "sim_rig.h"

#include "device/colour.h"
#include "device/display.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace beamdraw::send::test {
namespace {

using sim::test::TempFolder;

// The expected ink is worked out by hand from the four-by-two picture and not taken from the
// preview, so a flipped, mirrored or off-centre reduction fails at the pixel where it differs.
TEST(Picture, ScalesToFitInTheDevicesOrientationWithInksOnWhite) {
    TempFolder folder;
    // Four by two: a black top row; red, green, blue and a transparent pixel below.
    const auto path = folder.file("small.png");
    // The transparent pixel holds black in its colour channels. It comes out white only if the
    // transparency is laid over white; a reduction that dropped the alpha would give black ink
    // here.
    writePicture(path, 4, 2, [](unsigned x, unsigned y) -> Rgba {
        if (y == 0) return {0, 0, 0, 255};
        return std::array<Rgba, 4>{Rgba{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 0}}[x];
    });
    PictureSettings settings;
    settings.resampling = Resampling::Area;
    const InkScreen screen = makePicture(loadPicture(path), settings).chosen.screen;
    // 32 screen pixels a picture pixel: 128 x 64, centred, so picture rows 32..95 from the top.
    for (unsigned y = 0; y < 128; ++y) {
        for (unsigned x = 0; x < 128; ++x) {
            // The screen counts y from the bottom and the picture from the top: y = 127 is row 0,
            // and y = 95 is row 32, the first one the picture covers.
            const unsigned row = 127 - y;  // from the top
            Ink expected = Ink::White;
            if (row >= 32 && row < 64) expected = Ink::Black;
            // The division turns a screen column into a picture column: x = 70 gives 2, blue. Rows
            // outside 32..95 keep the white set above.
            if (row >= 64 && row < 96) expected = std::array{Ink::Red, Ink::Green, Ink::Blue, Ink::White}[x / 32];
            // Stops at the first wrong pixel, where a shifted picture would otherwise report
            // thousands.
            ASSERT_EQ(screen.at(x, y), expected) << "pixel (" << x << ", " << y << ")";
        }
    }
}

TEST(Picture, RefusesWhatIsNoPicture) {
    TempFolder folder;
    const auto text = folder.write("notes.png", "not a picture\n");
    EXPECT_THROW(loadPicture(text), PictureError);
    EXPECT_THROW(loadPicture(folder.file("missing.png")), PictureError);
    // Opening a FIFO for reading blocks until a writer comes, and none does here, so a loader that
    // just opened the path would hang the test.
    ASSERT_EQ(::mkfifo(folder.file("pipe.png").c_str(), 0600), 0);
    EXPECT_THROW(loadPicture(folder.file("pipe.png")), PictureError) << "a FIFO is refused, not waited on";
    // This device never reaches an end of file, so reading it to the end would never finish.
    EXPECT_THROW(loadPicture("/dev/zero"), PictureError);
}

// Gives the RGB565 value a lit pixel must have: red fills the top five bits, green the middle six,
// blue the low five. An ink without a case of its own counts as white.
device::Rgb565 displayColour(Ink ink) {
    switch (ink) {
    case Ink::Black: return device::kBlack;
    case Ink::Red: return 0xF800;
    case Ink::Green: return 0x07E0;
    case Ink::Blue: return 0x001F;
    default: return device::kWhite;
    }
}

struct RoundTrip {
    const char* name;
    unsigned width, height;
    // Null when file is set; width and height are then zero and go unread.
    Rgba (*picture)(unsigned, unsigned);  // drawn here, or
    const char* file;                     // one of tests/send/pictures
    Dither dither;
};

class PictureRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Ties three results together: the reduced inks, the preview, and the screen the simulator ends
// with after receiving the encoded commands.
TEST_P(PictureRoundTrip, TheScreenIsThePreview) {
    const RoundTrip& c = GetParam();
    TempFolder folder;
    auto path = folder.file("picture.png");
    if (c.file) path = testPicture(c.file);
    else writePicture(path, c.width, c.height, c.picture);
    PictureSettings settings;
    settings.dither = c.dither;
    const PictureResult result = makePicture(loadPicture(path), settings);
    // Both references point into result, which has to outlive them.
    const InkScreen& wanted = result.chosen.screen;
    const Encoding& encoding = result.chosen.encoding;
    const device::Display preview = result.preview();
    // The preview is the reference for the simulated screen below, so the test ends here if it
    // already differs from the reduced inks.
    ASSERT_TRUE(inksOf(preview) == wanted) << "the commands do not draw the reduced picture";
    // Strictly fewer bytes than the point encoding of the same screen; a tie fails.
    EXPECT_LT(encoding.wireBytes(), encodeAsPoints(wanted).wireBytes());

    std::string script;
    for (const std::string& command : encoding.commands) script += command + "\n";
    const auto run = sim::test::simulate(folder, script);
    // With no byte lost on the link, a differing pixel cannot be put down to an overrun.
    EXPECT_EQ(run.report.link.overruns, 0u) << run.summary;
    EXPECT_EQ(run.report.commandsDrawn, encoding.commands.size()) << run.summary;
    unsigned wrong = 0;
    for (unsigned y = 0; y < 128; ++y)
        for (unsigned x = 0; x < 128; ++x) {
            EXPECT_EQ(preview.pixel(x, y), displayColour(wanted.at(x, y)));
            // The right side runs only for a differing pixel, so wrong counts them all while the
            // first four alone are printed: the fifth makes it 5, which is not below 5.
            if (run.pixel(x, y) != preview.pixel(x, y) && ++wrong < 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << run.pixel(x, y) << ", the preview "
                              << preview.pixel(x, y);
        }
    EXPECT_EQ(wrong, 0u);
}

// The names become part of the test names, so they have to be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Pictures, PictureRoundTrip,
                         ::testing::Values(RoundTrip{"Scene", 256, 200, scene, nullptr, Dither::None},
                                           RoundTrip{"GradientDithered", 128, 24, gradient, nullptr, Dither::Diffusion},
                                           RoundTrip{"GradientNearest", 128, 128, gradient, nullptr, Dither::None},
                                           RoundTrip{"Photo", 0, 0, nullptr, "photo.jpg", Dither::None},
                                           RoundTrip{"PhotoOrdered", 0, 0, nullptr, "photo.jpg", Dither::Ordered},
                                           RoundTrip{"PhotoDiffused", 0, 0, nullptr, "photo.jpg", Dither::Diffusion},
                                           RoundTrip{"GradientScene", 0, 0, nullptr, "gradient.png", Dither::None},
                                           RoundTrip{"GradientSceneOrdered", 0, 0, nullptr, "gradient.png", Dither::Ordered},
                                           RoundTrip{"Logo", 0, 0, nullptr, "logo.webp", Dither::None},
                                           RoundTrip{"LineDrawing", 0, 0, nullptr, "drawing.gif", Dither::None},
                                           RoundTrip{"Screenshot", 0, 0, nullptr, "screenshot.bmp", Dither::None}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace beamdraw::send::test
