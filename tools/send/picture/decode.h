// Pictures read from their bytes: PNG, JPEG, GIF (its first frame), BMP and WebP, through
// Leptonica, which decodes them with Debian's libpng, libjpeg-turbo, giflib and libwebp.
// The kind is told from the first bytes and only these five are handed on (Leptonica would
// read TIFF, PNM and others too); the size from the header, before anything is decoded, so
// that a small file claiming a huge picture is refused without taking the memory.
#pragma once

#include "picture.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace beamdraw::send {

inline constexpr std::size_t kMaxPictureBytes = 64u << 20;    // a file or standard input
inline constexpr unsigned kMaxPictureSide = 16384;
inline constexpr std::uint64_t kMaxPicturePixels = 25'000'000;  // 100 MB as RGBA

// Throws PictureError naming `name` (the file, or "standard input") and what is wrong.
Picture decodePicture(std::span<const std::uint8_t> bytes, const std::string& name);

// The bytes of a picture file, or of standard input for "-". Throws PictureError.
std::vector<std::uint8_t> readPictureBytes(const std::filesystem::path& path);

// "standard input" for "-", else the path.
std::string pictureName(const std::filesystem::path& path);

}  // namespace beamdraw::send
