// What reading the security state costs the production line per controller:
// one controller through dorvane-flash-line --once, with and without
// "security_check", in alternation, on a fake esptool whose every session
// pays a start-up cost (connection, stub upload) and whose writes take 10
// bits per byte at their rate. Prints the medians and the esptool sessions
// each controller took.
// Usage: security_bench LINE_PROGRAM FAKE_ESPTOOL_DIR [SESSION_MS] [RUNS]
#include "image_builder.hpp"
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
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LINE_PROGRAM FAKE_ESPTOOL_DIR [SESSION_MS] [RUNS]\n", argv[0]);
        return 2;
    }
    const fs::path line = fs::absolute(argv[1]);
    const std::string fake_dir = fs::absolute(argv[2]).string();
    const unsigned long session_ms = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1200;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;

    const fs::path work = fs::temp_directory_path() / "dorvane-security-bench";
    fs::remove_all(work);
    // The program reads version.json beside itself: a copy of it with one, and one without.
    for (const char* kind : {"plain", "checked"}) {
        fs::create_directories(work / kind);
        fs::copy_file(line, work / kind / "dorvane-flash-line");
    }
    std::ofstream(work / "checked" / "version.json") << R"({"security_check": true})";
    flash::test::ImageRecipe recipe;
    recipe.size = 200000;
    const std::string image = flash::test::build_image(recipe);
    std::ofstream(work / "fw.bin", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    std::ofstream(work / "ports") << "/dev/ttyUSB0|CP2102\n";

    std::vector<double> plain, checked;
    long plain_sessions = 0, checked_sessions = 0;
    for (int run = 0; run < runs; ++run) {
        for (const bool with_check : {false, true}) {
            const fs::path log = work / "calls.log";
            fs::remove(log);
            const std::vector<std::string> env = bench::environment_with(
                {"PATH=" + fake_dir + ":" + std::getenv("PATH"), "FAKE_ESPTOOL_SESSION_MS=" + std::to_string(session_ms),
                 "FAKE_ESPTOOL_LOG=" + log.string(), "DORVANE_TEST_PORTS_FILE=" + (work / "ports").string()});
            const fs::path program = work / (with_check ? "checked" : "plain") / "dorvane-flash-line";
            const bench::Sample sample = bench::timed_run({program.string(), "--no-boot-check", "--once", "fw.bin"}, env, work);
            if (sample.status != 0) {
                std::fprintf(stderr, "a run failed with status %d\n", sample.status);
                return 1;
            }
            (with_check ? checked : plain).push_back(sample.seconds);
            (with_check ? checked_sessions : plain_sessions) = sessions_in(log);
        }
    }
    fs::remove_all(work);
    std::printf("every esptool session's own cost: %lu ms; 200,000-byte image at 921600 baud; median of %d\n",
                session_ms, runs);
    std::printf("without the security check: %.2f s, %ld esptool sessions\n", bench::median(plain), plain_sessions);
    std::printf("with \"security_check\": %.2f s, %ld esptool sessions (+%.2f s)\n", bench::median(checked), checked_sessions,
                bench::median(checked) - bench::median(plain));
    return 0;
}
