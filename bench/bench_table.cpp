// beamdraw-bench-table: the kit's figures as one table, also written as JSON.
//
// The simulator's (device time over wall time for an idle script, the demo, random commands
// and commands back to back; peak memory after 10 s and 10 min of idle device time; host
// instructions per idle handler call and per status poll, from callgrind, which do not
// drift; the cost of --watch), the soak's (commands per second, peak memory at 10,000 and
// 1,000,000 commands), the firmware's (sizes, and per call its instructions, the time they
// take at 72 MHz against one byte time at 76800 baud, and its stack), and the counters of
// the Google Benchmark programs. Wall-time figures vary from run to run; compare them only
// within one run; the suite's coverage of the application's sources (make coverage's
// tracefile). --before SIM (and --before-soak SOAK) measures another build beside this
// one, each figure run by both in turn, the two side by side.
//
// --check-budget FILE compares the firmware's figures, which do not drift, with a budget
// and fails naming each figure that grew past it and by how much. --quick runs everything
// small, to prove it works (make test); its wall-time figures mean nothing.
#include "firmware_figures.h"
#include "picture_figures.h"
#include "program_run.h"

#include "common/output_file.h"
#include "common/input_file.h"
#include "common/version.h"
#include "emu/coverage/coverage_check.h"
#include "emu/coverage/image_coverage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace beamdraw::bench {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Defaults for what main() fills from the command line. The BEAMDRAW_ paths are set at build time,
// so a plain run measures this build's own programs. beforeElf is read only when beforeSim is set.
// checkBudget turns the whole run into a pass or fail check, and picturesOnly wins if
// simulatorOnly is set too.
struct Options {
    bool quick = false;
    std::filesystem::path json = "build/bench.json";
    std::optional<std::filesystem::path> checkBudget;
    std::filesystem::path sim = BEAMDRAW_SIM;
    std::filesystem::path elf = std::string(BEAMDRAW_FIRMWARE_DIR) + "/Beamdraw.elf";
    std::filesystem::path examples = BEAMDRAW_EXAMPLES;
    std::filesystem::path googleBench = BEAMDRAW_GOOGLE_BENCH;
    std::filesystem::path soak = BEAMDRAW_SOAK;
    std::optional<std::filesystem::path> beforeSim, beforeElf, beforeSoak;  // another build, beside
    std::filesystem::path coverage = BEAMDRAW_COVERAGE_TRACEFILE;  // make coverage's
    std::optional<std::filesystem::path> demo;  // another demo script than examples/demo.txt
    // Holds for the plain simulator runs. The callgrind, soak and Google Benchmark runs carry
    // fixed limits of their own.
    std::chrono::seconds limit{900};             // per simulator run
    bool simulatorOnly = false;
    bool picturesOnly = false;
};

// One row of the table: a figure, its value as printed, and what it is compared with.
struct Row {
    std::string section, figure, value, note;
};

// Collects the rows first and prints at the end, because the column widths depend on the widest
// entry. Rows of one section must be added one after another: print() writes a heading whenever
// the section changes, so a section that came back later would get a second heading.
class Table {
public:
    void add(std::string section, std::string figure, std::string value, std::string note = "") {
        rows_.push_back({std::move(section), std::move(figure), std::move(value), std::move(note)});
    }
    void print(std::ostream& out) const {
        // The starting widths are minimums. Since each width is at least the size of every entry,
        // the unsigned subtractions below cannot wrap. One pair of widths serves all sections, so
        // the columns line up down the whole table.
        std::size_t figureWidth = 6, valueWidth = 5;
        for (const Row& row : rows_) {
            figureWidth = std::max(figureWidth, row.figure.size());
            valueWidth = std::max(valueWidth, row.value.size());
        }
        std::string section;
        for (const Row& row : rows_) {
            if (row.section != section) {
                out << (section.empty() ? "" : "\n") << row.section << "\n";
                section = row.section;
            }
            // Figures are padded on the right and values on the left, so values end in the same
            // column. With a figure width of 10 and a value width of 5, "demo" and "2.35" get 6 +
            // 2 spaces between them and one more before the value.
            out << "  " << row.figure << std::string(figureWidth - row.figure.size() + 2, ' ')
                << std::string(valueWidth - row.value.size(), ' ') << row.value << (row.note.empty() ? "" : "  ")
                << row.note << "\n";
        }
    }

private:
    std::vector<Row> rows_;
};

// Rounds to a set number of decimals without ever switching to an exponent: fixed(54.321, 1) gives
// "54.3" and fixed(800.6, 0) gives "801".
std::string fixed(double value, int decimals) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

// Takes its own copy, since sorting reorders the values. Three runs give index 1, the middle one,
// so a single disturbed run does not move the figure. An even count gives the upper of the two
// middle values, and an empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A directory for generated scripts and pictures that lives as long as the object. The name
// depends only on the process id, so two objects alive at once would share the directory and the
// first to go would delete it for both. Keep their lifetimes apart, as simulatorRows() and
// pictureRows() do, and pass it by reference, since a copy would delete it too.
class Scratch {
public:
    Scratch() : path_(std::filesystem::temp_directory_path() / ("beamdraw-bench-table-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a program is given the path to read. Binary mode keeps the bytes as they are in
        // the text.
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }
    // Only builds the path and creates nothing. An empty name gives the directory itself.
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The simulator's own figure for a run: "device/wall 2.35" from its summary.
struct SimFigure {
    double deviceOverWall = 0;
    // This and the peak come from runProgram()'s measurement of the process, not from the text of
    // the summary.
    double wallSeconds = 0;
    long peakKiB = 0;
};

// A simulator and the image it runs: this build's, or another's beside it.
struct Build {
    std::filesystem::path sim, elf;
};

// Runs one build's simulator on its image and picks figures out of what it prints. It keeps
// references to the options and the scratch directory, so both must outlive it; the build is its
// own copy, which lets two of these stand side by side.
class SimulatorFigures {
public:
    SimulatorFigures(const Options& options, const Scratch& scratch, Build build)
        : options_(options), scratch_(scratch), build_(std::move(build)) {}

    // Puts the simulator and image in front of the arguments, runs them under the user's limit and
    // reads the ratio from standard output. Only a missing summary is an error here, and it throws
    // with the exit code and the error output.
    SimFigure run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{build_.sim.string(), build_.elf.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ProgramRun run = runProgram(argv, options_.limit);
        // Bytes lost back to back make a non-zero exit; the summary is the figure.
        std::smatch found;
        static const std::regex ratio("device/wall ([0-9.]+)");
        if (!std::regex_search(run.output, found, ratio))
            throw std::runtime_error("beamdraw-sim ended with " + std::to_string(run.exitCode) + " and no summary" +
                                     (run.exitCode == -1 ? " (killed after " + std::to_string(options_.limit.count()) +
                                                               " s, or by a signal)"
                                                         : "") +
                                     ":\n" + run.errors);
        SimFigure figure;
        // The first group is the number alone: "device/wall 2.35" gives 2.35.
        figure.deviceOverWall = std::stod(found[1]);
        figure.wallSeconds = run.wallSeconds;
        figure.peakKiB = run.peakResidentKiB;
        return figure;
    }

    // Median device/wall of a few runs (one in quick mode).
    double ratio(const std::vector<std::string>& arguments) const {
        std::vector<double> ratios;
        for (int i = 0; i < (options_.quick ? 1 : 3); ++i) ratios.push_back(run(arguments).deviceOverWall);
        return median(ratios);
    }

    // Host instructions of a whole run under callgrind; nullopt without valgrind.
    std::optional<double> hostInstructions(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                      build_.sim.string(), build_.elf.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Checked before starting anything, so that a host without valgrind gives an empty result
        // the caller can show as n/a, while a run that goes wrong throws.
        if (!std::filesystem::exists(argv[0])) return std::nullopt;
        const ProgramRun run = runProgram(argv, 900s);
        std::smatch found;
        static const std::regex collected("Collected : ([0-9]+)");
        if (run.exitCode != 0 || !std::regex_search(run.errors, found, collected))
            throw std::runtime_error("callgrind run failed:\n" + run.errors);
        return std::stod(found[1]);
    }

    const Scratch& scratch() const { return scratch_; }

private:
    const Options& options_;
    const Scratch& scratch_;
    Build build_;
};

// A figure of this build, and the other build's beside it if there is one.
struct Pair {
    double now = 0;
    std::optional<double> before;
};

// "54.3, before 3.31 (x16.4)" for the note of a row.
std::string beside(const Pair& pair, int decimals) {
    if (!pair.before) return "";
    return "before " + fixed(*pair.before, decimals) +
           (*pair.before > 0 ? " (x" + fixed(pair.now / *pair.before, 1) + ")" : "") + ", ";
}

// Valid commands of every kind at random places, from a fixed seed.
std::string randomCommands(unsigned count) {
    std::mt19937 random(20261222);
    auto number = [&](int high) { return std::to_string(std::uniform_int_distribution<int>(0, high)(random)); };
    // Pads to three digits, 7 becoming "007". The upper bound of 127 matters: a longer number
    // would make the unsigned count of zeros wrap.
    auto three = [&] {
        const std::string n = number(127);
        return std::string(3 - n.size(), '0') + n;
    };
    // The empty entry gives the plain command name, so one draw in four is a Pixel or Line without
    // a colour. The colour is drawn for every command, also for those that do not use it.
    const char* colours[] = {"", "RED", "GREEN", "BLUE"};
    std::string script;
    for (unsigned i = 0; i < count; ++i) {
        const std::string colour = colours[std::uniform_int_distribution<int>(0, 3)(random)];
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0: script += "ClearLCD\n"; break;
        case 1: script += "Print(" + number(100) + "," + number(100) + ",text " + number(999) + ")\n"; break;
        case 2: {
            const int points = std::uniform_int_distribution<int>(1, 5)(random);
            // The point count is followed by two commas and each point brings its own leading one,
            // so three stand in a row: two points give "PixelRED(2,,,10,20,30,40)".
            script += "Pixel" + colour + "(" + std::to_string(points) + ",,";
            for (int p = 0; p < points; ++p) script += "," + number(127) + "," + number(127);
            script += ")\n";
            break;
        }
        // The first two coordinates are written as they are and the last two padded, as in
        // "LineBLUE(5,64,007,120)", so a script holds both ways of writing a number.
        default: script += "Line" + colour + "(" + number(127) + "," + number(127) + "," + three() + "," + three() + ")\n";
        }
    }
    return script;
}

// Fills the simulator section in order: speed ratios, peak memory, the cost of --watch, then
// instruction counts. Only the speed ratios are also taken from the other build. The callgrind
// part comes last because it returns early when valgrind is absent.
void simulatorRows(const Options& options, Table& table, json& out) {
    const Scratch scratch;
    const SimulatorFigures sim(options, scratch, {options.sim, options.elf});
    std::optional<SimulatorFigures> before;
    // Without an image of its own the other simulator runs this build's image, so the difference
    // then lies in the simulator alone.
    if (options.beforeSim) before.emplace(options, scratch, Build{*options.beforeSim, options.beforeElf.value_or(options.elf)});
    // Both builds in turn, a few times: the medians, taken under the same load.
    auto ratios = [&](const std::vector<std::string>& arguments) {
        std::vector<double> now, then;
        for (int i = 0; i < (options.quick ? 1 : 3); ++i) {
            now.push_back(sim.run(arguments).deviceOverWall);
            if (before) then.push_back(before->run(arguments).deviceOverWall);
        }
        Pair pair{median(now), std::nullopt};
        if (before) pair.before = median(then);
        return pair;
    };
    const char* section = "simulator (device time / wall time; wall figures vary, compare within one run)";
    const bool quick = options.quick;

    std::string idle;
    for (int i = 0; i < 4; ++i) idle += quick ? "@pause 100ms\n" : "@pause 10s\n";
    const auto idleScript = scratch.write("idle.txt", idle).string();
    const auto demo = options.demo ? options.demo->string() : (options.examples / "demo.txt").string();
    const unsigned randomCount = quick ? 50 : 5000, longCount = quick ? 3 : 50;
    const auto random = scratch.write("random.txt", randomCommands(randomCount)).string();
    std::string longCommands;
    // "Print(1,2," is 10 bytes and ")" is one, so 999 - 11 = 988 letters make a command of exactly
    // 999 bytes before its newline. Changing the text in front means changing the 11.
    for (unsigned i = 0; i < longCount; ++i) longCommands += "Print(1,2," + std::string(999 - 11, 'x') + ")\n";
    const auto backToBack = scratch.write("long.txt", longCommands).string();

    // One measured script: key names it in the JSON, figure in the table. The target is only
    // printed in the note; missing it does not fail the run.
    struct Script {
        const char* key;
        std::string figure;
        std::vector<std::string> arguments;
        double target;
    };
    const std::vector<Script> scripts{
        {"idle", quick ? "idle script, 4 pauses of 100 ms" : "idle script, 4 pauses of 10 s", {idleScript}, 10000},
        {"demo", "the demo script", {demo}, 50},
        {"random", std::to_string(randomCount) + " random commands, 2 ms pauses",
         {random, "--pause-after-nul", "2ms"}, 50},
        {"back_to_back", std::to_string(longCount) + " commands of 999 bytes back to back",
         {backToBack, "--pause-after-nul", "0ps"}, 100},
    };
    for (const Script& script : scripts) {
        const Pair ratio = ratios(script.arguments);
        table.add(section, script.figure, fixed(ratio.now, 2), beside(ratio, 2) + "target >= " + fixed(script.target, 0));
        out["simulator"]["device_over_wall"][script.key] = ratio.now;
        if (ratio.before) out["before"]["simulator"]["device_over_wall"][script.key] = *ratio.before;
    }
    // Every instruction on the CPU (--exact), for the shortcuts' share.
    const Pair exactDemo{sim.run({demo, "--exact"}).deviceOverWall, std::nullopt};
    table.add(section, "the demo script with --exact (every instruction on the CPU)", fixed(exactDemo.now, 2));
    out["simulator"]["device_over_wall"]["demo_exact"] = exactDemo.now;

    const auto shortIdle = scratch.write("idle10s.txt", quick ? "@pause 1s\n" : "@pause 10s\n").string();
    const auto longIdle = scratch.write("idle10min.txt", quick ? "@pause 10s\n" : "@pause 10min\n").string();
    const long shortPeak = sim.run({shortIdle}).peakKiB;
    table.add(section, quick ? "peak memory, 1 s of idle device time" : "peak memory, 10 s of idle device time",
              fixed(shortPeak / 1024.0, 1) + " MiB");
    out["simulator"]["peak_kib"]["idle_short"] = shortPeak;
    const std::string longFigure = quick ? "peak memory, 10 s of idle device time" : "peak memory, 10 min of idle device time";
    // The long run may hit the limit on a slow build. Catching here costs only this row: the JSON
    // gets null, so a reader can tell a failed run from an absent key, and the rest of the table
    // still follows. The short run above has no such net, since its peak is what this one is
    // compared with.
    try {
        const long longPeak = sim.run({longIdle}).peakKiB;
        // The plus sign is added by hand because negative numbers bring their own. A growth from
        // 4096 to 4300 KiB is 100 x 204 / 4096, printed as "+5.0%". The max() avoids dividing by a
        // peak of 0.
        table.add(section, longFigure, fixed(longPeak / 1024.0, 1) + " MiB",
                  (longPeak >= shortPeak ? "+" : "") + fixed(100.0 * (longPeak - shortPeak) / std::max(shortPeak, 1L), 1) +
                      "%, target within 10%");
        out["simulator"]["peak_kib"]["idle_long"] = longPeak;
    } catch (const std::runtime_error& e) {
        table.add(section, longFigure, "n/a", "the run did not finish in " + std::to_string(options.limit.count()) + " s");
        out["simulator"]["peak_kib"]["idle_long"] = nullptr;
    }

    // Watching: a drawing that lasts several intervals of --watch (200 ms of wall time; the
    // random commands alone are over in some 20 ms now, so their figure was the one picture
    // --watch writes at the first change, not what watching costs), with and without --watch,
    // whole processes, in turn.
    std::string lasting;
    const std::string randomText = randomCommands(randomCount);
    // Repeats one text instead of asking for 20 times as many commands, so the drawing is the same
    // work over and over: 20 x 5000 = 100,000 commands in a full run.
    for (int i = 0; i < (quick ? 1 : 20); ++i) lasting += randomText;
    const auto watchedScript = scratch.write("random-lasting.txt", lasting).string();
    std::vector<double> plain, watched;
    for (int i = 0; i < (quick ? 1 : 5); ++i) {
        // Both runs write the same picture at the same scale, so the --watch option is the only
        // difference between them.
        const std::vector<std::string> picture{watchedScript, "--pause-after-nul", "2ms", "--png",
                                               scratch.file("random.png").string(), "--scale", "4"};
        plain.push_back(sim.run(picture).wallSeconds);
        auto watching = picture;
        watching.push_back("--watch");
        watched.push_back(sim.run(watching).wallSeconds);
    }
    // A ratio of two medians, not a median of ratios: 1.30 means that watching added 30 % to the
    // time of the whole process.
    const double watchRatio = median(watched) / median(plain);
    table.add(section, "--watch on 20 times the random commands (scale 4), wall time over without", fixed(watchRatio, 2),
              "target <= 1.5");
    out["simulator"]["watch_over_plain"] = watchRatio;

    // Host instructions, by difference of two runs so the start-up cancels out.
    const unsigned calls = quick ? 200 : 2000, moreCalls = quick ? 1200 : 12000;
    const auto idleForever = scratch.write("forever.txt", "@pause 600min\n").string();
    const auto oneByte = scratch.write("onebyte.txt", "@raw A\n@pause 600min\n").string();
    // With the shortcuts (idle calls repeated at once, polls fast-forwarded) and without.
    for (const bool exact : {false, true}) {
        // Takes the arguments by value, so that adding --exact here leaves the caller's list
        // alone.
        auto runWith = [&](std::vector<std::string> arguments) {
            if (exact) arguments.push_back("--exact");
            return sim.hostInstructions(arguments);
        };
        const std::string how = exact ? ", --exact" : "";
        const char* key = exact ? "exact" : "default";
        const auto few = runWith({idleForever, "--press-after", std::to_string(calls)});
        // Returning from the whole function is enough, since nothing follows this loop. It also
        // covers the later runs: once this one has a value, valgrind is there, and their results
        // are used without another check.
        if (!few) {
            table.add(section, "host instructions per idle handler call", "n/a", "valgrind is not installed");
            return;
        }
        const auto many = runWith({idleForever, "--press-after", std::to_string(moreCalls)});
        // Same script, different --press-after: if 2,000 calls took 5,000,000 instructions and
        // 12,000 took 6,000,000, the extra 10,000 calls cost 1,000,000, or 100 each.
        const double perCall = (*many - *few) / (moreCalls - calls);
        table.add(section, "host instructions per idle handler call" + how, fixed(perCall, exact ? 0 : 1), "callgrind, do not drift");
        out["simulator"]["host_instructions"][key]["idle_call"] = perCall;
        if (quick) continue;  // an exact wait is 800001 polls: minutes under callgrind
        const auto waited = runWith({oneByte, "--press-after", std::to_string(calls)});
        // This run has the same --press-after as the first and differs only by the one raw byte,
        // so the difference is the wait that the byte causes. The divisor has to match the number
        // of polls in that wait; a change to the firmware's wait would need a new number here and
        // in the note.
        const double perPoll = (*waited - *few) / 800'001.0;
        table.add(section, "host instructions per status poll" + how, fixed(perPoll, exact ? 0 : 3),
                  "callgrind, a wait of 800001 polls");
        out["simulator"]["host_instructions"][key]["poll"] = perPoll;
    }
}

// The soak's commands per second and peak memory, at 10,000 commands and at 1,000,000 (a
// tenth of each in quick mode): flat memory, and the speed beside another build's.
void soakRows(const Options& options, Table& table, json& out) {
    const char* section = "soak (make soak: seeded commands through the real image)";
    struct SoakFigure {
        double commandsPerSecond = 0;
        long peakKiB = 0;
    };
    // The seed is fixed, so both builds get the same request. A non-zero exit counts as a failure
    // here even if the time was printed, unlike in the simulator's run().
    auto soak = [&](const std::filesystem::path& program, std::uint64_t commands) {
        const ProgramRun run = runProgram({program.string(), "--commands", std::to_string(commands), "--seed", "1"}, 3600s);
        std::smatch found;
        static const std::regex wall("([0-9.]+) s wall");
        if (run.exitCode != 0 || !std::regex_search(run.output, found, wall))
            throw std::runtime_error(program.string() + " ended with " + std::to_string(run.exitCode) + ":\n" + run.output +
                                     run.errors);
        // The floor of 0.05 s keeps a time printed as 0.0 from dividing by zero: 1,000 commands
        // then count as 20,000 per second and not as infinity.
        return SoakFigure{static_cast<double>(commands) / std::max(std::stod(found[1]), 0.05), run.peakResidentKiB};
    };
    const std::uint64_t few = options.quick ? 1'000 : 10'000, many = options.quick ? 10'000 : 1'000'000;
    const SoakFigure small = soak(options.soak, few), large = soak(options.soak, many);
    // Set together or not at all, which is why testing beforeLarge further down is enough to read
    // both.
    std::optional<SoakFigure> beforeSmall, beforeLarge;
    if (options.beforeSoak) {
        beforeSmall = soak(*options.beforeSoak, few);
        beforeLarge = soak(*options.beforeSoak, many);
    }
    const std::string fewText = std::to_string(few), manyText = std::to_string(many);
    auto memoryNote = [](const std::optional<SoakFigure>& figure) {
        return figure ? "before " + fixed(figure->peakKiB / 1024.0, 1) + " MiB" : std::string();
    };
    // The peaks are in KiB, and dividing by 1024.0 and not 1024 keeps the fraction for the one
    // decimal shown.
    table.add(section, "peak memory, " + fewText + " commands", fixed(small.peakKiB / 1024.0, 1) + " MiB",
              memoryNote(beforeSmall));
    table.add(section, "peak memory, " + manyText + " commands", fixed(large.peakKiB / 1024.0, 1) + " MiB",
              memoryNote(beforeLarge) + (beforeLarge ? ", " : "") + (large.peakKiB >= small.peakKiB ? "+" : "") +
                  fixed(100.0 * (large.peakKiB - small.peakKiB) / std::max(small.peakKiB, 1L), 1) +
                  "% over " + fewText + ", target within 10%");
    const Pair speed{large.commandsPerSecond,
                     beforeLarge ? std::optional<double>(beforeLarge->commandsPerSecond) : std::nullopt};
    table.add(section, "commands per second, " + manyText + " commands", fixed(speed.now, 0),
              beside(speed, 0) + "target >= 5 x before");
    out["soak"]["peak_kib"]["few"] = small.peakKiB;
    out["soak"]["peak_kib"]["many"] = large.peakKiB;
    out["soak"]["commands_per_second"] = large.commandsPerSecond;
    if (beforeLarge) {
        out["before"]["soak"]["peak_kib"]["few"] = beforeSmall->peakKiB;
        out["before"]["soak"]["peak_kib"]["many"] = beforeLarge->peakKiB;
        out["before"]["soak"]["commands_per_second"] = beforeLarge->commandsPerSecond;
    }
}

// The sender's pictures beside ImageMagick's (picture_figures.h); quick: two of them.
void pictureRows(const Options& options, Table& table, json& out) {
    const Scratch scratch;
    std::vector<std::string> names{"photo.jpg", "gradient.png", "logo.webp", "drawing.gif", "screenshot.bmp"};
    if (options.quick) names = {"photo.jpg", "drawing.gif"};
    const char* section = "pictures (perceived error: OKLab x 100 on the screen, lower is better; air time paced)";
    // The empty name passes the scratch directory itself, so the comparison's files go away with
    // it when this function ends.
    for (const PictureComparison& c : comparePictures(BEAMDRAW_TEST_PICTURES, names, "/usr/bin/convert", scratch.file(""))) {
        for (const PictureEntry& e : c.entries) {
            table.add(section, c.picture + ": " + e.who + " " + e.mode, "error " + fixed(e.error, 3),
                      fixed(e.airSeconds, 3) + " s, " + std::to_string(e.bytes) + " bytes");
            // Sender and mode together form the key, so a pair that came twice for a picture would
            // keep only its last entry in the JSON while the table showed both.
            out["pictures"][c.picture][e.who + " " + e.mode] = {{"error", e.error}, {"air_s", e.airSeconds}, {"bytes", e.bytes}};
        }
        table.add(section, c.picture + ": target", c.targetMet ? "met" : "NOT met", c.verdict);
        out["pictures"][c.picture]["target_met"] = c.targetMet;
        if (c.modesSearched > 0) {
            table.add(section, c.picture + ": the budget's search", std::to_string(c.modesSearched) + " modes",
                      fixed(c.searchWork, 1) + " x the processor time of the four modes without a budget");
            out["pictures"][c.picture]["search"] = {{"modes", c.modesSearched}, {"work_ratio", c.searchWork}};
        }
    }
}

// This shape is also the shape of a budget file, because overBudget() looks up the budget's keys
// in it. Renaming a key here makes existing budgets report a figure that no longer exists. Calls
// are keyed by their short name; the longer description appears only in the table.
json firmwareJson(const FirmwareFigures& figures) {
    json out;
    out["flash_bytes"] = figures.flashBytes;
    out["ram_bytes"] = figures.ramBytes;
    for (const CallFigure& call : figures.calls)
        out["calls"][call.name] = {{"instructions", call.instructions}, {"stack_bytes", call.stackBytes}};
    return out;
}

void firmwareRows(const FirmwareFigures& figures, Table& table, json& out) {
    const char* section = "firmware (instructions and bytes: repeatable)";
    table.add(section, "loadable flash", std::to_string(figures.flashBytes) + " B",
              "of the slot's " + std::to_string(figures.slotBytes));
    table.add(section, "RAM _sdata.._eusrstack", std::to_string(figures.ramBytes) + " B");
    for (const CallFigure& call : figures.calls) {
        // Divides instructions by clock cycles, so the time shown counts one cycle for each
        // instruction: at 72 cycles to a microsecond, 720 instructions are 10.0 us. The casts
        // matter for the byte times, which would be cut to 0 for any call shorter than a byte.
        const double micros = static_cast<double>(call.instructions) / kCyclesPerMicrosecond;
        const double byteTimes = static_cast<double>(call.instructions) / static_cast<double>(kByteCycles);
        table.add(section, call.what, std::to_string(call.instructions) + " instr",
                  fixed(micros, 1) + " us at 72 MHz = " + fixed(byteTimes, 3) + " byte times, stack " +
                      std::to_string(call.stackBytes) + " B");
    }
    out["firmware"] = firmwareJson(figures);
    // Has to come after the line above, which replaces the whole object. It is added here and not
    // in firmwareJson() because it is a constant for reading the figures, not a figure to hold to
    // a budget.
    out["firmware"]["byte_cycles"] = kByteCycles;
}

// Runs the benchmark program once and reads its standard output as JSON, so that program must
// print nothing else there. The table shows the time and the counters; the JSON keeps each entry
// whole.
void googleBenchRows(const Options& options, Table& table, json& out) {
    std::vector<std::string> argv{options.googleBench.string(), "--benchmark_format=json"};
    // A tiny minimum time lets each benchmark stop almost at once, enough to show that it runs.
    if (options.quick) argv.push_back("--benchmark_min_time=0.000001");
    const ProgramRun run = runProgram(argv, 900s);
    if (run.exitCode != 0) throw std::runtime_error("the Google Benchmark program failed:\n" + run.errors);
    const json results = json::parse(run.output);
    const char* section = "emulator core and command library (Google Benchmark; times vary)";
    for (const json& b : results["benchmarks"]) {
        std::string counters;
        // The library writes counters as plain fields beside its own, so they are found by leaving
        // out the known names and whatever is not a number. If the library adds a numeric field,
        // it shows up as a counter until its name joins this list.
        for (const auto& [key, value] : b.items()) {
            static const std::vector<std::string> skip{"name", "run_name", "run_type", "repetitions",
                                                       "repetition_index", "threads", "iterations", "real_time",
                                                       "cpu_time", "time_unit", "family_index",
                                                       "per_family_instance_index", "error_occurred", "error_message"};
            if (std::find(skip.begin(), skip.end(), key) != skip.end() || !value.is_number()) continue;
            // Small counters keep three decimals and larger ones none: 12.5 becomes "12.500" and
            // 4096 stays "4096".
            counters += (counters.empty() ? "" : ", ") + key + " " + fixed(value.get<double>(), value.get<double>() < 100 ? 3 : 0);
        }
        const std::string name = b["name"];
        table.add(section, name, fixed(b["real_time"].get<double>(), 2) + " " + b["time_unit"].get<std::string>(), counters);
        out["google_benchmark"][name] = b;
    }
}

// The suite's line and branch coverage of Application.cpp and of the register layer, from
// make coverage's tracefile of this very image.
void coverageRows(const Options& options, const emu::ElfImage& image, Table& table, json& out) {
    const char* section = "coverage of the image by the suite (make coverage; repeatable)";
    const std::string sources = BEAMDRAW_FIRMWARE_SOURCES;
    std::optional<coverage::Tracefile> tracefile;
    std::string missing;
    try {
        // Refuses more than 256 MiB, so that a wrong path cannot fill the memory.
        const std::vector<char> bytes = readRegularFile(options.coverage, 256u << 20);
        tracefile = coverage::Tracefile::parse(std::string_view(bytes.data(), bytes.size()), options.coverage.string());
        // Line counts of another image would look just as plausible, so the name stored in the
        // tracefile must match the one derived from the image being measured.
        if (tracefile->testName() != coverage::testNameOf(image)) missing = "of another build of the image";
    } catch (const std::exception&) {
        missing = "not readable";
    }
    // Past this point the tracefile is set: anything thrown while reading or parsing it has put a
    // text into missing.
    if (!missing.empty()) {
        table.add(section, "Application.cpp and the register layer", "n/a",
                  options.coverage.string() + " is " + missing + ": run make coverage");
        return;
    }
    // Prints "45/50 (90.0 %)". With nothing to cover it prints "0/0" alone and does not divide.
    const auto percent = [](std::size_t part, std::size_t whole) {
        return std::to_string(part) + "/" + std::to_string(whole) +
               (whole ? " (" + fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + " %)" : "");
    };
    // Each pair is the name shown and the path prefix that selects the sources. The prefix is also
    // the key in the JSON.
    for (const auto& [name, prefix] : {std::pair{"Application.cpp", "Application.cpp"},
                                       std::pair{"register layer (stm32f10x/)", "stm32f10x/"}}) {
        const coverage::Totals totals = coverage::totalsOf(*tracefile, sources, prefix);
        table.add(section, std::string(name) + ", lines run", percent(totals.linesRun, totals.lines));
        table.add(section, std::string(name) + ", branch directions run", percent(totals.branchesRun, totals.branches),
                  totals.branchesRun < totals.branches ? "the rest cannot run on the device: tests/coverage/unreachable.txt"
                                                       : "");
        out["coverage"][prefix] = {{"lines", totals.lines},
                                   {"lines_run", totals.linesRun},
                                   {"branch_directions", totals.branches},
                                   {"branch_directions_run", totals.branchesRun}};
    }
}

// Every figure of the budget that the image now exceeds; empty when within it.
std::vector<std::string> overBudget(const json& figures, const json& budget, const std::string& path = "") {
    std::vector<std::string> over;
    for (const auto& [key, allowed] : budget.items()) {
        const std::string name = path.empty() ? key : path + "." + key;
        // Counts as a violation, so that removing or renaming a measured call cannot quietly drop
        // its limit.
        if (!figures.contains(key)) {
            over.push_back(name + ": no such figure any more");
        } else if (allowed.is_object()) {
            const auto inner = overBudget(figures[key], allowed, name);
            over.insert(over.end(), inner.begin(), inner.end());
        } else if (figures[key].get<double>() > allowed.get<double>()) {
            // Unsigned subtraction is fine here because the branch is taken only when the figure
            // is the larger one: 1,050 against 1,000 reports "by 50".
            const auto now = figures[key].get<std::uint64_t>(), limit = allowed.get<std::uint64_t>();
            over.push_back(name + " is " + std::to_string(now) + ", over its budget of " + std::to_string(limit) +
                           " by " + std::to_string(now - limit));
        }
    }
    return over;
}

// Loads the image and measures the firmware in every mode, even when only pictures are wanted, so
// a readable image is always needed. The result is the exit code: 0 for done, 1 for a broken
// budget or an unwritten file. Other failures are thrown to main().
int run(const Options& options) {
    const emu::ElfImage image = emu::ElfImage::load(options.elf);
    const FirmwareFigures firmware = measureFirmware(image);
    // Stops before the slow measurements: this mode starts no simulator run or benchmark, prints
    // no table and leaves the JSON file alone.
    if (options.checkBudget) {
        std::ifstream in(*options.checkBudget);
        if (!in) throw std::runtime_error("cannot read the budget " + options.checkBudget->string());
        const auto over = overBudget(firmwareJson(firmware), json::parse(in));
        // Lists all figures over budget before failing, so one run shows everything there is to
        // fix.
        for (const std::string& line : over) std::cerr << "beamdraw-bench-table: " << line << "\n";
        if (!over.empty()) {
            std::cerr << "beamdraw-bench-table: the image grew past " << options.checkBudget->string()
                      << "; make it smaller, or raise the budget there if the growth is wanted\n";
            return 1;
        }
        std::cout << "firmware within its budget (" << options.checkBudget->string() << ")\n";
        return 0;
    }
    // The row functions fill both the table and the JSON, and nothing is printed until the last
    // has returned. An exception from one of them therefore ends the run without a table.
    Table table;
    json out;
    out["quick"] = options.quick;
    if (options.picturesOnly) {
        pictureRows(options, table, out);
    } else {
        simulatorRows(options, table, out);
    }
    if (!options.simulatorOnly && !options.picturesOnly) {
        soakRows(options, table, out);
        pictureRows(options, table, out);
        firmwareRows(firmware, table, out);
        coverageRows(options, image, table, out);
        googleBenchRows(options, table, out);
    }
    // Printed before the file is written, so a failed write does not lose figures that took long
    // to measure.
    table.print(std::cout);
    // A bare file name has an empty parent, which is replaced by the current directory.
    std::filesystem::create_directories(options.json.parent_path().empty() ? "." : options.json.parent_path());
    try {
        writeOutputFile(options.json, out.dump(2) + "\n");  // whole, and never over a link or a device
    } catch (const OutputError& error) {
        std::cerr << "beamdraw-bench-table: cannot write " << options.json.string() << ": " << error.what() << "\n";
        return 1;
    }
    std::cout << "\nwritten to " << options.json.string() << "\n";
    return 0;
}

}  // namespace
}  // namespace beamdraw::bench

int main(int argc, char** argv) {
    beamdraw::bench::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches none of its branches and falls
        // through to the usage text, with exit code 2. The value is taken as it is, even if it
        // begins with dashes.
        const bool hasValue = i + 1 < argc;
        if (arg == "--version") {
            std::cout << beamdraw::versionLine("beamdraw-bench-table") << "\n";
            return 0;
        } else if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--json" && hasValue) {
            options.json = argv[++i];
        } else if (arg == "--check-budget" && hasValue) {
            options.checkBudget = argv[++i];
        } else if (arg == "--sim" && hasValue) {
            options.sim = argv[++i];  // another build's simulator, for a figure beside today's
        } else if (arg == "--elf" && hasValue) {
            options.elf = argv[++i];
        } else if (arg == "--before" && hasValue) {
            options.beforeSim = argv[++i];  // another build's simulator, each figure beside this one's
        } else if (arg == "--before-elf" && hasValue) {
            options.beforeElf = argv[++i];
        } else if (arg == "--soak" && hasValue) {
            options.soak = argv[++i];
        } else if (arg == "--before-soak" && hasValue) {
            options.beforeSoak = argv[++i];
        } else if (arg == "--demo" && hasValue) {
            options.demo = argv[++i];
        } else if (arg == "--limit" && hasValue) {
            options.limit = std::chrono::seconds(std::stol(argv[++i]));
        } else if (arg == "--coverage" && hasValue) {
            options.coverage = argv[++i];
        } else if (arg == "--simulator-only") {
            options.simulatorOnly = true;
        } else if (arg == "--pictures-only") {
            options.picturesOnly = true;
        } else {
            std::cerr << "usage: beamdraw-bench-table [--quick] [--json FILE] [--check-budget FILE] [--sim PATH] "
                         "[--elf PATH] [--before SIM [--before-elf ELF]] [--soak PATH] [--before-soak PATH] "
                         "[--demo SCRIPT] [--limit SECONDS] [--coverage TRACEFILE] [--simulator-only | --pictures-only] | "
                         "--version\n";
            return 2;
        }
    }
    // Turns whatever the measurements throw into one message and exit code 1, which keeps a failed
    // run distinct from the 2 of a wrong command line.
    try {
        return beamdraw::bench::run(options);
    } catch (const std::exception& e) {
        std::cerr << "beamdraw-bench-table: " << e.what() << "\n";
        return 1;
    }
}
