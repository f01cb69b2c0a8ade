// Help in the kit's own words, for CLI11: each option as a user types it ("-o, --png FILE"),
// with the value's name the program gives and its default in words, and nothing of the
// option library's own notation (no "{false}", "UINT:UINT in [0 - 1000]", "(4x)", "REQUIRED").
#pragma once

#include <CLI/CLI.hpp>

namespace beamdraw::cli {

class KitFormatter : public CLI::Formatter {
public:
    KitFormatter();
    std::string make_option_name(const CLI::Option* option, bool positional) const override;
    std::string make_option_opts(const CLI::Option* option) const override;
    std::string make_option_desc(const CLI::Option* option) const override;
    std::string make_option_usage(const CLI::Option* option) const override;
};

}  // namespace beamdraw::cli
