// The conventions every beamdraw-* command line follows, on top of CLI11:
// - help in the kit's own words (KitFormatter), -h/--help and -V/--version;
// - "--" ends the options wherever it stands: what follows is arguments only, even when
//   it begins with "-" (beamdraw-send text 10 10 -- -5 degrees);
// - errors that say what was wrong in plain words and where the help is; the program
//   prefixes its name.
//
// A program builds its CLI::App, calls useKitStyle on it (subcommands made afterwards
// inherit the style), parses with parse(), adds the returned rest to its arguments with
// addRest(), and reports a CLI::ParseError with describe().
#pragma once

#include "cli/kit_formatter.h"

#include <CLI/CLI.hpp>

#include <initializer_list>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace beamdraw::cli {

// The kit's formatter and help flag on app; call before adding subcommands.
void useKitStyle(CLI::App& app);
// -V, --version: parse() throws CLI::CallForVersion as soon as the options are read, before
// any required argument is asked for (so "beamdraw-send text --version" answers too).
CLI::Option* addVersionFlag(CLI::App& app, const std::string& description);

// Parses the command line (argv[0] is the program). Returns the arguments behind the first
// "--", in order; while there are some, the arguments CLI11 would demand are not demanded
// (the caller adds the rest, then checks with requireArgument). Throws CLI::ParseError.
std::vector<std::string> parse(CLI::App& app, int argc, const char* const* argv);

// Moves the rest into the command's arguments: first into the single ones still empty, in
// order, then onto the list (if any). What is left is an error (CLI::ExtrasError).
void addRest(std::vector<std::string>& rest, std::initializer_list<std::string*> singles,
             std::vector<std::string>* list = nullptr);
// Throws CLI::RequiredError for an argument the command needs and did not get.
void requireArgument(bool given, const std::string& name);

// The parse error in plain words, then the hint ("Run beamdraw-sim --help for the options.").
std::string describe(const CLI::App& app, const CLI::ParseError& error, const std::string& hint);

// The exit-code table of a program's help: "  13  bytes were lost ...", one code a line.
template <typename Table>
std::string exitCodeTable(const Table& table) {
    std::ostringstream out;
    out << "Exit codes:\n";
    for (const auto& info : table) out << std::setw(5) << static_cast<int>(info.code) << "  " << info.meaning << "\n";
    return out.str();
}

}  // namespace beamdraw::cli
