// Fake controllers whose write session takes 2 s: dorvane-flash-line --once
// with four of them against the same with one. Goal: the four in parallel
// take at most 1.2 times one device's run. Also the line program's own peak
// memory with eight devices running.
// Usage: line_bench LINE_PROGRAM FAKE_ESPTOOL_DIR
#include "timed_run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Sample;

// Runs one command to its end and returns its Sample. Its extra entries go through
// bench::environment_with, and `cwd` is the bench's work folder, so the relative "fw.bin" argument
// resolves there.
Sample run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const fs::path& cwd) {
    return bench::timed_run(args, bench::environment_with(extra_env), cwd);
}

// std::ofstream truncates by default, so each call replaces the file's whole content. Rewriting
// the ports file therefore swaps the device list rather than adding to it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LINE_PROGRAM FAKE_ESPTOOL_DIR\n", argv[0]);
        return 2;
    }
    const std::string line = fs::absolute(argv[1]).string();
    const std::string fake_dir = fs::absolute(argv[2]).string();
    const fs::path work = fs::temp_directory_path() / "dorvane-line-bench";
    // Clearing the folder first keeps a rules or ports file left by an earlier run from reaching
    // this one.
    fs::remove_all(work);
    fs::create_directories(work);
    // The smallest well-formed ESP32 application.
    const unsigned char image[48] = {0xE9, 1, 2, 0x20, 0x34, 0x12, 0x0D, 0x40, 0xEE, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x20, 0, 0x0D, 0x40, 4, 0, 0, 0,
                                     0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF};
    std::ofstream(work / "fw.bin", std::ios::binary).write(reinterpret_cast<const char*>(image), sizeof image);
    // The fake tool finds this file through FAKE_ESPTOOL_RULES. Its single line is the only rule,
    // and it names write_flash.
    write(work / "rules", "write_flash * * * slow\n");
    // Putting the fake directory ahead of the inherited PATH makes the line program find the fake
    // esptool before any other copy.
    const std::vector<std::string> env{"PATH=" + fake_dir + ":" + std::getenv("PATH"),
                                       "FAKE_ESPTOOL_RULES=" + (work / "rules").string(),
                                       "DORVANE_TEST_PORTS_FILE=" + (work / "ports").string()};
    std::string four, eight;
    // Worked example: i = 0..3 append ttyUSB0..3 to `four`, and i = 4..7 append ttyUSB4..7 to
    // `eight`. The next line prepends `four`, so `eight` lists all eight ports in order.
    for (int i = 0; i < 8; ++i) (i < 4 ? four : eight) += "/dev/ttyUSB" + std::to_string(i) + "|CP2102\n";
    eight = four + eight;

    // The three runs happen one after another. Each reads the ports file as written just before
    // it, so the device count is 1, then 4, then 8.
    write(work / "ports", "/dev/ttyUSB0|CP2102\n");
    const Sample one = run({line, "--no-boot-check", "--once", "fw.bin"}, env, work);
    write(work / "ports", four);
    const Sample parallel = run({line, "--no-boot-check", "--once", "fw.bin"}, env, work);
    write(work / "ports", eight);
    const Sample eight_at_once = run({line, "--no-boot-check", "--once", "fw.bin"}, env, work);
    fs::remove_all(work);

    std::printf("one device (dorvane-flash-line --once): %.2f s, status %d\n", one.seconds, one.status);
    std::printf("four devices at once: %.2f s, status %d\n", parallel.seconds, parallel.status);
    // Example: one device in 2.10 s and four in 2.40 s gives 1.14, within the goal. The statuses
    // are only printed, and main returns 0 whatever they are.
    std::printf("ratio to one device's run: %.2f (goal <= 1.2)\n", parallel.seconds / one.seconds);
    // max_rss_kb is in kilobytes, so dividing by 1024 gives megabytes: 20480 kB prints as 20.0 MB.
    std::printf("eight devices at once: %.2f s; the line program's own peak memory: %.1f MB\n",
                eight_at_once.seconds, eight_at_once.max_rss_kb / 1024.0);
    return 0;
}
