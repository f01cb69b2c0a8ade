# Writes page_assets.cpp: the page's files as byte arrays, so the program carries its page
# and needs no data folder once installed. Run by the build: cmake -DSOURCE_DIR=...
# -DOUTPUT=... -P embed_page.cmake
# path|file|content type (every one of them UTF-8 text)
set(assets
  "/|index.html|text/html"
  "/live.js|live.js|text/javascript"
  "/live.css|live.css|text/css"
  "/favicon.svg|favicon.svg|image/svg+xml")

set(body "")
set(table "")
set(n 0)
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 path)
  list(GET parts 1 file)
  list(GET parts 2 type)
  file(READ "${SOURCE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kAsset${n}[] = {${bytes}};\n")
  string(APPEND table "    {\"${path}\", {\"${type}; charset=utf-8\", std::string_view(reinterpret_cast<const char*>(kAsset${n}), ${size})}},\n")
  math(EXPR n "${n} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from tools/web/page/ by embed_page.cmake: do not edit.
#include \"page_assets.h\"

#include <array>
#include <utility>

namespace beamdraw::web {
namespace {

${body}
const std::array<std::pair<std::string_view, PageAsset>, ${n}> kAssets{{
${table}}};

}  // namespace

std::optional<PageAsset> findPageAsset(std::string_view path) {
    for (const auto& [assetPath, asset] : kAssets)
        if (assetPath == path) return asset;
    return std::nullopt;
}

}  // namespace beamdraw::web
")
# Only a changed file is replaced, so an unchanged page rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
