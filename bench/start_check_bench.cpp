// What the layout and start checks add to a healthy run: the console program
// against an instant fake esptool, once with "boot_check" and once without,
// alternating. The port is a pseudo-terminal that, once the tool says it is
// checking the start, waits for the reset pulse and the firmware's own start
// (0.5 s) and then prints a healthy start-up log.
// Usage: start_check_bench CONSOLE FAKE_ESPTOOL_DIR [RUNS]
#include "image_builder.hpp"
#include "partition_table_builder.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These two are summed into a 600 ms wait between seeing the console's start-check message and
// writing the log to the port.
constexpr auto FIRMWARE_START = 500ms;
constexpr auto RESET_PULSE = 100ms;
// The start-up log uses \r\n line ends, as serial output does, and is written to the
// pseudo-terminal in a single write.
const std::string HEALTHY_LOG =
    "ets Jul 29 2019 12:21:46\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "I (405) boot: Loaded app from partition at offset 0x10000\r\n"
    "I (434) app_init: Project name:     dorvane-x\r\n"
    "I (438) app_init: App version:      2.4.1\r\n"
    "I (444) app_init: ELF file SHA256:  1efa6eb9d...\r\n"
    "I (540) main_task: Calling app_main()\r\n";

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// values is taken by value, so sorting leaves the caller's vector alone. With an even count the
// two middle values are averaged: {1, 2, 3, 4} gives 2.5. main passes at least one value, since
// runs is at least 1.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// status stays -1 unless the child exits normally; run_console also uses -1 when WIFEXITED is
// false.
struct Run {
    double seconds = 0;
    int status = -1;
};

// Runs the console with its output on a pipe; plays the start-up log on
// `pty_master` when the start check begins.
Run run_console(const std::string& console, const std::string& fw, std::vector<std::string> env, int pty_master) {
    // The child's stdout becomes the pipe's write end, and stdin and stderr go to /dev/null, so
    // only stdout is scanned for the start-check message.
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child drops the read end, and the parent closes the write end after spawning. Without
    // both, read would never return 0 and the loop below would not end.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{console, fw};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The clock starts before posix_spawn, so process start-up counts toward each run's time.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path; main passes one built from an
    // absolute path. envp replaces the child's whole environment, so the console sees only the
    // three variables main built.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string seen;
    char buffer[4096];
    bool played = false;
    // Reading continues until read returns 0, which is end of file after every writer has closed.
    // Negative returns are simply retried.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) continue;
        seen.append(buffer, static_cast<std::size_t>(n));
        // The search runs over everything read so far, so a message split across two reads still
        // matches. `played` limits the log to once per run.
        if (!played && seen.find("Checking that it starts") != std::string::npos) {
            played = true;
            std::this_thread::sleep_for(RESET_PULSE + FIRMWARE_START);
            // Bytes written to the master side become readable on the slave side, which is the
            // port the console was given.
            if (::write(pty_master, HEALTHY_LOG.data(), HEALTHY_LOG.size()) < 0) std::perror("write");
        }
    }
    ::close(out[0]);
    int status = 0;
    // waitpid is repeated until it succeeds, which reaps the child and fills `status`.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    const auto end = std::chrono::steady_clock::now();
    // The end time is taken after the child is reaped, so the result covers spawn to exit, in
    // seconds.
    return {std::chrono::duration<double>(end - start).count(), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CONSOLE FAKE_ESPTOOL_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    const fs::path console = fs::absolute(argv[1]);
    const std::string fake_dir = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;

    // O_NOCTTY keeps the master from becoming this process's controlling terminal. grantpt and
    // unlockpt must succeed before the slave side can be opened.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("posix_openpt");
        return 1;
    }
    // ptsname gives the slave's path. It is handed to the console as its only port through
    // DORVANE_TEST_PORTS.
    const std::string port = ::ptsname(master);

    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array rather
    // than a string literal.
    char pattern[] = "/tmp/dorvane-start-bench-XXXXXX";
    const fs::path work = mkdtemp(pattern);
    // The console reads version.json beside itself: one copy with the key, one without.
    const fs::path checked = work / "checked", plain = work / "plain";
    // Each copy is named dorvane-flash in its own folder, because the console reads version.json
    // beside itself. Only `checked` gets that file, so the copies differ only in the key.
    for (const fs::path& dir : {checked, plain}) {
        fs::create_directory(dir);
        fs::copy_file(console, dir / "dorvane-flash");
    }
    write_file(checked / "version.json", R"({"boot_check": true})");
    const std::string fw = (work / "fw.bin").string();
    write_file(fw, flash::test::described_image());
    write_file(work / "flash.bin",
               flash::test::flash_below_apps(flash::test::partition_table(flash::test::dorvane_partitions())));

    const char* path = std::getenv("PATH");
    // If PATH is unset, a fixed fallback follows the fake directory, so the string is never built
    // from a null pointer.
    const std::vector<std::string> env{"PATH=" + fake_dir + ":" + (path ? path : "/usr/bin:/bin"),
                                       "DORVANE_TEST_PORTS=" + port + "|CP2102 USB to UART",
                                       "FAKE_ESPTOOL_FLASH=" + (work / "flash.bin").string()};

    std::vector<double> with_check, without_check;
    // Each iteration runs with-check then without, so slow drift over the bench affects both
    // series alike. A failure in either removes the work folder and exits with status 1.
    for (int i = 0; i < runs; ++i) {
        const Run a = run_console((checked / "dorvane-flash").string(), fw, env, master);
        const Run b = run_console((plain / "dorvane-flash").string(), fw, env, master);
        if (a.status != 0 || b.status != 0) {
            std::fprintf(stderr, "a run failed: status %d with the check, %d without\n", a.status, b.status);
            fs::remove_all(work);
            return 1;
        }
        with_check.push_back(a.seconds);
        without_check.push_back(b.seconds);
    }
    ::close(master);
    fs::remove_all(work);

    // The cost is the difference of the medians: for example, 1.850 s with and 1.020 s without
    // gives 0.830 s.
    const double with_median = median(with_check), without_median = median(without_check);
    // FIRMWARE_START is in milliseconds, so count() prints 500.
    std::printf("runs: %d each (firmware's own start: %lld ms after the reset pulse)\n", runs,
                static_cast<long long>(FIRMWARE_START.count()));
    std::printf("run with the check median:    %.3f s\n", with_median);
    std::printf("run without the check median: %.3f s\n", without_median);
    std::printf("the check adds: %.3f s (goal <= 3 s)\n", with_median - without_median);
    return 0;
}
