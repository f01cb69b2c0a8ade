// Figures of the command library's pacing and the picture encoder, in device time on the
// simulator (deterministic): a paced script against its limit, the time its bytes take on
// the line at 76800 baud plus the drawing time of its host calls, and beside it the same
// script with a fixed 20 ms pause; for a few pictures the commands, wire bytes and send
// time against one point a pixel.
#include "picture/decode.h"
#include "picture/picture_pipeline.h"
#include "simulator.h"
#include "test_pictures.h"

#include "command/compose.h"
#include "command/pacing.h"
#include "command/script.h"
#include "device/service_costs.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace beamdraw {
namespace {

const std::filesystem::path kFolder =
    std::filesystem::temp_directory_path() / ("beamdraw-bench-" + std::to_string(::getpid()));

// The scripts and pictures written for the figures go when the program ends.
struct RemoveFolder {
    ~RemoveFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(kFolder, ignored);
    }
} removeFolder;

std::filesystem::path writeFile(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(kFolder);
    const auto path = kFolder / name;
    std::ofstream(path) << text;
    return path;
}

// A seeded mix of what people send: texts, point lists, lines and now and then a clear.
std::string randomScript() {
    std::mt19937_64 random(20261222);
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::string script;
    for (int n = 0; n < 300; ++n) {
        const auto colour = static_cast<command::Colour>(below(4));
        command::Composed composed;
        switch (below(10)) {
        case 0: composed = command::composeClear(); break;
        case 1:
        case 2: composed = command::composeText(below(56), below(100), "hello " + std::to_string(n)); break;
        case 3:
        case 4:
        case 5: {
            std::vector<command::Point> points(1 + below(12));
            for (auto& p : points) p = {below(128), below(128)};
            composed = command::composePoints(colour, points);
            break;
        }
        default: composed = command::composeLine(colour, {below(128), below(128)}, {below(128), below(128)});
        }
        for (const std::string& c : composed.commands) script += c + "\n";
    }
    return script;
}

struct Measured {
    std::uint64_t deviceTime = 0, bytes = 0, lost = 0, drawingTime = 0;
};

Measured simulate(const std::filesystem::path& script, std::optional<std::uint64_t> fixedPause) {
    sim::SimConfig config;
    config.elf = std::filesystem::path(BEAMDRAW_FIRMWARE_DIR) / "Beamdraw.elf";
    config.script = script;
    config.pauseAfterNul = fixedPause;
    std::ostringstream progress;
    sim::Simulator simulator(config, progress);
    const sim::RunReport report = simulator.run();
    Measured m;
    m.deviceTime = report.virtualPicoseconds;
    m.bytes = report.bytesSent;
    m.lost = report.link.overruns + report.link.garbled + report.link.receiverOff;
    const device::ServiceCosts costs;
    for (const auto& [name, count] : report.hostCalls)
        if (const auto service = device::serviceByName(name);
            service && *service != device::Service::ReadButton && *service != device::Service::SelectSpeed &&
            *service != device::Service::SetLamp && name.rfind("unnamed", 0) != 0)
            m.drawingTime += count * costs.of(*service);
    return m;
}

// The script against its limit: the run's device time less that of a run without commands.
void pacedScript(benchmark::State& state, const std::filesystem::path& script, std::optional<std::uint64_t> pause) {
    const auto empty = writeFile("empty.txt", "");
    Measured run, idle;
    for (auto _ : state) {
        run = simulate(script, pause);
        idle = simulate(empty, pause);
    }
    const double limit = double(run.bytes * command::frameTime(command::kLinkBaud) + run.drawingTime);
    const double taken = double(run.deviceTime - idle.deviceTime);
    state.counters["limit_ms"] = limit / 1e9;
    state.counters["taken_ms"] = taken / 1e9;
    state.counters["ratio"] = taken / limit;
    state.counters["bytes_lost"] = double(run.lost);
}

void BM_DemoPaced(benchmark::State& state) { pacedScript(state, std::filesystem::path(BEAMDRAW_EXAMPLES) / "demo.txt", {}); }
void BM_DemoFixed20ms(benchmark::State& state) {
    pacedScript(state, std::filesystem::path(BEAMDRAW_EXAMPLES) / "demo.txt", 20 * kMillisecond);
}
void BM_RandomPaced(benchmark::State& state) { pacedScript(state, writeFile("random.txt", randomScript()), {}); }
void BM_RandomFixed20ms(benchmark::State& state) {
    pacedScript(state, writeFile("random.txt", randomScript()), 20 * kMillisecond);
}
BENCHMARK(BM_DemoPaced)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoFixed20ms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomPaced)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomFixed20ms)->Iterations(1)->Unit(benchmark::kMillisecond);

// A picture encoded, and as one point a pixel: commands, wire bytes, paced send time.
void picture(benchmark::State& state, unsigned width, unsigned height, send::test::Rgba (*at)(unsigned, unsigned),
             bool dither) {
    const auto path = kFolder / "picture.png";
    std::filesystem::create_directories(kFolder);
    send::test::writePicture(path, width, height, at);
    send::PictureSettings settings;
    settings.dither = dither ? send::Dither::Diffusion : send::Dither::None;
    settings.strength = 1;
    const send::InkScreen screen =
        send::makePicture(send::decodePicture(send::readPictureBytes(path), path.string()), settings).chosen.screen;
    send::Encoding encoded, points;
    for (auto _ : state) {
        encoded = send::encodePicture(screen);
        points = send::encodeAsPoints(screen);
    }
    const command::PaceSettings pacing;
    state.counters["commands"] = double(encoded.commands.size());
    state.counters["wire_bytes"] = double(encoded.wireBytes());
    state.counters["send_ms"] = double(command::pacedSendTime(encoded.commands, pacing)) / 1e9;
    state.counters["point_commands"] = double(points.commands.size());
    state.counters["point_bytes"] = double(points.wireBytes());
    state.counters["point_send_ms"] = double(command::pacedSendTime(points.commands, pacing)) / 1e9;
}

void BM_PictureScene(benchmark::State& state) { picture(state, 256, 200, send::test::scene, false); }
void BM_PictureGradientNearest(benchmark::State& state) { picture(state, 128, 128, send::test::gradient, false); }
void BM_PictureGradientDithered(benchmark::State& state) { picture(state, 128, 128, send::test::gradient, true); }
BENCHMARK(BM_PictureScene)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureGradientNearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureGradientDithered)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace beamdraw
