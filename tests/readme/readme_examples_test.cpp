// The README's examples, run: every ```console block is played in a scratch folder laid out
// as the checkout (build/bin, build/firmware, build/share, examples) with the kit's programs
// on PATH, and must show what the README says it shows; and every option the README names
// is one the kit's programs take, with a value they accept.
#include "transcript.h"

#include "child_process.h"
#include "sim_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace beamdraw::readme {
namespace {

using namespace std::chrono_literals;
using sim::test::after;
using sim::test::ChildProcess;
using sim::test::Finished;
using sim::test::TempFolder;
namespace fs = std::filesystem;

std::string readme() {
    std::ifstream in(BEAMDRAW_README);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string replaced(std::string text, const std::map<std::string, std::string>& words) {
    for (const auto& [from, to] : words)
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

// One block played: the scratch folder, the background command, the ports found so far.
class Session {
public:
    Session() {
        fs::create_directories(folder_.file("build"));
        const fs::path bin = BEAMDRAW_BIN_DIR;
        fs::create_directory_symlink(bin, folder_.file("build/bin"));
        fs::create_directory_symlink(BEAMDRAW_FIRMWARE_DIR, folder_.file("build/firmware"));
        fs::create_directory_symlink((bin / "../share").lexically_normal(), folder_.file("build/share"));
        fs::create_directory_symlink(BEAMDRAW_EXAMPLES, folder_.file("examples"));
    }
    ~Session() {
        if (job_) {
            job_->signal(SIGINT);
            job_->waitForExit(after(10s));
        }
    }

    void play(const Step& given) {
        Step step = given;
        step.command = replaced(step.command, ports_);
        SCOPED_TRACE("$ " + step.command);
        if (step.command == "wait") return awaitJob(step);
        if (std::smatch kill; std::regex_match(step.command, kill, std::regex(R"(kill -([A-Z]+) %1)"))) {
            ASSERT_TRUE(job_) << "no background command to signal";
            job_->signal(kill[1] == "INT" ? SIGINT : kill[1] == "TERM" ? SIGTERM : SIGHUP);
            return;
        }
        if (step.background) return startJob(step);
        if (!step.gdb.empty()) return debug(step);
        const Finished run = shell(step.command, {});
        EXPECT_EQ(run.exitCode, step.exitCode.value_or(0)) << run.output << run.errors;
        expectShown(step.shows, run.output + run.errors);
    }

private:
    // The command as a user's shell runs it, in the scratch folder with the kit on PATH.
    Finished shell(const std::string& command, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"/bin/bash", "-c",
                                      "export PATH='" + std::string(BEAMDRAW_BIN_DIR) + "':\"$PATH\"; cd '" +
                                          folder_.path().string() + "' && " + command + " \"$@\"",
                                      "bash"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return sim::test::runProgram(argv, 60s);
    }

    void expectShown(const std::vector<std::string>& shows, const std::string& output) {
        const auto lines = linesOf(output);
        auto next = lines.begin();
        for (const std::string& wanted : shows) {
            const std::string line = replaced(wanted, ports_);
            const auto found =
                std::find_if(next, lines.end(), [&](const std::string& l) { return showsLine(line, l, {}); });
            EXPECT_NE(found, lines.end()) << "does not show, in this order: " << line << "\nit showed:\n" << output;
            if (found == lines.end()) return;
            next = found + 1;
        }
    }

    // A port the README names (--gdb 3333) is a free one here: the program is told 0, and
    // the number it prints stands for the README's from then on.
    void startJob(Step step) {
        ASSERT_FALSE(job_) << "one background command at a time";
        std::vector<std::string> waitingPorts;
        static const std::regex port(R"(--(gdb|serve) ([1-9][0-9]*)\b)");
        for (std::smatch m; std::regex_search(step.command, m, port);) {
            waitingPorts.push_back(m[2]);
            step.command.replace(m.position(0), m.length(0), "--" + m[1].str() + " 0");  // 0: no longer matches
        }
        job_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/bin/bash", "-c",
            "export PATH='" + std::string(BEAMDRAW_BIN_DIR) + "':\"$PATH\"; cd '" + folder_.path().string() +
                "' && exec " + step.command});
        job_->closeInput();
        jobExit_ = step.exitCode;
        for (const std::string& wanted : step.shows) {
            std::vector<std::pair<std::string, std::string>> found;
            const auto line = job_->waitForLine(
                [&](const std::string& l) { return showsLine(replaced(wanted, ports_), l, waitingPorts, &found); },
                after(20s));
            ASSERT_TRUE(line) << "does not show: " << wanted << "\nit showed:\n" << job_->output() << job_->errors();
            for (const auto& [readmePort, actual] : found) ports_[readmePort] = actual;
        }
    }

    void awaitJob(const Step& step) {
        ASSERT_TRUE(job_) << "no background command to wait for";
        const auto exit = job_->waitForExit(after(60s));
        ASSERT_TRUE(exit) << "the background command did not end:\n" << job_->output();
        EXPECT_EQ(*exit, step.exitCode.value_or(jobExit_.value_or(0))) << job_->output() << job_->errors();
        for (const std::string& wanted : step.shows) {
            const auto line = job_->waitForLine(
                [&](const std::string& l) { return showsLine(replaced(wanted, ports_), l, {}); }, after(1s));
            EXPECT_TRUE(line) << "does not show, in this order: " << wanted << "\nit showed:\n"
                              << job_->output() << job_->errors();
            if (!line) break;
        }
        job_.reset();
    }

    // gdb-multiarch as the README types it, its (gdb) commands given in batch mode.
    void debug(const Step& step) {
        std::vector<std::string> commands{"-iex", "set pagination off", "-iex", "set confirm off"};
        for (const GdbCommand& command : step.gdb) commands.insert(commands.end(), {"-ex", replaced(command.command, ports_)});
        const std::string batch = std::regex_replace(step.command, std::regex("^gdb-multiarch "), "gdb-multiarch -batch -nx ");
        const Finished run = shell(batch, commands);
        EXPECT_EQ(run.exitCode, step.exitCode.value_or(0)) << run.output << run.errors;
        std::vector<std::string> shows;
        for (const GdbCommand& command : step.gdb) shows.insert(shows.end(), command.shows.begin(), command.shows.end());
        expectShown(shows, run.output + run.errors);
    }

    TempFolder folder_;
    std::unique_ptr<ChildProcess> job_;
    std::optional<int> jobExit_;
    std::map<std::string, std::string> ports_;  // the README's port -> the one found
};

class ReadmeExamples : public ::testing::TestWithParam<Transcript> {};

TEST_P(ReadmeExamples, ShowWhatTheReadmeSays) {
    Session session;
    for (const Step& step : GetParam().steps) {
        session.play(step);
        if (HasFatalFailure()) return;
    }
}

std::string nameOf(const ::testing::TestParamInfo<Transcript>& info) {
    std::string name = "Line" + std::to_string(info.param.line);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExamples, ::testing::ValuesIn(transcriptsOf(readme())), nameOf);

// The blocks that must be there: a session of each kind the README teaches.
TEST(Readme, RunsTheSessionsItTeaches) {
    std::string commands;
    for (const Transcript& transcript : transcriptsOf(readme()))
        for (const Step& step : transcript.steps) commands += step.command + "\n";
    for (const char* session : {"gdb-multiarch ", "beamdraw-sim --pty", "beamdraw-send --dry-run", "beamdraw-size --diff",
                                "beamdraw-sim examples/demo.txt"})
        EXPECT_NE(commands.find(session), std::string::npos) << "no runnable example with " << session;
}

// Every --option the README names is one a kit program takes (or belongs to a program the
// README names beside the kit's), and a value it names is one the option accepts.
TEST(Readme, NamesOnlyOptionsTheProgramsTake) {
    std::string help;
    for (const char* tool : {"beamdraw-sim", "beamdraw-send", "beamdraw-size"}) {
        const std::string path = std::string(BEAMDRAW_BIN_DIR) + "/" + tool;
        const Finished run = sim::test::runProgram({path, "--help"});
        help += run.output;
        const auto list = run.output.find("\nSubcommands:\n");
        if (list == std::string::npos) continue;
        std::istringstream subcommands(run.output.substr(list + 14));
        for (std::string line; std::getline(subcommands, line) && line.rfind("  ", 0) == 0;)
            help += sim::test::runProgram({path, line.substr(2, line.find(' ', 2) - 2), "--help"}).output;
    }
    // Options of other programs the README shows beside the kit's.
    const std::set<std::string> others{"--list",     "--test-dir", "--output-on-failure", "--prefix",   "--install",
                                       "--gtest_filter", "--declared", "--compile-commands-dir", "--build-id",
                                       "--reset",    "--preset",   "--target",             "--build",    "--no-install-recommends",
                                       "--fail-on", "--branch-coverage"};
    const std::string text = readme();
    std::set<std::string> unknown;
    const std::regex option(R"((^|[\s`'(])(--[a-z][a-z0-9_-]*)( ([a-z][a-z-]*))?)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[2];
        if (others.count(name)) continue;
        // The help's line for the option: its names, then the value it takes (if any).
        const std::regex listed("^  ((-[A-Za-z], )?(--[a-z0-9-]+, )*" + name + "(, --[a-z0-9-]+)*)( ([^ ]+))?( |$)",
                                std::regex::multiline);
        std::smatch entry;
        if (!std::regex_search(help, entry, listed)) {
            unknown.insert(name);
            continue;
        }
        // A value from a set the help names (--pacing auto|none) must be one of them.
        const std::string values = entry[6], value = (*it)[4];
        if (!value.empty() && values.find('|') != std::string::npos &&
            ("|" + values + "|").find("|" + value + "|") == std::string::npos)
            unknown.insert(name + " " + value);
    }
    EXPECT_TRUE(unknown.empty()) << "the README names options no kit program takes: "
                                 << [&] {
                                        std::string all;
                                        for (const std::string& u : unknown) all += u + "  ";
                                        return all;
                                    }();
}

}  // namespace
}  // namespace beamdraw::readme
