/*
 * Renders each picture with the sender's dithering modes and with ImageMagick's -remap, and judges
 * whether the sender does at least as well for the same air time. ImageMagick runs as a separate
 * program whose PNG results are read back as ink screens and put through the sender's own render,
 * which gives their error and air time. The lowest error among them sets the budget for a second
 * round of makePicture, and the better result of that round decides the verdict. A failed
 * ImageMagick run throws and ends the whole comparison.
 */
#include "picture_figures.h"

#include "program_run.h"

#include "picture/decode.h"
#include "picture/ink_matcher.h"
#include "picture/picture_pipeline.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace beamdraw::bench {
namespace {

using namespace std::chrono_literals;
using send::Ink;

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", value);
    return text;
}

// Air time is in picoseconds: 1,230,000,000,000 becomes 1.23 seconds.
PictureEntry entry(const std::string& who, const std::string& mode, const send::Rendering& r) {
    return {who, mode, r.error, double(r.airTime) / 1e12, r.encoding.wireBytes()};
}

// ImageMagick's 128 x 128 result as inks: each pixel exactly one of the five colours.
send::InkScreen inksOf(const send::Picture& p) {
    if (p.width != send::InkScreen::kSize || p.height != send::InkScreen::kSize)
        throw std::runtime_error("ImageMagick gave " + std::to_string(p.width) + " x " + std::to_string(p.height));
    send::InkScreen screen;
    for (unsigned row = 0; row < p.height; ++row)
        for (unsigned x = 0; x < p.width; ++x) {
            const std::uint8_t* c = &p.rgba[(std::size_t(row) * p.width + x) * 4];
            Ink ink = Ink::White;
            // Each channel is split at 128, so (255,0,0) is red. Two high channels, such as
            // yellow's (255,255,0), match no ink and throw; three leave the white set above.
            if (c[0] < 128 && c[1] < 128 && c[2] < 128) ink = Ink::Black;
            else if (c[0] >= 128 && c[1] < 128 && c[2] < 128) ink = Ink::Red;
            else if (c[0] < 128 && c[1] >= 128 && c[2] < 128) ink = Ink::Green;
            else if (c[0] < 128 && c[1] < 128 && c[2] >= 128) ink = Ink::Blue;
            else if (!(c[0] >= 128 && c[1] >= 128 && c[2] >= 128))
                throw std::runtime_error("ImageMagick's -remap gave a colour that is no ink");
            // The picture's rows count from the top and the screen's from the bottom: row 0 goes
            // to y = 127.
            screen.set(x, send::InkScreen::kSize - 1 - row, ink);
        }
    return screen;
}

}  // namespace

std::vector<PictureComparison> comparePictures(const std::filesystem::path& pictures,
                                               const std::vector<std::string>& names,
                                               const std::filesystem::path& convert,
                                               const std::filesystem::path& scratch) {
    const bool haveMagick = std::filesystem::exists(convert);
    const auto inks = scratch / "inks.png";
    if (haveMagick) {
        // One pixel of each ink side by side: the palette that every -remap below reads.
        const ProgramRun made = runProgram({convert.string(), "xc:white", "xc:black", "xc:red", "xc:lime", "xc:blue",
                                            "+append", "PNG24:" + inks.string()},
                                           60s);
        if (made.exitCode != 0) throw std::runtime_error("ImageMagick cannot make the inks:\n" + made.errors);
    }
    const command::PaceSettings pacing;
    std::vector<PictureComparison> out;
    for (const std::string& name : names) {
        const auto path = pictures / name;
        const send::Picture picture = send::decodePicture(send::readPictureBytes(path), name);
        PictureComparison c;
        c.picture = name;

        // As the sender chooses to resample it, and for a drawing also by area (strokes may
        // then fade, as they do for ImageMagick).
        std::vector<send::Resampling> resamplings{send::detectResampling(picture, {1, 1, 1})};
        // From here on, two entries mean a drawing and one means a picture resampled by area; the
        // budget loop relies on that.
        if (resamplings.front() == send::Resampling::Lines) resamplings.push_back(send::Resampling::Area);
        auto label = [](send::Resampling how, const std::string& mode) {
            return (how == send::Resampling::Lines ? "lines, " : "area, ") + mode;
        };
        send::PictureSettings settings;
        std::clock_t fourModes = 0;  // processor time, every thread's
        for (const send::Resampling how : resamplings)
            for (const send::Dither d : {send::Dither::None, send::Dither::Stripes, send::Dither::Ordered, send::Dither::Diffusion}) {
                settings.resampling = how;
                settings.dither = d;
                settings.strength = 1;
                const std::clock_t start = std::clock();
                const send::PictureResult r = send::makePicture(picture, settings);
                // Only the sender's own resampling counts, because searchWork compares this sum
                // with the search under Auto alone.
                if (how == resamplings.front()) fourModes += std::clock() - start;
                c.entries.push_back(entry("beamdraw", label(how, send::describe(r.chosen.mode)), r.chosen));
            }
        // Without ImageMagick there is no best to take a budget from, so targetMet stays false and
        // the search figures stay 0.
        if (!haveMagick) {
            c.verdict = "ImageMagick (" + convert.string() + ") is not installed: nothing to compare with";
            out.push_back(c);
            continue;
        }
        // All three ImageMagick results are judged against this one reference, made from the
        // original picture and not from their own resized copy.
        const send::Placement placement = send::place(picture.width, picture.height, {});
        const send::LinearImage reference = send::referenceScreen(picture, placement, send::InkSet{});
        const std::vector<std::pair<std::string, std::vector<std::string>>> magicks{
            {"-remap, no dithering", {"-dither", "None", "-remap", inks.string()}},
            {"-remap, Floyd-Steinberg", {"-dither", "FloydSteinberg", "-remap", inks.string()}},
            {"-ordered-dither o8x8, -remap", {"-ordered-dither", "o8x8", "-dither", "None", "-remap", inks.string()}},
        };
        const PictureEntry* best = nullptr;
        std::vector<PictureEntry> theirs;
        for (const auto& [mode, arguments] : magicks) {
            const auto result = scratch / "magick.png";
            // "[0]" takes the first frame only. -resize keeps the proportions and -extent fills up
            // with white: 256 x 200 becomes 128 x 100 with 14 white rows above and below. This
            // must come before the dithering arguments, so that they work on the final pixels.
            std::vector<std::string> argv{convert.string(), path.string() + "[0]", "-background", "white", "-alpha",
                                          "remove", "-alpha", "off", "-resize", "128x128", "-gravity", "center",
                                          "-extent", "128x128"};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            argv.push_back("PNG24:" + result.string());
            const ProgramRun run = runProgram(argv, 120s);
            if (run.exitCode != 0) throw std::runtime_error("ImageMagick failed on " + name + ":\n" + run.errors);
            const send::InkScreen screen = inksOf(send::decodePicture(send::readPictureBytes(result), "magick.png"));
            theirs.push_back(entry("ImageMagick", mode, send::render(screen, {}, reference, pacing)));
        }
        // Picked only once theirs is complete, since best points into it and a later push_back
        // could move the entries.
        for (const PictureEntry& e : theirs)
            if (!best || e.error < best->error) best = &e;
        // The sender's best within the air time of ImageMagick's best: as it resamples the
        // picture by itself, and for a drawing also by area.
        const PictureEntry* mine = nullptr;
        std::vector<PictureEntry> within;
        // mine points into this vector. The loop adds at most two entries, so with this reserve
        // they never move.
        within.reserve(2);
        std::string refused;
        for (const send::Resampling how : {send::Resampling::Auto, send::Resampling::Area}) {
            if (how == send::Resampling::Area && resamplings.size() == 1) continue;  // a photo: auto is area
            // Clears the dither and strength left from the four modes, so that the search starts
            // from the defaults.
            settings = {};
            settings.resampling = how;
            // Back from seconds to picoseconds, the unit of airTime.
            settings.budget = static_cast<std::uint64_t>(best->airSeconds * 1e12);
            try {
                const std::clock_t start = std::clock();
                const send::PictureResult r = send::makePicture(picture, settings);
                if (how == send::Resampling::Auto) {
                    c.modesSearched = r.tried.size();
                    // A ratio of processor times: 300 ticks of search over 100 for the four modes
                    // gives 3. The floor of 1 prevents a division by zero when the clock did not
                    // advance.
                    c.searchWork = double(std::clock() - start) / double(std::max<std::clock_t>(fourModes, 1));
                }
                within.push_back(entry("beamdraw", label(r.resampling, std::string(r.fellBackToArea ? "its lines too long, " : "") + "--budget " + seconds(best->airSeconds) + " (" +
                                                                           std::to_string(r.tried.size()) + " modes tried): " +
                                                                           send::describe(r.chosen.mode)),
                                       r.chosen));
                // On equal errors the earlier entry, from Auto, stays.
                if (!mine || within.back().error < mine->error) mine = &within.back();
            } catch (const send::BudgetError& e) {
                // One refusal does not end the comparison; the text is used only if neither
                // resampling fits the budget.
                refused = e.what();
            }
        }
        // Copied, not moved: mine still points into within and the verdict reads its mode.
        c.entries.insert(c.entries.end(), within.begin(), within.end());
        if (mine) {
            // An equal error meets the target.
            c.targetMet = mine->error <= best->error;
            char verdict[320];
            // A longer text is cut off at the buffer's size.
            std::snprintf(verdict, sizeof verdict, "%s: %s %.3f in %s against ImageMagick's best (%s) %.3f in %s",
                          c.targetMet ? "met" : "NOT met", mine->mode.c_str(), mine->error,
                          seconds(mine->airSeconds).c_str(), best->mode.c_str(), best->error,
                          seconds(best->airSeconds).c_str());
            c.verdict = verdict;
        } else {
            c.verdict = "NOT met: " + refused;
        }
        c.entries.insert(c.entries.end(), theirs.begin(), theirs.end());
        out.push_back(c);
    }
    return out;
}

}  // namespace beamdraw::bench
