/*
 * Simulates a serial chip for tests of an esptool-style flasher. Each port gets a state file in
 * the folder named by FAKE_ESPTOOL_STATE. remember writes "waiting <baud>" there after a
 * successful run that leaves the stub running, and loader_waits reads it back. When
 * FAKE_ESPTOOL_TIMING is "uart", the take_* functions sleep to mimic transfer and timeout delays.
 * note_times appends start and end stamps to the file named by FAKE_ESPTOOL_TIMES.
 */
#include "fake_esptool_chip.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace fake_chip {

namespace {

constexpr unsigned long START_MS = 170;
constexpr unsigned long RESET_AND_SYNC_MS = 70;
constexpr unsigned long RATE_CHANGE_MS = 50;
constexpr unsigned long CHIP_INFO_MS = 40;
constexpr unsigned long STUB_BYTES = 6800;
constexpr unsigned long ROM_BAUD = 115200;  // loader.py ESP_ROM_BAUD
constexpr unsigned long READ_TIMEOUT_MS = 3000;  // loader.py DEFAULT_TIMEOUT
constexpr unsigned long HARD_RESET_MS = 100;
constexpr double FRAMING = 1.08;

std::string state_folder() {
    const char* folder = std::getenv("FAKE_ESPTOOL_STATE");
    return folder ? folder : "";
}

// Slashes become underscores, so "/dev/ttyUSB0" maps to "<state>/_dev_ttyUSB0".
std::string file_of(const std::string& port) {
    std::string name = port;
    std::replace(name.begin(), name.end(), '/', '_');
    return state_folder() + "/" + name;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void sleep_ms(double ms) {
    if (ms > 0) ::usleep(static_cast<useconds_t>(ms * 1000));
}

unsigned long rate_of(const std::string& baud) { return std::strtoul(baud.c_str(), nullptr, 10); }

}  // namespace

bool loader_waits(const Session& session) {
    // Without a state folder, every session is treated as meeting a waiting loader.
    if (state_folder().empty()) return true;
    std::ifstream in(file_of(session.port));
    std::string word, baud;
    // The stored baud must match exactly, so a loader left at another rate counts as absent.
    return in >> word >> baud && word == "waiting" && baud == session.baud;
}

// Standard output from "Serial port" on (__init__.py, cmds.py detect_chip
// and loader.py connect with no-reset-no-sync): connect() notes the option
// and returns without a sync, the chip id's request goes unanswered, the
// magic value's too, detect_chip says so and connects once more (without
// the note), and the second read of the magic value raises.
std::string no_chip_output(const Session& session) {
    return "Serial port " + session.port +
           ":\n\x1b[1;36mNote:\x1b[0m Pre-connection option \"no-reset-no-sync\" was selected. Connection may fail "
           "if the chip is not in bootloader or flasher stub mode.\nConnecting...\nDetecting chip type... "
           "Autodetection failed, trying again...\nConnecting...\nDetecting chip type...";
}

std::string no_chip_error() { return "\x1b[1;31m\nA fatal error occurred: No serial data received.\x1b[0m\n"; }

void remember(const Session& session, int status) {
    if (state_folder().empty()) return;
    const std::string file = file_of(session.port);
    // A ".resets-when-closed" marker beside the state file means closing the port resets the chip,
    // so no waiting state is kept.
    if (status == 0 && session.after == "no-reset-stub" && !exists(file + ".resets-when-closed")) {
        std::ofstream(file) << "waiting " << session.baud << "\n";
    } else {
        std::remove(file.c_str());
    }
}

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds as one integer, comparable with started_ns taken the same way.
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void note_times(const Session& session, long long started_ns) {
    if (const char* times = std::getenv("FAKE_ESPTOOL_TIMES")) {
        std::ofstream(times, std::ios::app) << session.port << ' ' << started_ns << ' ' << monotonic_ns() << '\n';
    }
}

bool uart_timing() {
    const char* timing = std::getenv("FAKE_ESPTOOL_TIMING");
    return timing && std::string(timing) == "uart";
}

void take_start_time(const Session& session) {
    if (!uart_timing()) return;
    double ms = START_MS + CHIP_INFO_MS;
    // __init__.py prepare_esp_object: the initial rate is --baud itself with
    // no-reset-no-sync, else at most ESP_ROM_BAUD, changed after the stub.
    unsigned long opened_at = rate_of(session.baud);
    // Without a waiting loader there is a reset and sync, and the stub goes at most at ROM_BAUD.
    // For example, baud 921600 with a stub gives 170+40+70+50+590 ≈ 920 ms.
    if (!session.takes_waiting_loader) {
        ms += RESET_AND_SYNC_MS;
        if (opened_at > ROM_BAUD) ms += RATE_CHANGE_MS;
        opened_at = std::min(opened_at, ROM_BAUD);
    }
    // Ten bits per byte: 6800 bytes at 115200 is 6800*10*1000/115200 ≈ 590 ms.
    if (!session.no_stub && opened_at > 0) ms += STUB_BYTES * 10.0 * 1000 / static_cast<double>(opened_at);
    sleep_ms(ms);
}

void take_no_chip_time() {
    if (!uart_timing()) return;
    // Three unanswered reads, each waiting the full timeout, as in no_chip_output.
    sleep_ms(START_MS + 3 * READ_TIMEOUT_MS);
}

void take_end_time(const Session& session, int status) {
    if (!uart_timing() || status != 0 || session.after != "hard-reset") return;
    sleep_ms(HARD_RESET_MS);
}

void take_wire_time(unsigned long bytes, const std::string& baud) {
    const unsigned long rate = rate_of(baud);
    // At 115200 baud, 1000 bytes is 1000*10*1000*1.08/115200 = 93.75 ms; a zero or unparsable baud
    // skips the wait.
    if (rate > 0) sleep_ms(static_cast<double>(bytes) * 10 * 1000 * FRAMING / static_cast<double>(rate));
}

}  // namespace fake_chip
