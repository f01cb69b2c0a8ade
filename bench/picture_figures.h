// The sender's pictures beside ImageMagick's: for each test picture, the perceived error
// against the picture (on the 128 x 128 screen) and the air time of each of the sender's
// dithering modes, and of ImageMagick's -remap to the same inks (no dithering,
// Floyd-Steinberg, and ordered: -ordered-dither o8x8 then -remap) after encoding its
// result with the sender's encoder. The target: for every picture a mode of the sender's
// (the best within the air time of ImageMagick's best) no worse than ImageMagick's best.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace beamdraw::bench {

struct PictureEntry {
    std::string who;   // "beamdraw" or "ImageMagick"
    std::string mode;  // "none", "ordered 1", "-dither FloydSteinberg", "--budget 1.23 s", ...
    double error = 0;
    double airSeconds = 0;
    std::uint64_t bytes = 0;
};

struct PictureComparison {
    std::string picture;
    std::vector<PictureEntry> entries;
    bool targetMet = false;
    std::string verdict;  // what was compared with what
    // The budget's search as the sender resamples the picture: the modes it worked out,
    // and its processor time over that of the four modes worked out without a budget.
    std::size_t modesSearched = 0;
    double searchWork = 0;
};

// `convert`: ImageMagick's program (nothing of ImageMagick's when it is missing: the
// comparison then says so). `scratch`: a folder for its pictures.
std::vector<PictureComparison> comparePictures(const std::filesystem::path& pictures,
                                               const std::vector<std::string>& names,
                                               const std::filesystem::path& convert,
                                               const std::filesystem::path& scratch);

}  // namespace beamdraw::bench
