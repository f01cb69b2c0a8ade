/*
 * Wraps a CLI11 parse so that everything behind the first "--" is kept away from CLI11 and handed
 * back as plain arguments. parse() splits the command line there, lifts the demand for positional
 * arguments while such a rest exists, and returns the rest. The caller then passes it to
 * addRest(), and only after that calls requireArgument() for what CLI11 was told not to demand.
 * Errors from both stages are CLI::ParseError, so one handler can give them to describe(), which
 * rewords CLI11's messages by matching their text and leaves unmatched ones as they are.
 */
#include "cli/kit_cli.h"

#include <algorithm>
#include <memory>
#include <regex>

namespace beamdraw::cli {
namespace {

// While "--" is followed by arguments, CLI11 sees only what stands before it: the required
// arguments may all come behind it, so they are not demanded during the parse.
class RelaxedArguments {
public:
    RelaxedArguments(CLI::App& app, bool relax) {
        if (relax) collect(app);
        for (CLI::Option* option : relaxed_) option->required(false);
    }
    // Runs when app.parse throws as well, so help printed by the caller's handler again shows
    // these arguments as required, without the brackets of make_option_usage.
    ~RelaxedArguments() {
        for (CLI::Option* option : relaxed_) option->required(true);
    }
    RelaxedArguments(const RelaxedArguments&) = delete;
    RelaxedArguments& operator=(const RelaxedArguments&) = delete;

private:
    void collect(CLI::App& app) {
        // Only options that are required now are collected, so the destructor's required(true)
        // cannot make an optional one mandatory.
        for (CLI::Option* option : app.get_options([](const CLI::Option* o) { return o->get_positional(); }))
            if (option->get_required()) relaxed_.push_back(option);
        // The filter asks for every subcommand defined; without it CLI11 returns those already
        // parsed, and nothing is parsed yet.
        for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) collect(*sub);
    }
    std::vector<CLI::Option*> relaxed_;
};

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::vector<std::string> unexpected(const CLI::App& app) {
    std::vector<std::string> words = app.remaining(true);
    words.erase(std::remove(words.begin(), words.end(), "--"), words.end());
    return words;
}

// A bound as a person writes it: 1.000000 is 1, 0.500000 is 0.5.
std::string shortNumber(std::string number) {
    // Without a point the zeros count: 10 must not become 1.
    if (number.find('.') == std::string::npos) return number;
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
    return number;
}

bool isNumber(const std::string& text) {
    return std::regex_match(text, std::regex("[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?"));
}

// CLI11's own texts, where they show its notation, in words a user reads.
std::string plainWords(const CLI::App& app, const CLI::ParseError& error) {
    const std::string what = error.what();
    std::smatch match;
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        // Empty for the error addRest() throws: CLI11 never saw those words, and the message is
        // already in plain words.
        const auto words = unexpected(app);
        if (words.empty()) return what;
        bool option = false;
        // A lone "-" is not taken for an option, but -5 is, and gets the advice about "--".
        for (const std::string& word : words) option = option || (word.size() > 1 && word[0] == '-');
        return std::string(words.size() == 1 ? "unexpected argument: " : "unexpected arguments: ") + joined(words) +
               (option ? " (an option this command does not take; put -- before arguments that begin with -)" : "");
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) &&
        std::regex_search(what, match, std::regex("^(-[^:]*): ([0-9]+) required")))
        return match[1].str() + (match[2] == "1" ? " is missing a value" : " is missing " + match[2].str() + " values");
    if (std::regex_search(what, match, std::regex("^(\\S+): At least ([0-9]+) required but received ([0-9]+)$")))
        return match[1].str() + " needs " + match[2].str() + " values (got " + match[3].str() + ")";
    if (std::regex_search(what, match, std::regex("^(\\S+): At Most ([0-9]+) required but received ([0-9]+)$")))
        return match[1].str() + " takes " + match[2].str() + " values (got " + match[3].str() + ")";
    if (std::regex_search(what, match, std::regex("^Could not convert: (\\S+) = (.*)$")))
        return match[1].str() + ": '" + match[2].str() + "' is not a value this option takes";
    // requireArgument()'s errors come through here too: "TEXT is required" becomes "TEXT is
    // missing".
    if (dynamic_cast<const CLI::RequiredError*>(&error) && std::regex_search(what, match, std::regex("^(.*) is required$")))
        return match[1].str() + " is missing";
    if (std::regex_search(what, match, std::regex("^(\\S+): Value (\\S+) not in range (\\S+) to (\\S+)$"))) {
        const std::string low = shortNumber(match[3].str()), high = shortNumber(match[4].str());
        // The range message also comes for text that is no number, so "abc" and 70 against 0 to 64
        // are told apart here.
        if (!isNumber(match[2].str()))
            return match[1].str() + ": '" + match[2].str() + "' is no number: give one from " + low + " to " + high;
        return match[1].str() + ": " + match[2].str() + " is outside " + low + ".." + high;
    }
    return what;
}

}  // namespace

void useKitStyle(CLI::App& app) {
    app.formatter(std::make_shared<KitFormatter>());
    app.set_help_flag("-h,--help", "print this help and stop");
}

// CallForVersion is itself a ParseError: catch it before the general handler, or it is reported as
// a mistake.
CLI::Option* addVersionFlag(CLI::App& app, const std::string& description) {
    // Flag callbacks run before the required arguments are checked.
    return app.add_flag_function("-V,--version", [](std::int64_t) { throw CLI::CallForVersion("", 0); }, description);
}

std::vector<std::string> parse(CLI::App& app, int argc, const char* const* argv) {
    // With argc 0 there is no program name to skip, and the range stays empty.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    std::vector<std::string> rest;
    if (const auto end = std::find(args.begin(), args.end(), "--"); end != args.end()) {
        // Copied before the erase, which invalidates end and drops the "--" too.
        rest.assign(end + 1, args.end());
        args.erase(end, args.end());
    }
    // Must outlive app.parse below. A "--" with nothing behind it relaxes nothing.
    const RelaxedArguments relaxed(app, !rest.empty());
    std::vector<std::string> lastFirst(args.rbegin(), args.rend());  // CLI11 takes them from the back
    app.parse(lastFirst);
    return rest;
}

// With singles "5" and "" and a rest of 10, 20, 30, the second single becomes 10 and the list gets
// 20 and 30.
void addRest(std::vector<std::string>& rest, std::initializer_list<std::string*> singles, std::vector<std::string>* list) {
    auto next = rest.begin();
    for (std::string* single : singles)
        if (single->empty() && next != rest.end()) *single = *next++;
    if (list) list->insert(list->end(), next, rest.end());
    else if (next != rest.end())
        throw CLI::ExtrasError(std::string(rest.end() - next == 1 ? "unexpected argument: " : "unexpected arguments: ") +
                                   joined(std::vector<std::string>(next, rest.end())),
                               CLI::ExitCodes::ExtrasError);
    // Reached only when all words found a place; after a throw the rest is unchanged.
    rest.clear();
}

void requireArgument(bool given, const std::string& name) {
    if (!given) throw CLI::RequiredError(name);
}

std::string describe(const CLI::App& app, const CLI::ParseError& error, const std::string& hint) {
    return plainWords(app, error) + "\n" + hint;
}

}  // namespace beamdraw::cli
