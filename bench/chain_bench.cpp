// The production line per controller against the floor: the compressed
// bytes esptool reports for each region at 921600 baud, plus 2.5 s for the
// start watch when it is on. One controller at a time through
// LINE_PROGRAM --once, with the chained plan and with --no-chain, with and
// without the start check, for two images: a real-size app (1.2 MB that
// zlib packs to about 62 %, as real code) and the 200,000-byte test image
// (random bytes, which esptool sends as they are). Then four controllers at
// once against one.
//
// The fake esptool runs with its UART timing model (FAKE_ESPTOOL_TIMING=uart,
// tests/fake_esptool_chip.hpp): esptool's start-up, the reset and sync, the
// stub's upload at the rate the port was opened at, the bytes on the wire.
// Each port is a pseudo-terminal that plays a healthy start-up log 0.6 s
// after the start check opens it (its 100 ms reset pulse, then the app's
// start), which the check then watches for its 2 s after app_main().
// Goals: at most 1.3 times the floor with the start check, 1.35 times
// without; four at once at most 1.1 times one.
// Usage: chain_bench LINE_PROGRAM FAKE_ESPTOOL_DIR [RUNS [app|test]] (one image only when named)
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "timed_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double WIRE_BAUD = 921600;
constexpr double WATCH_FLOOR_S = 2.5;
// The start check's reset pulse on a real bridge, then the app's own start.
constexpr auto APP_MAIN_AFTER_OPEN = 600ms;
const std::string HEALTHY_LOG =
    "ets Jul 29 2019 12:21:46\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "I (405) boot: Loaded app from partition at offset 0x10000\r\n"
    "I (434) app_init: Project name:     dorvane-x\r\n"
    "I (438) app_init: App version:      2.4.1\r\n"
    "I (444) app_init: ELF file SHA256:  1efa6eb9d...\r\n"
    "I (540) main_task: Calling app_main()\r\n";

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

double deflated_share(const std::string& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
              static_cast<uLong>(bytes.size()), 9);
    return static_cast<double>(size) / static_cast<double>(bytes.size());
}

// Code as zlib sees it: 3-byte instruction words drawn from 512 random ones
// by a Zipf weight (1/rank), one in five with an operand byte changed at
// random.
std::string code_like(std::size_t size) {
    std::mt19937 random(20261218);
    std::vector<std::string> words(512, std::string(3, '\0'));
    for (auto& word : words) {
        for (auto& byte : word) byte = static_cast<char>(random() & 0xFF);
    }
    std::vector<double> weights;
    for (std::size_t rank = 1; rank <= words.size(); ++rank) weights.push_back(1.0 / static_cast<double>(rank));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::string code;
    while (code.size() < size) {
        std::string word = words[pick(random)];
        if (random() % 5 == 0) word[1 + random() % 2] = static_cast<char>(random() & 0xFF);
        code += word;
    }
    code.resize(size);
    return code;
}

std::string random_bytes(std::size_t size) {
    std::mt19937 random(4242);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

// An application image of `size` bytes that says it is dorvane-x 2.4.1,
// its code `code`.
std::string image_of(std::size_t size, std::string (*code)(std::size_t)) {
    const std::string described = flash::test::described_image();
    flash::test::ImageRecipe recipe;
    // described_image's first segment is the app description: 256 bytes after its two headers.
    recipe.segments = {{0x3F400020, described.substr(24 + 8, 256)}};
    const std::size_t rest = (size - 24 - 2 * 8 - 256 - 16) & ~std::size_t{3};
    recipe.segments.push_back({0x400D0020, code(rest)});
    recipe.size = size;
    return flash::test::build_image(recipe);
}

// A pseudo-terminal standing for a controller's port, opened and closed once
// so that its master sees the watch open it.
struct Port {
    int master = -1;
    std::string path;
    Clock::time_point opened{};
    bool seen = false;
    Port() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            std::perror("posix_openpt");
            std::exit(1);
        }
        path = ::ptsname(master);
        ::close(::open(path.c_str(), O_RDWR | O_NOCTTY));
    }
    ~Port() { ::close(master); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
};

// Plays the start-up log once the watch has opened the port.
void play_when_opened(Port& port, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd hung{port.master, 0, 0};
        ::poll(&hung, 1, 1);
        if ((hung.revents & POLLHUP) == 0) {
            port.opened = Clock::now();
            port.seen = true;
            std::this_thread::sleep_for(APP_MAIN_AFTER_OPEN);
            if (::write(port.master, HEALTHY_LOG.data(), HEALTHY_LOG.size()) < 0) std::perror("write");
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

struct Outcome {
    double seconds = 0;
    int status = -1;
    unsigned long sent = 0;  // what esptool reported for each region: compressed, or as is
    long sessions = 0;
    double esptool_seconds = 0;  // the sessions' own time, per controller
    double watch_gap_ms = 0;     // from the write session's end to the watch's open, the most of any port
};

Outcome run_line(const fs::path& line, const std::string& fake_dir, const fs::path& work, const fs::path& image,
                 const std::vector<std::string>& options, int controllers) {
    const fs::path run = work / "run";
    fs::remove_all(run);
    fs::create_directories(run / "chips");
    std::vector<std::unique_ptr<Port>> ports;
    std::string listed;
    for (int i = 0; i < controllers; ++i) {
        ports.push_back(std::make_unique<Port>());
        listed += ports.back()->path + "|CP2102 USB to UART Bridge Controller\n";
    }
    std::ofstream(run / "ports") << listed;
    const std::vector<std::string> env = bench::environment_with(
        {"PATH=" + fake_dir + ":" + std::getenv("PATH"), "FAKE_ESPTOOL_TIMING=uart",
         "FAKE_ESPTOOL_STATE=" + (run / "chips").string(), "FAKE_ESPTOOL_LOG=" + (run / "calls.log").string(),
         "FAKE_ESPTOOL_TIMES=" + (run / "times").string(), "FAKE_ESPTOOL_FLASH=" + (work / "flash.bin").string(),
         "DORVANE_TEST_PORTS_FILE=" + (run / "ports").string()});
    std::vector<std::string> argv{line.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--once", "--log-dir", (run / "logs").string(), image.string()});

    std::atomic<bool> stop{false};
    std::vector<std::thread> players;
    for (auto& port : ports) players.emplace_back(play_when_opened, std::ref(*port), std::cref(stop));
    const bench::Sample sample = bench::timed_run(argv, env, run);
    stop = true;
    for (auto& player : players) player.join();

    Outcome outcome{sample.seconds, sample.status};
    const std::string calls = file_bytes(run / "calls.log");
    outcome.sessions = std::count(calls.begin(), calls.end(), '\n') / controllers;
    const std::regex wrote("Wrote ([0-9]+) bytes (\\(([0-9]+) compressed\\) )?at");
    if (fs::exists(run / "logs")) {
        for (const auto& entry : fs::directory_iterator(run / "logs")) {
            if (entry.path().extension() != ".log") continue;
            const std::string log = file_bytes(entry.path());
            for (std::sregex_iterator it(log.begin(), log.end(), wrote), end; it != end; ++it) {
                outcome.sent += std::stoul((*it)[3].matched ? (*it)[3].str() : (*it)[1].str());
            }
        }
    }
    outcome.sent /= static_cast<unsigned long>(controllers);
    std::istringstream times(file_bytes(run / "times"));
    std::vector<std::pair<std::string, long long>> ended;
    for (std::string port; times >> port;) {
        long long start = 0, end = 0;
        times >> start >> end;
        ended.emplace_back(port, end);
        outcome.esptool_seconds += static_cast<double>(end - start) / 1e9 / controllers;
    }
    for (const auto& port : ports) {
        if (!port->seen) continue;
        const long long opened =
            std::chrono::duration_cast<std::chrono::nanoseconds>(port->opened.time_since_epoch()).count();
        long long last_end = 0;
        for (const auto& [name, ns] : ended) {
            if (name == port->path && ns <= opened) last_end = std::max(last_end, ns);
        }
        if (last_end > 0) outcome.watch_gap_ms = std::max(outcome.watch_gap_ms, (opened - last_end) / 1e6);
    }
    return outcome;
}

struct Row {
    const char* image;
    const char* plan;
    bool start_check;
    std::vector<double> seconds;
    Outcome last;
    double floor = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LINE_PROGRAM FAKE_ESPTOOL_DIR [RUNS [app|test]]\n", argv[0]);
        return 2;
    }
    const fs::path line = fs::absolute(argv[1]);
    const std::string fake_dir = fs::absolute(argv[2]).string();
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string only = argc > 4 ? argv[4] : "";

    const fs::path work = fs::temp_directory_path() / "dorvane-chain-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    write_bytes(work / "flash.bin",
                flash::test::flash_below_apps(flash::test::partition_table(flash::test::dorvane_partitions())));
    const std::string app = image_of(1200000, code_like);
    const std::string test_image = image_of(200000, random_bytes);
    write_bytes(work / "app.bin", app);
    write_bytes(work / "test.bin", test_image);

    struct Image {
        const char* name;
        fs::path path;
    };
    const Image images[] = {{"1.2 MB app", work / "app.bin"}, {"200,000-byte test image", work / "test.bin"}};
    std::vector<Row> rows;
    for (const Image& image : images) {
        if ((only == "app" && &image != &images[0]) || (only == "test" && &image != &images[1])) continue;
        for (const bool check : {true, false}) {
            for (const char* plan : {"chained", "--no-chain"}) rows.push_back({image.name, plan, check, {}, {}});
        }
    }
    for (int run = 0; run < runs; ++run) {
        for (Row& row : rows) {
            std::vector<std::string> options;
            if (!row.start_check) options.push_back("--no-boot-check");
            if (std::string(row.plan) == "--no-chain") options.push_back("--no-chain");
            const fs::path& image = std::string(row.image) == images[0].name ? images[0].path : images[1].path;
            const Outcome outcome = run_line(line, fake_dir, work, image, options, 1);
            if (outcome.status != 0) {
                std::fprintf(stderr, "a run failed (%s, %s, %s): status %d\n", row.image, row.plan,
                             row.start_check ? "start check" : "--no-boot-check", outcome.status);
                return 1;
            }
            row.seconds.push_back(outcome.seconds);
            row.last = outcome;
            row.floor = static_cast<double>(outcome.sent) * 10 / WIRE_BAUD + (row.start_check ? WATCH_FLOOR_S : 0);
        }
    }
    const bool four_too = only.empty();
    const Outcome one = four_too ? run_line(line, fake_dir, work, images[0].path, {}, 1) : Outcome{0, 0};
    const Outcome four = four_too ? run_line(line, fake_dir, work, images[0].path, {}, 4) : Outcome{0, 0};
    fs::remove_all(work);
    if (one.status != 0 || four.status != 0) {
        std::fprintf(stderr, "a run failed: status %d with one controller, %d with four\n", one.status, four.status);
        return 1;
    }

    std::printf("%s\nfake esptool with its UART timing model, %.0f baud, one controller at a time, median of %d\n",
                line.string().c_str(), WIRE_BAUD, runs);
    std::printf("1.2 MB app: %zu bytes, zlib -9 packs it to %.1f %%; test image: %zu random bytes (%.1f %%)\n",
                app.size(), 100 * deflated_share(app), test_image.size(), 100 * deflated_share(test_image));
    std::printf("%-24s %-11s %-15s %8s %8s %6s %5s %9s %8s %s\n", "image", "plan", "", "time", "floor", "ratio", "goal",
                "sessions", "esptool", "write end to watch");
    for (const Row& row : rows) {
        const double seconds = bench::median(row.seconds);
        const double goal = row.start_check ? 1.3 : 1.35;
        char gap[32] = "";
        if (row.start_check) std::snprintf(gap, sizeof gap, "%.1f ms", row.last.watch_gap_ms);
        std::printf("%-24s %-11s %-15s %7.2fs %7.2fs %6.2f %5.2f %9ld %7.2fs %s%s\n", row.image, row.plan,
                    row.start_check ? "start check" : "--no-boot-check", seconds, row.floor, seconds / row.floor, goal,
                    row.last.sessions, row.last.esptool_seconds, gap,
                    seconds / row.floor <= goal ? "" : "  (goal not met)");
    }
    if (four_too) {
        std::printf("four controllers at once (1.2 MB app, chained, start check): %.2f s against %.2f s for one: %.2f "
                    "(goal <= 1.1)\n",
                    four.seconds, one.seconds, four.seconds / one.seconds);
    }
    return 0;
}
