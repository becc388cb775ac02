// One controller through the console's plan (six esptool sessions) against
// the same controller through the line program's plan (the probe and one
// write session), back to back, on a fake esptool that makes every session
// pay a start-up cost (connection, stub upload, rate change) and every
// write 10 bits per byte at its rate. Prints both times, their ratio, and
// the line's time against what the written bytes alone need on the wire at
// the first rate, and four controllers at once through the line's plan.
// Goals: the line's plan takes at most 0.65 of the console's, four at once
// at most 1.2 times one.
// Usage: session_bench LINE_PROGRAM CONSOLE_PROGRAM FAKE_ESPTOOL_DIR [SESSION_MS] [IMAGE_BYTES]
#include "image_builder.hpp"
#include "timed_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double WIRE_BAUD = 921600;
constexpr unsigned long OTADATA_BYTES = 0x2000;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s LINE_PROGRAM CONSOLE_PROGRAM FAKE_ESPTOOL_DIR [SESSION_MS] [IMAGE_BYTES]\n",
                     argv[0]);
        return 2;
    }
    const std::string line = fs::absolute(argv[1]).string(), console = fs::absolute(argv[2]).string();
    const std::string fake_dir = fs::absolute(argv[3]).string();
    const unsigned long session_ms = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1200;
    const unsigned long image_bytes = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 200000;

    const fs::path work = fs::temp_directory_path() / "dorvane-session-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    flash::test::ImageRecipe recipe;
    recipe.size = image_bytes;
    const std::string image = flash::test::build_image(recipe);
    std::ofstream(work / "fw.bin", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    std::ofstream(work / "ports") << "/dev/ttyUSB0|CP2102\n";

    const std::vector<std::string> env = bench::environment_with(
        {"PATH=" + fake_dir + ":" + std::getenv("PATH"), "FAKE_ESPTOOL_SESSION_MS=" + std::to_string(session_ms),
         "DORVANE_TEST_PORTS=/dev/ttyUSB0|CP2102", "DORVANE_TEST_PORTS_FILE=" + (work / "ports").string()});
    const bench::Sample console_run = bench::timed_run({console, "fw.bin"}, env, work);
    const bench::Sample line_run = bench::timed_run({line, "--no-boot-check", "--once", "fw.bin"}, env, work);
    std::ofstream(work / "ports") << "/dev/ttyUSB0|CP2102\n/dev/ttyUSB1|CP2102\n/dev/ttyUSB2|CP2102\n/dev/ttyUSB3|CP2102\n";
    const bench::Sample four_run = bench::timed_run({line, "--no-boot-check", "--once", "fw.bin"}, env, work);
    fs::remove_all(work);
    if (console_run.status != 0 || line_run.status != 0 || four_run.status != 0) {
        std::fprintf(stderr, "a run failed: console status %d, line status %d and %d with four\n", console_run.status,
                     line_run.status, four_run.status);
        return 1;
    }

    const double wire = static_cast<double>(OTADATA_BYTES + 2 * image.size()) * 10 / WIRE_BAUD;
    std::printf("image: %zu bytes; every esptool session's own cost: %lu ms; writes at %.0f baud\n", image.size(),
                session_ms, WIRE_BAUD);
    std::printf("console's plan (six sessions): %.2f s\n", console_run.seconds);
    std::printf("line's plan (probe and one session): %.2f s\n", line_run.seconds);
    std::printf("ratio: %.2f (goal <= 0.65)\n", line_run.seconds / console_run.seconds);
    std::printf("four controllers at once through the line's plan: %.2f s, %.2f times one (goal <= 1.2)\n",
                four_run.seconds, four_run.seconds / line_run.seconds);
    std::printf("the written bytes alone on the wire: %.2f s; the line's plan takes %.2f times that\n", wire,
                line_run.seconds / wire);
    return 0;
}
