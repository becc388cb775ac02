// What the production line's security read costs per controller: one
// controller through LINE_PROGRAM --once, with the start check (the layout
// read) and with --no-boot-check, on a fake esptool whose every session pays
// a start-up cost (connection, stub upload) and whose writes take 10 bits
// per byte at their rate. Prints the median time and the esptool sessions
// of each; run it on two builds to compare them.
// Usage: security_bench LINE_PROGRAM FAKE_ESPTOOL_DIR [SESSION_MS] [RUNS]
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "timed_run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

long sessions_in(const fs::path& log) {
    std::ifstream in(log);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = bench::line_bench_arguments(argc, argv);
    if (!arguments) return 2;
    const auto& [line, fake_dir, session_ms, runs] = *arguments;

    const fs::path work = fs::temp_directory_path() / "dorvane-security-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string flash = flash::test::flash_below_apps(flash::test::partition_table(flash::test::dorvane_partitions()));
    std::ofstream(work / "flash.bin", std::ios::binary).write(flash.data(), static_cast<std::streamsize>(flash.size()));
    flash::test::ImageRecipe recipe;
    recipe.size = 200000;
    const std::string image = flash::test::build_image(recipe);
    std::ofstream(work / "fw.bin", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    std::ofstream(work / "ports") << "/dev/ttyUSB0|CP2102\n";

    // The start check's watch finds no port of that name here and ends at once.
    struct Mode {
        const char* name;
        std::vector<std::string> options;
        std::vector<double> seconds;
        long sessions = 0;
    };
    Mode modes[] = {{"with the start check", {}, {}}, {"with --no-boot-check", {"--no-boot-check"}, {}}};
    for (int run = 0; run < runs; ++run) {
        for (Mode& mode : modes) {
            const fs::path log = work / "calls.log";
            fs::remove(log);
            const std::vector<std::string> env = bench::environment_with(
                {"PATH=" + fake_dir + ":" + std::getenv("PATH"), "FAKE_ESPTOOL_SESSION_MS=" + std::to_string(session_ms),
                 "FAKE_ESPTOOL_LOG=" + log.string(), "FAKE_ESPTOOL_FLASH=" + (work / "flash.bin").string(),
                 "DORVANE_TEST_PORTS_FILE=" + (work / "ports").string()});
            std::vector<std::string> argv{line.string()};
            argv.insert(argv.end(), mode.options.begin(), mode.options.end());
            argv.insert(argv.end(), {"--once", "fw.bin"});
            const bench::Sample sample = bench::timed_run(argv, env, work);
            if (sample.status != 0) {
                std::fprintf(stderr, "a run %s failed with status %d\n", mode.name, sample.status);
                return 1;
            }
            mode.seconds.push_back(sample.seconds);
            mode.sessions = sessions_in(log);
        }
    }
    fs::remove_all(work);
    std::printf("%s\nevery esptool session's own cost: %lu ms; 200,000-byte image at 921600 baud; median of %d\n",
                line.string().c_str(), session_ms, runs);
    for (const Mode& mode : modes) {
        std::printf("%s: %.2f s, %ld esptool sessions\n", mode.name, bench::median(mode.seconds), mode.sessions);
    }
    return 0;
}
