// Four fake controllers whose writes take 2 s each: dorvane-flash-line
// --once against four console runs one after the other. Goal: the four in
// parallel take at most 1.2 times one device's run. Also the line
// program's own peak memory with eight devices running.
// Usage: line_bench LINE_PROGRAM CONSOLE_PROGRAM FAKE_ESPTOOL_DIR
#include "timed_run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Sample;

// This process's environment with `extra` in place of what it names.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env = extra;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const auto& replacement : extra) overridden = overridden || replacement.starts_with(key);
        if (!overridden) env.push_back(entry);
    }
    return env;
}

Sample run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const fs::path& cwd) {
    return bench::timed_run(args, environment_with(extra_env), cwd);
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s LINE_PROGRAM CONSOLE_PROGRAM FAKE_ESPTOOL_DIR\n", argv[0]);
        return 2;
    }
    const std::string line = fs::absolute(argv[1]).string(), console = fs::absolute(argv[2]).string();
    const std::string fake_dir = fs::absolute(argv[3]).string();
    const fs::path work = fs::temp_directory_path() / "dorvane-line-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    // The smallest well-formed ESP32 application.
    const unsigned char image[48] = {0xE9, 1, 2, 0x20, 0x34, 0x12, 0x0D, 0x40, 0xEE, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x20, 0, 0x0D, 0x40, 4, 0, 0, 0,
                                     0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF};
    std::ofstream(work / "fw.bin", std::ios::binary).write(reinterpret_cast<const char*>(image), sizeof image);
    write(work / "rules", "write_flash * * * slow\n");
    const std::vector<std::string> env{"PATH=" + fake_dir + ":" + std::getenv("PATH"),
                                       "FAKE_ESPTOOL_RULES=" + (work / "rules").string(),
                                       "DORVANE_TEST_PORTS_FILE=" + (work / "ports").string()};
    std::string four, eight;
    for (int i = 0; i < 8; ++i) (i < 4 ? four : eight) += "/dev/ttyUSB" + std::to_string(i) + "|CP2102\n";
    eight = four + eight;

    double one_after_another = 0;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> console_env = env;
        console_env.push_back("DORVANE_TEST_PORTS=/dev/ttyUSB" + std::to_string(i) + "|CP2102");
        one_after_another += run({console, "fw.bin"}, console_env, work).seconds;
    }
    write(work / "ports", four);
    const Sample parallel = run({line, "--no-boot-check", "--once", "fw.bin"}, env, work);
    write(work / "ports", eight);
    const Sample eight_at_once = run({line, "--no-boot-check", "--once", "fw.bin"}, env, work);
    fs::remove_all(work);

    const double one_device = one_after_another / 4;
    std::printf("four devices one after another (console): %.2f s, %.2f s each\n", one_after_another, one_device);
    std::printf("four devices at once (dorvane-flash-line --once): %.2f s, status %d\n", parallel.seconds,
                parallel.status);
    std::printf("ratio to one device's run: %.2f (goal <= 1.2)\n", parallel.seconds / one_device);
    std::printf("eight devices at once: %.2f s; the line program's own peak memory: %.1f MB\n",
                eight_at_once.seconds, eight_at_once.max_rss_kb / 1024.0);
    return 0;
}
