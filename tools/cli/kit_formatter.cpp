#include "cli/kit_formatter.h"

namespace beamdraw::cli {
namespace {

// The value's name without what CLI11 adds behind a colon (its validators' descriptions,
// such as ":UINT in [1 - 32]"; a name of the program's own like "[ADDRESS:]PORT" stays), and
// a plain word where the program gave none.
std::string valueName(const CLI::Option* option) {
    std::string name = option->get_type_name();
    for (auto colon = name.find(':'); colon != std::string::npos; colon = name.find(':', colon + 1))
        if (name.find(' ', colon) != std::string::npos) {
            name.erase(colon);
            break;
        }
    if (name == "UINT" || name == "INT" || name == "NUMBER" || name == "FLOAT") return "N";
    return name.empty() ? "VALUE" : name;
}

bool takesMany(const CLI::Option* option) {
    return option->get_expected_max() >= CLI::detail::expected_max_vector_size;
}

}  // namespace

KitFormatter::KitFormatter() {
    label("Positionals", "Arguments");
    label("OPTIONS", "OPTIONS");
    column_width(32);
}

std::string KitFormatter::make_option_name(const CLI::Option* option, bool positional) const {
    if (positional) return option->get_name(true, false);
    std::string names;
    for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
    for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
    return names;
}

std::string KitFormatter::make_option_opts(const CLI::Option* option) const {
    if (!option->get_option_text().empty()) return " " + option->get_option_text();
    if (option->get_expected_max() == 0 || option->get_positional()) return "";  // a flag takes no value
    return " " + valueName(option);
}

std::string KitFormatter::make_option_desc(const CLI::Option* option) const {
    std::string description = option->get_description();
    if (!option->get_default_str().empty()) description += " (default " + option->get_default_str() + ")";
    return description;
}

std::string KitFormatter::make_option_usage(const CLI::Option* option) const {
    std::string usage = option->get_name(true, false) + (takesMany(option) ? "..." : "");
    return option->get_required() ? usage : "[" + usage + "]";
}

}  // namespace beamdraw::cli
