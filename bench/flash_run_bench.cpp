// A whole successful run of the console program against an instant fake
// esptool, beside the same six esptool command lines run back to back by a
// plain shell loop. Reports both medians, their ratio, the tool's own cost
// per run (the difference) and the run's peak resident memory. Usage: flash_run_bench CONSOLE FAKE_ESPTOOL_DIR [RUNS]
#include "timed_run.hpp"

#include <unistd.h>

#include <algorithm>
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


}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CONSOLE FAKE_ESPTOOL_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string console = argv[1];
    const std::string fake_dir = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 200;

    char pattern[] = "/tmp/dorvane-bench-XXXXXX";
    const fs::path work = mkdtemp(pattern);
    const std::string fw = (work / "fw.bin").string();
    {
        std::ofstream image(fw, std::ios::binary);
        // The smallest well-formed ESP32 application, padded to 1 KiB.
        const unsigned char header[] = {0xE9, 0x01, 0x02, 0x20, 0x34, 0x12, 0x0D, 0x40, 0xEE, 0, 0, 0,
                                        0,    0,    0,    0,    0,    0xFF, 0xFF, 0,    0,    0, 0, 0,
                                        0x20, 0x00, 0x0D, 0x40, 0x04, 0,    0,    0,    0x11, 0x11, 0x11, 0x11};
        image.write(reinterpret_cast<const char*>(header), sizeof header);
        image << std::string(11, '\0') << '\xEF' << std::string(1024 - 48, '\xFF');
    }
    const char* path = std::getenv("PATH");
    const std::vector<std::string> env{"PATH=" + fake_dir + ":" + (path ? path : "/usr/bin:/bin"),
                                       "DORVANE_TEST_PORTS=/dev/ttyUSB0|CP2102 USB to UART"};

    const std::string port = "/dev/ttyUSB0";
    const std::vector<std::string> lines{
        "--chip auto --port " + port + " --baud 115200 flash-id",
        "--port " + port + " --baud 921600 erase_region 0xE000 0x2000",
        "--port " + port + " --baud 921600 write_flash -z 0x10000 " + fw,
        "--port " + port + " --baud 921600 write_flash -z 0x150000 " + fw,
        "--port " + port + " --baud 115200 verify_flash 0x10000 " + fw,
        "--port " + port + " --baud 115200 verify_flash 0x150000 " + fw,
    };
    std::string loop = "for c in";
    for (const auto& l : lines) loop += " '" + l + "'";
    loop += "; do esptool $c; done";

    std::vector<double> tool_times, shell_times;
    long peak_kb = 0;
    for (int i = 0; i < runs; ++i) {
        // Alternate so drift on the machine falls on both sides alike.
        const bench::Sample tool = bench::timed_run({console, fw}, env);
        if (tool.status != 0) {
            std::fprintf(stderr, "the console run failed with status %d\n", tool.status);
            return 1;
        }
        tool_times.push_back(tool.seconds);
        peak_kb = std::max(peak_kb, tool.max_rss_kb);
        shell_times.push_back(bench::timed_run({"/bin/sh", "-c", loop}, env).seconds);
    }
    fs::remove_all(work);

    const double tool_median = bench::median(tool_times);
    const double shell_median = bench::median(shell_times);
    std::printf("runs: %d each\n", runs);
    std::printf("console run median: %.3f ms\n", tool_median * 1000);
    std::printf("shell loop median:  %.3f ms\n", shell_median * 1000);
    std::printf("ratio: %.3f\n", tool_median / shell_median);
    std::printf("own cost per run: %.3f ms (goal <= 10 ms)\n", (tool_median - shell_median) * 1000);
    std::printf("peak resident memory: %.1f MB (goal < 8 MB)\n", peak_kb / 1024.0);
    return 0;
}
