// Stand-in for esptool in tests and benchmarks. It records each argument
// vector (one line, arguments joined by blanks) to $FAKE_ESPTOOL_LOG and
// answers by the first matching line of $FAKE_ESPTOOL_RULES:
//     <command> <port> <baud> <offset> <status|signal>
// where any field but the last may be "*". No match: status 0. It prints one
// line of its own on standard output and one on standard error, unless the
// rule has text after the answer: that is printed instead, with "\n", "\r"
// and "\e" standing for a line break, a carriage return and ESC, on standard
// output, except what follows "\2" (up to a "\1"), which goes to standard
// error. Like Python through a pipe, it holds its standard output back until
// it exits unless PYTHONUNBUFFERED is set; standard error goes out at once.
//
// "read_flash ADDRESS SIZE FILE" answered with status 0 writes the bytes of
// $FAKE_ESPTOOL_FLASH (erased flash where it holds none) to FILE;
// "dump-mem ADDRESS SIZE FILE" likewise those of $FAKE_ESPTOOL_MEMORY (zeros
// where it holds none), with esptool's closing line unless the rule has text.
// With $FAKE_ESPTOOL_WRITTEN, a write of several regions keeps each region's
// bytes in that folder (see keep_written).
// A read_flash or a write of several regions with "--flash-size detect" and
// no rule text first says the size it detected: $FAKE_ESPTOOL_FLASH_SIZE, else 4MB. "get-security-info"
// answers as its rule says.
//
// With $FAKE_ESPTOOL_FDS set, it first appends the descriptors it was
// started with to that file ("fds 0 1 2").
//
// The answer "burst" writes 20000 numbered lines to each stream, the two
// interleaved, and exits 0.
//
// The answer "sleep" sleeps for 30 s and writes to $FAKE_ESPTOOL_EVENTS
// "started {pid}" first, then "signal {pid} {number}" when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT ends it, or "exited {pid}" when it wakes up. Like
// Python, it leaves a signal it was started with ignored alone.
//
// The answer "hold" records "started {pid}" like "sleep", then waits until
// the file "$FAKE_ESPTOOL_EVENTS.go" exists (30 s at most) and exits 0.
//
// The answer "slow" takes 2 s, as a write at a real rate does, and exits 0.
//
// The answer "secured" refuses as esptool v5 refuses an erase on a chip
// with secure boot or flash encryption on (cmds.py erase_flash and
// erase_region, unless --force): its fatal line on standard error, status 2.
//
// The answer "kill-parent" kills the program that started it (SIGKILL), as
// a crash of that program would end it, and exits 1.
//
// A write_flash of more than one region (a session writing otadata, app0
// and app1; its rule's offset is the first region's) answered "0" without
// text prints what esptool v5 prints for it: per region the erase range,
// a progress update for every block sent (16 KiB; 1 KiB with
// $FAKE_ESPTOOL_SECURE_BOOT_C3 set, where esptool runs without its stub, see
// on_rom), "Wrote … (… compressed) at …" with zlib's size and "Hash of data
// verified.", after "-e" the whole erase first, and at the end the reset
// ("Staying in bootloader." after --after no-reset). The answer
// "nohash-ADDRESS" prints the same without that region's hash line;
// "mismatch-ADDRESS" ends at that region as esptool does when the flash's
// MD5 differs from the file's after writing it (status 2); "slow"
// prints it after 2 s; "progress" gives each region's progress 0.3 s and
// writes it out as it comes.
//
// With $FAKE_ESPTOOL_SESSION_MS set, every run first takes that long (the
// start, connection and stub upload of a real session), and a write's
// regions take 10 bits per byte at the run's rate, as on the wire.
//
// Like esptool, it writes terminal codes (colours, line clears, progress
// updates apart by "\r\e[K" on one line) only when its standard output is
// a terminal or TERM names one that has them; with TERM=dumb, no TERM or
// NO_COLOR=1 each progress update is a line (see Style).
//
// What its controller keeps between sessions (a chained session's loader,
// left waiting by the one before), and the finer timing model of
// $FAKE_ESPTOOL_TIMING=uart: fake_esptool_chip.hpp.
//
// The answer "progress" writes esptool v5's progress of a write over 2 s,
// with SIGPIPE at its default action, and exits 0. The answer "fill" writes to
// standard output until it takes no more (a pipe nobody reads), then exits 0.
#include <fcntl.h>
#include <zlib.h>
#include <unistd.h>

#include "fake_esptool_chip.hpp"
#include "fake_esptool_system.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Region {
    std::string offset, file;
};

struct Call {
    std::string command = "-", port = "-", baud = "-", offset = "-";
    std::string size, file;  // read_flash
    std::vector<Region> regions;  // write_flash
    bool erase_all = false;       // write_flash -e
    bool stays = false;           // --after no-reset
    bool detects_size = false;    // read_flash --flash-size detect
    fake_chip::Session session;   // --before, --after, --no-stub
};

Call parse(const std::vector<std::string>& args) {
    Call call;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_next = i + 1 < args.size();
        if (a == "--port" && has_next) {
            call.port = call.session.port = args[++i];
        } else if (a == "--baud" && has_next) {
            call.baud = call.session.baud = args[++i];
        } else if (a == "--before" && has_next) {
            call.session.takes_waiting_loader = args[++i] == "no-reset-no-sync";
        } else if (a == "--no-stub") {
            call.session.no_stub = true;
        } else if (a == "--chip" && has_next) {
            ++i;
        } else if (a == "flash-id" || a == "erase_flash") {
            call.command = a;
        } else if (a == "erase_region" || a == "verify_flash") {
            call.command = a;
            if (has_next) call.offset = args[i + 1];
            break;
        } else if (a == "write_flash") {
            call.command = a;
            for (std::size_t j = i + 1; j < args.size(); ++j) {
                if (args[j] == "-e") call.erase_all = true;
                if (args[j] == "--flash-size" && j + 1 < args.size()) {
                    call.detects_size = args[++j] == "detect";
                    continue;
                }
                if ((args[j] == "--flash-mode" || args[j] == "--flash-freq") && j + 1 < args.size()) {
                    ++j;
                    continue;
                }
                if (args[j].starts_with("-")) continue;
                if (j + 1 < args.size()) call.regions.push_back({args[j], args[j + 1]});
                ++j;
            }
            if (!call.regions.empty()) call.offset = call.regions.front().offset;
            break;
        } else if (a == "get-security-info") {
            call.command = a;
        } else if (a == "read_flash" || a == "dump-mem") {
            call.command = a;
            if (i + 3 < args.size()) {
                call.offset = args[i + 1];
                call.size = args[i + 2];
                call.file = args[i + 3];
            }
            call.detects_size = std::find(args.begin(), args.end(), "detect") != args.end();
            break;
        } else if (a == "--after" && has_next) {
            call.session.after = args[++i];
            call.stays = call.session.after == "no-reset";
        }
    }
    return call;
}

bool matches(const std::string& pattern, const std::string& value) {
    return pattern == "*" || pattern == value;
}

struct Chunk {
    bool to_stderr;
    std::string text;
};

struct Answer {
    std::string result = "0";
    std::vector<Chunk> says;
};

std::vector<Chunk> unescaped(const std::string& text) {
    if (text.empty()) return {};
    std::vector<Chunk> chunks{{false, ""}};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            if (next == '1' || next == '2') {
                chunks.push_back({next == '2', ""});
                continue;
            }
            chunks.back().text += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 'e' ? '\x1b' : next;
        } else {
            chunks.back().text += text[i];
        }
    }
    return chunks;
}

// Standard output as Python writes it: at once when unbuffered, else at exit.
std::string held_stdout;
bool unbuffered() { return std::getenv("PYTHONUNBUFFERED") != nullptr; }

void say(bool to_stderr, const std::string& text) {
    if (to_stderr) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    } else if (unbuffered()) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    } else {
        held_stdout += text;
    }
}

int finish(int status) {
    std::fputs(held_stdout.c_str(), stdout);
    std::fflush(stdout);
    return status;
}

Answer answer(const Call& call) {
    const char* rules_path = std::getenv("FAKE_ESPTOOL_RULES");
    if (!rules_path) return {};
    std::ifstream rules(rules_path);
    std::string line;
    while (std::getline(rules, line)) {
        std::istringstream fields(line);
        std::string command, port, baud, offset, result;
        if (!(fields >> command >> port >> baud >> offset >> result)) continue;
        if (matches(command, call.command) && matches(port, call.port) && matches(baud, call.baud) &&
            matches(offset, call.offset)) {
            std::string says;
            std::getline(fields >> std::ws, says);
            return {result, unescaped(says)};
        }
    }
    return {};
}

int burst() {
    for (int i = 0; i < 20000; ++i) {
        std::printf("out %d\n", i);
        std::fprintf(stderr, "err %d\n", i);
    }
    return 0;
}

char events_path[4096];

void record_event(const char* text) {
    if (events_path[0] == '\0') return;
    const int fd = ::open(events_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, text, std::strlen(text));
    ::close(fd);
}

extern "C" void on_signal(int signal) {
    char line[64];
    std::snprintf(line, sizeof line, "signal %d %d\n", static_cast<int>(::getpid()), signal);
    record_event(line);
    std::signal(signal, SIG_DFL);
    ::raise(signal);
}

int sleep_until_signalled() {
    if (const char* path = std::getenv("FAKE_ESPTOOL_EVENTS")) {
        std::snprintf(events_path, sizeof events_path, "%s", path);
    }
    fake_system::catch_interrupting_signals(on_signal);
    const std::string pid = std::to_string(::getpid());
    record_event(("started " + pid + "\n").c_str());
    fake_system::sleep_seconds(30);
    record_event(("exited " + pid + "\n").c_str());
    return 0;
}

int hold() {
    const char* events = std::getenv("FAKE_ESPTOOL_EVENTS");
    if (events) std::snprintf(events_path, sizeof events_path, "%s", events);
    record_event(("started " + std::to_string(::getpid()) + "\n").c_str());
    const std::string go = std::string(events ? events : "") + ".go";
    for (int i = 0; i < 3000 && ::access(go.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    return 0;
}

// esptool v5.3.1's logger (esptool/logger.py, _set_smart_features) decides
// once whether its output may carry terminal codes:
//     is_tty = hasattr(sys.stdout, "isatty") and sys.stdout.isatty()
//     term_supports_color = os.getenv("TERM", "").lower() in (
//         "xterm", "xterm-256color", "screen", "screen-256color", "linux", "vt100",
//     )
//     no_color = os.getenv("NO_COLOR", "").strip().lower() in ("1", "true", "yes")
//     inst._smart_features = is_tty or term_supports_color and not no_color
// Without them every code is "", a stage never takes back what it printed,
// and each progress update is a line of its own (progress_bar):
//     end="\n" if not self._smart_features or cur_iter == total_iters else "",
// So with TERM=dumb or no TERM at all, a pipe gets one line per block written.
struct Style {
    bool smart = false;
    std::string red, yellow, blue, normal, clear, line_up, line_clear;

    // What stage(finish=True) prints over the `lines` lines its stage printed.
    std::string taken_back(int lines) const {
        std::string text;
        for (int i = 0; i < lines; ++i) text += line_up + line_clear;
        return text;
    }
};

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Style esptool_style() {
    const char* term = std::getenv("TERM");
    const char* no_color_value = std::getenv("NO_COLOR");
    const std::string t = lowered(term ? term : "");
    std::string no_color = lowered(no_color_value ? no_color_value : "");
    no_color.erase(0, no_color.find_first_not_of(" \t\n\r\f\v"));
    no_color.erase(no_color.find_last_not_of(" \t\n\r\f\v") + 1);
    const bool term_supports_color = t == "xterm" || t == "xterm-256color" || t == "screen" ||
                                     t == "screen-256color" || t == "linux" || t == "vt100";
    const bool colour_refused = no_color == "1" || no_color == "true" || no_color == "yes";
    Style style;
    style.smart = ::isatty(STDOUT_FILENO) == 1 || (term_supports_color && !colour_refused);
    if (style.smart) {
        style.red = "\x1b[1;31m";
        style.yellow = "\x1b[0;33m";
        style.blue = "\x1b[1;36m";
        style.normal = "\x1b[0m";
        style.clear = "\x1b[K";
        style.line_up = "\x1b[1A";
        style.line_clear = "\x1b[2K";
    }
    return style;
}

const Style style = esptool_style();

// One progress update of esptool v5, writing at `at`, the bar and figures
// formatted as progress_bar formats them:
//     f"\r{self.ansi_clear}{prefix}[{bar}] {percent:>5}%{suffix} "
// ending as the style has it. The bytes are those sent.
std::string progress_update(unsigned long at, unsigned long done, unsigned long total) {
    constexpr unsigned long BAR = 30;
    const unsigned long filled = BAR * done / total;
    std::string bar = filled == BAR ? std::string(BAR, '=')
                      : filled == 0 ? std::string(BAR, ' ')
                                    : std::string(filled - 1, '=') + ">" + std::string(BAR - filled, ' ');
    char text[160];
    std::snprintf(text, sizeof text, "\r%sWriting at 0x%08lx [%s] %5.1f%% %lu/%lu bytes... %s", style.clear.c_str(),
                  at, bar.c_str(), 100.0 * static_cast<double>(done) / static_cast<double>(total), done, total,
                  !style.smart || done == total ? "\n" : "");
    return text;
}

bool put(const std::string& text) { return ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }

int progress(const Call& call, const std::string& file) {
    std::ifstream image(file, std::ios::binary | std::ios::ate);
    const unsigned long total = image ? std::max<unsigned long>(1, static_cast<unsigned long>(image.tellg())) : 300000;
    const unsigned long offset = std::strtoul(call.offset.c_str(), nullptr, 16);
    char text[512];
    std::snprintf(text, sizeof text, "Flash will be erased from 0x%08lx to 0x%08lx...\n", offset,
                  ((offset + total + 0xFFF) & ~0xFFFUL) - 1);
    if (!put(text)) return 1;
    constexpr unsigned long BLOCK = 0x4000;
    const unsigned long updates = total / BLOCK + 1;
    for (unsigned long done = 0;; done = std::min(total, done + BLOCK)) {
        if (!put(progress_update(offset + done, done, total))) return 1;
        if (done == total) break;
        ::usleep(static_cast<useconds_t>(2000000 / updates));
    }
    std::snprintf(text, sizeof text, "%sWrote %lu bytes at 0x%08lx in 2.0 seconds (%.1f kbit/s).\n",
                  style.taken_back(1).c_str(), total, offset, static_cast<double>(total) * 8 / 2000);
    return put(text + ("Verifying written data...\n" + style.taken_back(1) +
                       "Hash of data verified.\n\nHard resetting via RTS pin...\n"))
               ? 0
               : 1;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The size of `bytes` as Python's zlib.compress(bytes, 9) makes it.
unsigned long compressed_size(const std::string& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), 9) != Z_OK) {
        return bytes.size();
    }
    return size;
}

// The time a write of `bytes` takes on the wire at `baud`, when asked for.
void take_wire_time(unsigned long bytes, const std::string& baud) {
    if (fake_chip::uart_timing()) return fake_chip::take_wire_time(bytes, baud);
    if (!std::getenv("FAKE_ESPTOOL_SESSION_MS")) return;
    const unsigned long rate = std::strtoul(baud.c_str(), nullptr, 10);
    if (rate > 0) ::usleep(static_cast<useconds_t>(bytes * 10ULL * 1000000ULL / rate));
}

std::string md5_hex(const std::string& bytes) { return fake_system::md5_hex(bytes); }

// esptool's _set_flash_parameters with --flash-size detect: the size it found.
void say_detected_size() {
    const char* size = std::getenv("FAKE_ESPTOOL_FLASH_SIZE");
    say(false, std::string("Configuring flash size...\nAuto-detected flash size: ") + (size ? size : "4MB") + "\n");
}

// With $FAKE_ESPTOOL_WRITTEN set, what a region is written with is kept in
// that folder as "{port, '/' as '_'}@{offset}", for a test to compare.
void keep_written(const Call& call, const Region& region, const std::string& bytes) {
    const char* folder = std::getenv("FAKE_ESPTOOL_WRITTEN");
    if (!folder) return;
    std::string port = call.port;
    std::replace(port.begin(), port.end(), '/', '_');
    std::ofstream(std::string(folder) + "/" + port + "@" + region.offset, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Without $FAKE_ESPTOOL_SECURE_BOOT_C3 esptool runs its stub, which takes
// 16 KiB a block; with it the chip is an ESP32-C3 with secure boot on, where
// esptool leaves the stub out (cmds.py, run_stub):
//     elif esp.CHIP_NAME == "ESP32-C3" and esp.get_secure_boot_enabled():
//         log.warning(
//             "Stub flasher is not supported on ESP32-C3 with Secure Boot, "
//             "it has been disabled. Set --no-stub to suppress this warning."
//         )
// and the ROM takes 1 KiB a block (ESPLoader.FLASH_WRITE_SIZE = 0x400,
// the stub's 0x4000): a progress update for each.
bool on_rom() { return std::getenv("FAKE_ESPTOOL_SECURE_BOOT_C3") != nullptr; }

// What esptool v5 prints for a write of several regions; `unhashed` names a
// region whose hash line is left out, `mismatched` one whose bytes the
// flash does not hold after writing (the session ends there, status 2).
// `paced`: each region's progress takes 0.3 s and goes out as it comes.
// Per region, as write_flash prints it (cmds.py):
//                 log.stage()
//                 ...
//                         if not esp.IS_STUB:
//                             log.print("Erasing flash...")
//                         ...
//                         while len(image) >= 0:
//                             if not no_progress:
//                                 log.progress_bar(
//                                     cur_iter=image_size - len(image),
//                                     total_iters=image_size,
//                                     prefix="Writing at "
//                                     f"{address + bytes_written:#010x} ",
//                                     suffix=f" {bytes_sent}/{image_size} bytes...",
//                                 )
//                             if len(image) == 0:  # All data sent, print 100% and end
//                                 break
//                             block = image[0 : esp.FLASH_WRITE_SIZE]
//                 ...
//                 log.stage(finish=True)
// so an update before the first block and after each, the last one 100 %.
int write_regions(const Call& call, const std::string& unhashed, const std::string& mismatched, bool paced) {
    const bool rom = on_rom();
    if (rom) {
        say(false, style.yellow + "Warning:" + style.normal +
                       " Stub flasher is not supported on ESP32-C3 with Secure Boot, it has been disabled. Set "
                       "--no-stub to suppress this warning.\n");
    }
    if (call.detects_size) say_detected_size();
    if (call.erase_all) {
        say(false, "Erasing flash memory (this may take a while)...\n" + style.taken_back(1) +
                       "Flash memory erased successfully in 0.0 seconds.\n");
    }
    const unsigned long block = rom ? 0x400 : 0x4000;
    for (const Region& region : call.regions) {
        const std::string bytes = file_bytes(region.file);
        keep_written(call, region, bytes);
        const unsigned long total = std::max<unsigned long>(1, bytes.size());
        const unsigned long offset = std::strtoul(region.offset.c_str(), nullptr, 16);
        const unsigned long packed = compressed_size(bytes);
        // esptool sends a file as is when compressing it would not shrink it.
        const bool compressed = packed < bytes.size();
        const unsigned long sent = compressed ? packed : total;
        char text[512];
        if (rom) {
            say(false, style.yellow + "Warning:" + style.normal +
                           " Security features enabled, so not changing any flash settings.\n");
        }
        if (!call.erase_all) {
            std::snprintf(text, sizeof text, "Flash will be erased from 0x%08lx to 0x%08lx...\n", offset,
                          ((offset + total + 0xFFF) & ~0xFFFUL) - 1);
            say(false, text);
        }
        if (!compressed) {
            std::snprintf(text, sizeof text,
                          "%sNote:%s Cannot compress file '%s' more than the original size, will flash "
                          "uncompressed. Compressed size %lu bytes >= uncompressed %lu bytes.\n",
                          style.blue.c_str(), style.normal.c_str(), region.file.c_str(), packed,
                          static_cast<unsigned long>(bytes.size()));
            say(false, text);
        }
        if (rom) say(false, "Erasing flash...\n");
        // The figures count the bytes sent, the address the bytes written.
        say(false, progress_update(offset, 0, sent));
        if (paced) {
            std::fputs(held_stdout.c_str(), stdout);
            std::fflush(stdout);
            held_stdout.clear();
            ::usleep(300 * 1000);
        }
        const unsigned long blocks = std::max<unsigned long>(1, (sent + block - 1) / block);
        // The UART model moves what esptool sends: the compressed bytes.
        const unsigned long moved = fake_chip::uart_timing() ? sent : bytes.size();
        for (unsigned long done = block; done < sent; done += block) {
            take_wire_time(moved / blocks, call.baud);
            say(false, progress_update(offset + (compressed ? bytes.size() * done / sent : done), done, sent));
        }
        take_wire_time(moved / blocks, call.baud);
        say(false, progress_update(offset + bytes.size(), sent, sent));
        // What the stage printed and takes back: the last update's line, and
        // the ROM's erase line before it.
        const std::string taken_back = style.taken_back(rom ? 2 : 1);
        const double kbit = static_cast<double>(bytes.size()) * 8 / 100;
        if (compressed) {
            std::snprintf(text, sizeof text, "%sWrote %lu bytes (%lu compressed) at 0x%08lx in 0.1 seconds (%.1f kbit/s).\n",
                          taken_back.c_str(), static_cast<unsigned long>(bytes.size()), packed, offset, kbit);
        } else {
            std::snprintf(text, sizeof text, "%sWrote %lu bytes at 0x%08lx in 0.1 seconds (%.1f kbit/s).\n",
                          taken_back.c_str(), static_cast<unsigned long>(bytes.size()), offset, kbit);
        }
        say(false, std::string(text) + "Verifying written data...\n");
        if (region.offset == mismatched) {
            say(false, style.taken_back(1) + "Input MD5: " + md5_hex(bytes) + "\nFlash MD5: " + md5_hex(bytes + "?") +
                           "\n\n");
            say(true, style.red + "\nA fatal error occurred: MD5 of file does not match data in flash!" + style.normal +
                          "\n");
            return 2;
        }
        if (region.offset != unhashed) say(false, style.taken_back(1) + "Hash of data verified.\n");
    }
    say(false, call.stays ? "\nStaying in bootloader.\n" : "\nHard resetting via RTS pin...\n");
    return 0;
}

int fill() {
    fake_system::fill_stdout();
    return 0;
}

// A dump of memory writes $FAKE_ESPTOOL_MEMORY's bytes (zeros where it holds
// none) to the dump's file.
void dump_mem(const Call& call) {
    const std::size_t size = std::strtoul(call.size.c_str(), nullptr, 16);
    const char* path = std::getenv("FAKE_ESPTOOL_MEMORY");
    std::string bytes = path ? file_bytes(path) : std::string();
    bytes.resize(size, '\0');
    std::ofstream(call.file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// esptool's closing line of a dump.
void say_dumped(const Call& call) {
    const std::size_t size = std::strtoul(call.size.c_str(), nullptr, 16);
    char text[512];
    std::snprintf(text, sizeof text, "Dumped %zu bytes from 0x%08lx in 0.0 seconds to '%s'.\n", size,
                  std::strtoul(call.offset.c_str(), nullptr, 16), call.file.c_str());
    say(false, text);
}

// A read of the flash writes $FAKE_ESPTOOL_FLASH's bytes (erased flash,
// 0xFF, where it holds none) to the read's file, as many as asked for.
void read_flash(const Call& call) {
    const std::size_t size = std::strtoul(call.size.c_str(), nullptr, 16);
    const char* path = std::getenv("FAKE_ESPTOOL_FLASH");
    std::string bytes = path ? file_bytes(path) : std::string();
    bytes.resize(size, '\xFF');
    std::ofstream(call.file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The descriptors it was started with, as "fds 0 1 2", to $FAKE_ESPTOOL_FDS.
void record_descriptors() {
    const char* path = std::getenv("FAKE_ESPTOOL_FDS");
    if (!path) return;
    const std::string line = "fds" + fake_system::open_descriptors();
    std::ofstream(path, std::ios::app) << line << '\n';
}

// One session, answered by the rules; its exit status.
int respond(int argc, char** argv) {
    record_descriptors();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* log_path = std::getenv("FAKE_ESPTOOL_LOG")) {
        // Binary: the same bytes on Windows, "\n" ending each line.
        std::ofstream log(log_path, std::ios::app | std::ios::binary);
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        log << line << '\n';
    }
    const Call call = parse(args);
    // Its first command goes out unsynced, at its rate: a reset chip, or a
    // loader waiting at another rate, never answers it.
    if (call.session.takes_waiting_loader && !fake_chip::loader_waits(call.session)) {
        fake_chip::take_no_chip_time();
        say(false, fake_chip::no_chip_output(call.session));
        say(true, fake_chip::no_chip_error());
        return finish(2);
    }
    fake_chip::take_start_time(call.session);
    const Answer reply = answer(call);
    if (call.command == "read_flash" && reply.result == "0") read_flash(call);
    const std::string& result = reply.result;
    if (const char* session = std::getenv("FAKE_ESPTOOL_SESSION_MS")) {
        ::usleep(static_cast<useconds_t>(std::strtoul(session, nullptr, 10) * 1000));
    }
    const bool reads = call.command == "read_flash" || call.command == "dump-mem";
    if (fake_chip::uart_timing() && reply.result == "0" && reads) {
        take_wire_time(std::strtoul(call.size.c_str(), nullptr, 16), call.baud);
    }
    if (call.command == "dump-mem" && reply.result == "0") dump_mem(call);
    if (call.command == "dump-mem" && reply.result == "0" && reply.says.empty()) {
        say_dumped(call);
        return finish(0);
    }
    if (call.command == "read_flash" && call.detects_size && reply.result == "0" && reply.says.empty()) {
        say_detected_size();
    }
    const bool several_regions = call.command == "write_flash" && call.regions.size() > 1;
    if (several_regions && reply.says.empty() &&
        (result == "0" || result == "slow" || result == "progress" || result.starts_with("nohash-") ||
         result.starts_with("mismatch-"))) {
        if (result == "slow") ::usleep(2000 * 1000);
        const auto after = [&](const char* prefix) {
            return result.starts_with(prefix) ? result.substr(std::strlen(prefix)) : std::string();
        };
        return finish(write_regions(call, after("nohash-"), after("mismatch-"), result == "progress"));
    }
    if (call.command == "write_flash" && call.regions.size() == 1) {
        take_wire_time(file_bytes(call.regions.front().file).size(), call.baud);
    }
    if (result == "progress") return progress(call, args.empty() ? std::string() : args.back());
    if (result == "hold") return hold();
    if (result == "slow") {
        ::usleep(2000 * 1000);
        return finish(0);
    }
    if (result == "kill-parent") {
        fake_system::kill_parent();
        return 1;
    }
    if (result == "fill") return fill();
    if (result == "secured") {
        say(true, "\x1b[1;31m\nA fatal error occurred: Active security features detected, erasing flash is disabled "
                  "as a safety measure. Use the force argument to override, please use with caution, otherwise it "
                  "may brick your device!\x1b[0m\n");
        return finish(2);
    }
    if (reply.says.empty()) {
        say(false, "fake-esptool " + call.command + " stdout\n");
        say(true, "fake-esptool " + call.command + " stderr\n");
    } else {
        for (const auto& chunk : reply.says) say(chunk.to_stderr, chunk.text);
    }
    if (result == "sleep") return finish(sleep_until_signalled());
    if (result == "burst") return finish(burst());
    if (result == "signal") {
        std::fputs(held_stdout.c_str(), stdout);
        std::fflush(stdout);
        fake_system::end_by_sigterm();
    }
    return finish(std::atoi(result.c_str()));
}

int main(int argc, char** argv) {
    fake_system::prepare_streams();
    const long long started = fake_chip::monotonic_ns();
    const int status = respond(argc, argv);
    const Call call = parse(std::vector<std::string>(argv + 1, argv + argc));
    fake_chip::take_end_time(call.session, status);
    fake_chip::remember(call.session, status);
    fake_chip::note_times(call.session, started);
    return status;
}
