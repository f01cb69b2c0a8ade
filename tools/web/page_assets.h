// The page's files, built into the program so an installed tool needs no data folder.
#pragma once

#include <optional>
#include <string_view>

namespace beamdraw::web {

struct PageAsset {
    std::string_view contentType;
    std::string_view bytes;
};

// The file served at this path ("/", "/live.js", "/live.css"), if there is one.
std::optional<PageAsset> findPageAsset(std::string_view path);

}  // namespace beamdraw::web
