// The production-line program against the fake esptool and a port list the
// test changes while it runs: its outcomes, its summary, one log per device
// and run, and its ending by a signal.
#include "child_process.hpp"
#include "fake_esptool_control.hpp"
#include "full_folder.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "played_port.hpp"
#include "signed_image.hpp"
#include "sqlite_query.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

class LineProgram : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(cwd / "fw.bin", esp_image());
        plug({});
    }

    void plug(const std::vector<std::string>& ports) {
        std::string text;
        for (const auto& port : ports) text += port + "|CP2102 USB to UART Bridge Controller\n";
        write_file(cwd / "ports.tmp", text);
        fs::rename(cwd / "ports.tmp", cwd / "ports");  // never read half-written
    }
    // Without the start check unless asked for: the watch would open these
    // port names, and on a developer's machine one may be a real controller.
    // `env`: more of the environment, as ChildOptions takes it.
    std::unique_ptr<Child> start(const std::vector<std::string>& arguments, bool boot_check = false,
                                 const std::vector<std::string>& env = {},
                                 const std::string& program = LINE_WITH_FAKE_PORTS) {
        std::vector<std::string> argv{program};
        if (!boot_check) argv.push_back("--no-boot-check");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment{"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                                             "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string(),
                                             // what the layout check reads, where a test writes it
                                             "FAKE_ESPTOOL_FLASH=" + (cwd / "flash.bin").string(),
                                             // the ESP32's eFuse words, where a test writes them
                                             "FAKE_ESPTOOL_MEMORY=" + (cwd / "efuses.bin").string()};
        environment.insert(environment.end(), env.begin(), env.end());
        return std::make_unique<Child>(argv, cwd.path(),
                                       ChildOptions{environment, ChildStdout::pipe, /*own_process_group=*/true});
    }
    // Log files by port, in the order their names sort (by time).
    std::vector<fs::path> logs_of(const std::string& port) const { return logs_of_in(cwd / "dorvane-flash-logs", port); }
    static std::vector<fs::path> logs_of_in(const fs::path& folder, const std::string& port) {
        std::string name = port;
        for (auto& c : name) c = c == '/' ? '_' : c;
        std::set<fs::path> found;
        if (!fs::exists(folder)) return {};
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().find(name) != std::string::npos) found.insert(entry.path());
        }
        return {found.begin(), found.end()};
    }
    static std::string without_log_names(std::string text) {
        return std::regex_replace(text, std::regex("dorvane-flash-logs/[0-9]{8}T[0-9]{6}Z-"), "LOGS/");
    }

    TempDir cwd;
    FakeEsptoolControl fake{cwd.path()};
};

// Each controller gets one esptool session after its probe; its log has
// the console's lines for the plan and esptool's whole output.
TEST_F(LineProgram, OnceFlashesEveryControllerFoundInOneSessionEach) {
    fake.rule("write_flash /dev/ttyUSB1 * 0xE000 nohash-0x150000");  // esptool never confirms app1
    fake.rule("dump-mem /dev/ttyS0 * * 2");                          // nothing answers
    fake.rule("write_flash /dev/ttyUSB2 921600 * 2");                // needs a lower rate
    plug({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS0", "/dev/ttyUSB2"});
    const ChildResult result = start({"--once", "fw.bin"})->finish();

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(without_log_names(result.out)
                    .ends_with("\nSummary: 2 flashed, 1 failed, 0 refused, 0 interrupted.\n"
                               "❌ /dev/ttyUSB1: Verify failed for app1.\n"
                               "   log: LOGS/_dev_ttyUSB1.log\n"))
        << result.out;
    EXPECT_NE(result.out.find("/dev/ttyUSB0: ✅ flashed and verified in "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("/dev/ttyS0: no ESP device answered\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("/dev/ttyUSB2: otadata @ 460800\n"), std::string::npos) << result.out;
    EXPECT_TRUE(logs_of("/dev/ttyS0").empty());

    const std::string fw = (cwd / "fw.bin").string();
    const std::regex blank("/[^ ]*/dorvane-otadata-[A-Za-z0-9]{6}"), efuses("/[^ ]*/dorvane-efuses-[A-Za-z0-9]{6}");
    std::vector<std::string> calls;  // the argument vectors of the first controller's runs
    std::istringstream recorded(
        std::regex_replace(std::regex_replace(fake.invocations(), blank, "{blank}"), efuses, "{efuses}"));
    for (std::string call; std::getline(recorded, call);) {
        if (call.find("--port /dev/ttyUSB0 ") != std::string::npos) calls.push_back(call);
    }
    // The session that finds it reads its eFuse words and leaves the loader
    // waiting; the write takes it over and asks for the flash's size.
    EXPECT_EQ(calls, (std::vector<std::string>{"--port /dev/ttyUSB0 --baud 921600 --after no-reset-stub --no-stub "
                                               "dump-mem 0x3FF5A000 0x78 {efuses}",
                                               "--port /dev/ttyUSB0 --baud 921600 --before no-reset-no-sync write_flash "
                                               "-z --flash-size detect 0xE000 {blank} 0x10000 " + fw + " 0x150000 " + fw}));
    const auto logs = logs_of("/dev/ttyUSB0");
    ASSERT_EQ(logs.size(), 1u);
    // esptool's output as plain text a person can read: no terminal codes,
    // each progress update on its own line.
    const auto region = [](const std::string& from, const std::string& to, const std::string& at_end,
                           const std::string& sent, const std::string& wrote) {
        return "Flash will be erased from " + from + " to " + to + "...\n"
               "Writing at " + from + " [                              ]   0.0% 0/" + sent + " bytes...\n"
               "Writing at " + at_end + " [==============================] 100.0% " + sent + "/" + sent + " bytes...\n" +
               wrote + "\nVerifying written data...\nHash of data verified.\n";
    };
    EXPECT_EQ(read_file(logs[0]),
              "📦 Target: Dorvane X  Version: \n📄 Firmware: " + fw +
                  "\n🧠 Mode: DorvaneX OTA (otadata=0xE000, app0=0x10000, app1=0x150000) erase_full=False\n"
                  "🚄 Plan: one esptool session; esptool checks the hash of otadata, app0 and app1 after writing each\n\n"
                  "⚡ Writing otadata @ 0xE000, app0 @ 0x10000, app1 @ 0x150000 (baud 921600) ...\n"
                  "Configuring flash size...\nAuto-detected flash size: 4MB\n" +
                  region("0x0000e000", "0x0000ffff", "0x00010000", "31",
                         "Wrote 8192 bytes (31 compressed) at 0x0000e000 in 0.1 seconds (655.4 kbit/s).") +
                  region("0x00010000", "0x00010fff", "0x00010040", "36",
                         "Wrote 64 bytes (36 compressed) at 0x00010000 in 0.1 seconds (5.1 kbit/s).") +
                  region("0x00150000", "0x00150fff", "0x00150040", "36",
                         "Wrote 64 bytes (36 compressed) at 0x00150000 in 0.1 seconds (5.1 kbit/s).") +
                  "\nHard resetting via RTS pin...\n"
                  "\n✅ Flash successful (both slots written + verified).\n🔌 Unplug USB, wait 5–10s, plug back in.\n\n");

}

// Nothing found is no success, and is said before the counts.
TEST_F(LineProgram, OnceWithNoControllerAnsweringSaysSo) {
    fake.rule("dump-mem /dev/ttyS0 * * 2");
    struct Case {
        std::vector<std::string> ports;
        std::string out;
    };
    const Case cases[] = {
        {{"/dev/ttyS0"},
         "/dev/ttyS0: probing\n/dev/ttyS0: no ESP device answered\n"
         "\nNo ESP device answered on the detected ports.\nSummary: 0 flashed, 0 failed, 0 refused, 0 interrupted.\n"},
        {{},
         "\nNo serial ports detected. Plug Dorvane X via USB data cable.\n"
         "Summary: 0 flashed, 0 failed, 0 refused, 0 interrupted.\n"},
    };
    for (const auto& c : cases) {
        plug(c.ports);
        const ChildResult result = start({"--once", "fw.bin"})->finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
    }
}

// An image as large as a slot takes, compressing as an app's code does (to
// about two thirds).
std::string real_size_image() {
    std::string code(0x13F000, '\0');
    std::uint32_t state = 12345;
    for (char& byte : code) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(((state & 0x7FFFFFFF) >> 16) % 32);
    }
    ImageRecipe recipe;
    recipe.segments = {{0x400D0020, code}};
    recipe.digest = true;
    recipe.size = 0x140000;
    return build_image(recipe);
}

// Where esptool's output is no terminal and TERM names none with colours
// (TERM=dumb; no TERM: a desktop entry, a service), each progress update is
// a line of its own: a real-size image's session prints some 130 lines, and
// without the stub (a secure-boot ESP32-C3) some 1700, more than the kept
// tail holds. Each region is still judged by its own hash line, and the
// flash's size by the line that told it at the session's start.
TEST_F(LineProgram, ARealSizeImageIsJudgedByEveryLineItsSessionPrinted) {
    write_file(cwd / "fw.bin", real_size_image());
    plug({"/dev/ttyUSB0"});
    struct Case {
        const char* what;
        std::vector<std::string> env;
        long progress_lines;  // at least
    };
    const Case cases[] = {
        {"TERM=dumb", {"TERM=dumb"}, 100},
        {"no TERM", {"TERM"}, 100},
        {"no stub, as on a secure-boot ESP32-C3", {"TERM", "FAKE_ESPTOOL_SECURE_BOOT_C3=1"}, 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(cwd / "dorvane-flash-logs");
        const ChildResult result = start({"--once", "fw.bin"}, /*boot_check=*/false, c.env)->finish();
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.ends_with("\nSummary: 1 flashed, 0 failed, 0 refused, 0 interrupted.\n")) << result.out;
        const auto logs = logs_of("/dev/ttyUSB0");
        ASSERT_EQ(logs.size(), 1u);
        const std::string log = read_file(logs[0]);
        long updates = 0;
        for (std::size_t at = log.find("\nWriting at 0x"); at != std::string::npos; at = log.find("\nWriting at 0x", at + 1)) {
            ++updates;
        }
        EXPECT_GE(updates, c.progress_lines);
        EXPECT_EQ(query(cwd / "dorvane-flash-logs" / "record.sqlite3", "SELECT outcome, flash_size FROM flash_runs"),
                  (Rows{{"flashed", "4MB"}}));
    }
}

// The argument vectors the fake recorded for `port`, private files' names
// and the image's path in braces.
std::vector<std::string> calls_on(const std::string& port, const std::string& recorded, const std::string& fw) {
    std::string text = recorded;
    for (const auto& [file, name] : {std::pair<const char*, const char*>{"otadata", "{blank}"},
                                     {"efuses", "{efuses}"},
                                     {"layout", "{layout}"}}) {
        text = std::regex_replace(text, std::regex("/[^ ]*/dorvane-" + std::string(file) + "-[A-Za-z0-9]{6}"), name);
    }
    std::vector<std::string> calls;
    std::istringstream lines(text);
    for (std::string call; std::getline(lines, call);) {
        if (call.find("--port " + port + " ") == std::string::npos) continue;
        for (std::size_t at; (at = call.find(fw)) != std::string::npos;) call.replace(at, fw.size(), "{fw}");
        calls.push_back(call);
    }
    return calls;
}

// A controller's sessions are chained: each but the last leaves esptool's
// loader waiting, and the next takes it over where the one before exited 0
// at the same rate on the same port. A chained session that finds the chip
// reset is run again at once, with a reset, at the same rate.
TEST_F(LineProgram, EachControllersSessionsAreChainedWhereTheLoaderWaits) {
    const std::string port = "/dev/dorvane-test-none";  // the start check's watch finds no such port and ends at once
    const std::string at = "--port " + port + " --baud ";
    const std::string security = at + "921600 --after no-reset-stub --no-stub dump-mem 0x3FF5A000 0x78 {efuses}";
    const std::string layout = " read_flash 0x1000 0x7C00 {layout} --flash-size detect";
    const std::string write = " write_flash -z 0xE000 {blank} 0x10000 {fw} 0x150000 {fw}";
    const std::string write_asking_size = " write_flash -z --flash-size detect 0xE000 {blank} 0x10000 {fw} 0x150000 {fw}";
    const std::string taken = " --before no-reset-no-sync";
    struct Case {
        const char* what;
        bool boot_check;
        std::string rule;         // empty: every session succeeds
        bool board_resets_chip;   // whenever the port is closed
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"with the start check", true, "", false,
         {security, at + "921600" + taken + " --after no-reset-stub" + layout, at + "921600" + taken + " --after no-reset" + write}},
        {"without it", false, "", false, {security, at + "921600" + taken + write_asking_size}},
        {"a failed session", false, "write_flash * 921600 * 2", false,
         {security, at + "921600" + taken + write_asking_size, at + "460800" + write_asking_size}},
        {"a rate change", true, "read_flash * 921600 * 2", false,
         {security, at + "921600" + taken + " --after no-reset-stub" + layout, at + "460800 --after no-reset-stub" + layout,
          at + "921600 --after no-reset" + write}},
        // Again at 921600, not at a lower rate; the later sessions reset.
        {"a board that resets the chip", true, "", true,
         {security, at + "921600" + taken + " --after no-reset-stub" + layout, at + "921600" + layout,
          at + "921600 --after no-reset" + write}},
    };
    write_file(cwd / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        if (!c.rule.empty()) fake.rule(c.rule);
        if (c.board_resets_chip) fake.resets_chip_when_closed(port);
        fs::remove_all(cwd / "dorvane-flash-logs");
        plug({port});
        const ChildResult result = start({"--once", "fw.bin"}, c.boot_check)->finish();
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(calls_on(port, fake.invocations(), (cwd / "fw.bin").string()), c.calls);
        const auto logs = logs_of(port);
        ASSERT_EQ(logs.size(), 1u);
        const std::string said = "\n⚠️ The controller did not answer where the last session left it: it was reset. "
                                 "Running the session again with a reset ...\n";
        EXPECT_EQ(read_file(logs[0]).find(said) != std::string::npos, c.board_resets_chip) << read_file(logs[0]);
    }
}

// --no-chain, and "chain": false in version.json (which the line window
// reads too), give each session its reset, as the line did before chaining.
TEST_F(LineProgram, WithoutTheChainEverySessionResetsTheController) {
    const std::string port = "/dev/dorvane-test-none";
    const std::string at = "--port " + port + " --baud ";
    const std::vector<std::string> unchained{
        at + "115200 dump-mem 0x3FF5A000 0x78 {efuses}", at + "921600 read_flash 0x1000 0x7C00 {layout} --flash-size detect",
        at + "921600 --after no-reset write_flash -z 0xE000 {blank} 0x10000 {fw} 0x150000 {fw}"};
    // A copy of the program with its own version.json beside it.
    const fs::path tool = cwd / "tool";
    fs::create_directories(tool);
    fs::copy_file(LINE_WITH_FAKE_PORTS, tool / "dorvane-flash-line");
    write_file(tool / "version.json", R"({"chain": false})");
    write_file(cwd / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    plug({port});
    for (const auto& [what, arguments, program] :
         {std::tuple<const char*, std::vector<std::string>, std::string>{"--no-chain", {"--no-chain"}, LINE_WITH_FAKE_PORTS},
          {"\"chain\": false", {}, (tool / "dorvane-flash-line").string()}}) {
        SCOPED_TRACE(what);
        fake.reset();
        std::vector<std::string> argv = arguments;
        argv.insert(argv.end(), {"--once", "fw.bin"});
        const ChildResult result = start(argv, /*boot_check=*/true, {}, program)->finish();
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(calls_on(port, fake.invocations(), (cwd / "fw.bin").string()), unchained);
    }
}

// Causes no rate can mend are named, not told as a rate problem: bytes that
// differ after writing (the fallback ends after two rates), and no room for
// the layout read's file (the read is not tried again).
TEST_F(LineProgram, CausesNoRateCanMendAreNamed) {
    fake.rule("write_flash /dev/ttyUSB0 * 0xE000 mismatch-0x10000");
    write_file(cwd / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    plug({"/dev/ttyUSB0"});
    const ChildResult mismatch = start({"--once", "fw.bin"})->finish();
    EXPECT_TRUE(without_log_names(mismatch.out)
                    .ends_with("\nSummary: 0 flashed, 1 failed, 0 refused, 0 interrupted.\n"
                               "❌ /dev/ttyUSB0: Verify failed for app0. The controller's flash does not hold the firmware "
                               "that was written.\n   log: LOGS/_dev_ttyUSB0.log\n"))
        << mismatch.out;
    const std::string sessions = fake.invocations();
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 3) << sessions;  // the probe, two sessions

    fake.reset();
    fake.rule("read_flash /dev/ttyUSB1 * * 2 \\2OSError: [Errno 28] No space left on device\\n");
    plug({"/dev/ttyUSB1"});
    const ChildResult full = start({"--once", "fw.bin"}, /*boot_check=*/true)->finish();
    EXPECT_TRUE(without_log_names(full.out)
                    .ends_with("❌ /dev/ttyUSB1: Reading the controller's layout failed: no space left for a temporary "
                               "file. There is no room left in the folder for temporary files, where esptool was to write "
                               "what it read.\n   log: LOGS/_dev_ttyUSB1.log\n"))
        << full.out;
    const std::string calls = fake.invocations();
    EXPECT_EQ(calls.find("read_flash"), calls.rfind("read_flash")) << calls;
}

TEST_F(LineProgram, StationFlashesEachControllerOncePerPluggingIn) {
    auto program = start({"fw.bin"});
    // The station's own word that the run ended, not only its log's last line.
    const auto flashed = [&](int runs) { return program->read_until("✅ flashed and verified in", runs); };
    plug({"/dev/ttyUSB0"});
    ASSERT_TRUE(flashed(1));
    ::usleep(1200 * 1000);  // listed again and again: left alone
    EXPECT_EQ(logs_of("/dev/ttyUSB0").size(), 1u);
    plug({});
    ::usleep(1200 * 1000);
    plug({"/dev/ttyUSB0"});  // the next controller on the same port
    ASSERT_TRUE(flashed(2));

    ::kill(program->pid(), SIGINT);
    const ChildResult result = program->finish();
    EXPECT_EQ(result.signal, SIGINT);
    EXPECT_TRUE(result.out.ends_with("\nSummary: 2 flashed, 0 failed, 0 refused, 0 interrupted.\n")) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\a'), 2);  // a bell for each outcome
}

// What another program holds it with: esptool's own lock, taken on a
// pseudo-terminal as esptool opens a port (no modem lines change).
class PortLock {
public:
    explicit PortLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) release();
    }
    ~PortLock() { release(); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    bool held() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// esptool's words when another program holds the port's lock.
std::string locked_port_rule(const std::string& port) {
    return "dump-mem " + port + " * * 2 esptool v5.3.1\\nSerial port " + port + ":\\n\\2\\e[1;31m\\nA fatal error "
           "occurred: Could not open " + port + ", the port is busy or doesn't exist.\\n([Errno 11] Could not exclusively "
           "lock port " + port + ": [Errno 11] Resource temporarily unavailable)\\n\\e[0m\\n";
}

// A port another program holds (a job that outlived its killed station, a
// serial monitor) is not probed while it holds it: the probe would reset the
// controller under it. The station looks again, and runs it once it is free.
TEST_F(LineProgram, APortAnotherProgramHoldsIsLeftAloneUntilItIsFree) {
    PlayedPort port;
    ASSERT_TRUE(port.ready());
    PortLock lock(port.path());
    ASSERT_TRUE(lock.held());
    plug({port.path()});
    auto program = start({"fw.bin"});
    ::usleep(1600 * 1000);  // listed again and again
    EXPECT_EQ(fake.invocations(), "");
    lock.release();
    ASSERT_TRUE(program->read_until(port.path() + ": ✅ flashed and verified in"));
    ::kill(program->pid(), SIGINT);
    const ChildResult result = program->finish();
    EXPECT_TRUE(result.out.starts_with(port.path() + ": probing\n")) << result.out;  // nothing said before
    EXPECT_TRUE(result.out.ends_with("\nSummary: 1 flashed, 0 failed, 0 refused, 0 interrupted.\n")) << result.out;

    // Taken between the look and the probe, or on a system that keeps no
    // table of locks: esptool's words say it, and the port gets its run later.
    fake.reset();
    fake.rule(locked_port_rule("/dev/ttyUSB0"));
    program = start({"fw.bin"});
    plug({"/dev/ttyUSB0"});
    ASSERT_TRUE(wait_until([&] { return !fake.invocations().empty(); }));
    fake.reset();
    ASSERT_TRUE(program->read_until("/dev/ttyUSB0: ✅ flashed and verified in"));
    ::kill(program->pid(), SIGINT);
    const ChildResult again = program->finish();
    EXPECT_EQ(again.out.find("no ESP device answered"), std::string::npos) << again.out;
    EXPECT_TRUE(again.out.ends_with("\nSummary: 1 flashed, 0 failed, 0 refused, 0 interrupted.\n")) << again.out;
}

// --once has no later: a held port is said, and nothing was flashed.
TEST_F(LineProgram, OnceSaysWhichPortsAnotherProgramHolds) {
    PlayedPort port;
    ASSERT_TRUE(port.ready());
    PortLock lock(port.path());
    ASSERT_TRUE(lock.held());
    fake.rule(locked_port_rule("/dev/ttyUSB0"));
    plug({port.path(), "/dev/ttyUSB0"});
    const ChildResult result = start({"--once", "fw.bin"})->finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, port.path() + ": held by another program, left alone\n"
                          "/dev/ttyUSB0: probing\n"
                          "/dev/ttyUSB0: held by another program, left alone\n"
                          "\nNo ESP device answered on the detected ports.\n"
                          "Summary: 0 flashed, 0 failed, 0 refused, 0 interrupted.\n");
    EXPECT_EQ(fake.invocations().find(port.path()), std::string::npos) << fake.invocations();
}

TEST_F(LineProgram, PortThatLeavesTheListDuringItsRunIsNeverRunTwice) {
    fake.rule("write_flash * * 0xE000 slow");
    auto program = start({"fw.bin"});
    plug({"/dev/ttyUSB0"});
    ASSERT_TRUE(program->read_until("/dev/ttyUSB0: otadata @"));
    plug({});  // gone for longer than a listing period, then back
    ::usleep(1200 * 1000);
    plug({"/dev/ttyUSB0"});
    ASSERT_TRUE(program->read_until("✅ flashed and verified in"));
    ::usleep(1200 * 1000);  // listed again and again: the same controller
    ::kill(program->pid(), SIGINT);
    const ChildResult result = program->finish();
    EXPECT_TRUE(result.out.ends_with("\nSummary: 1 flashed, 0 failed, 0 refused, 0 interrupted.\n")) << result.out;
    EXPECT_EQ(logs_of("/dev/ttyUSB0").size(), 1u);
    const std::string probe = "--port /dev/ttyUSB0 --baud 921600 --after no-reset-stub --no-stub dump-mem ";
    const std::string calls = fake.invocations();
    EXPECT_EQ(calls.find(probe), calls.rfind(probe)) << calls;  // probed once
}

TEST_F(LineProgram, SignalInterruptsEveryRunAndStartsNoOther) {
    fake.rule("dump-mem * * * 0", "Connected to ESP32 on x:\nMAC:                24:0a:c4:12:34:56\n");
    fake.rule("write_flash * * 0xE000 sleep");
    plug({"/dev/ttyUSB0", "/dev/ttyUSB1"});
    auto program = start({"--once", "fw.bin"});
    std::vector<pid_t> sleeping;
    ASSERT_TRUE(wait_until([&] {
        sleeping.clear();
        const std::regex started("started ([0-9]+)");
        const std::string events = fake.events();
        for (std::sregex_iterator it(events.begin(), events.end(), started), end; it != end; ++it) {
            sleeping.push_back(std::stoi((*it)[1]));
        }
        return sleeping.size() == 2;
    }));
    plug({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"});
    ::kill(program->pid(), SIGINT);
    const ChildResult result = program->finish();

    EXPECT_EQ(result.signal, SIGINT);
    EXPECT_NE(without_log_names(result.out)
                  .find("\nSummary: 0 flashed, 0 failed, 0 refused, 2 interrupted.\n"
                        "⚠️ /dev/ttyUSB0 (MAC 24:0a:c4:12:34:56): interrupted"),
              std::string::npos)
        << result.out;
    for (const pid_t pid : sleeping) {
        EXPECT_NE(fake.events().find("signal " + std::to_string(pid) + " 2\n"), std::string::npos) << fake.events();
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
    EXPECT_EQ(fake.invocations().find("/dev/ttyUSB2"), std::string::npos);
    for (const std::string port : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) {
        const auto logs = logs_of(port);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(read_file(logs[0]).ends_with(
            "\n❌ Interrupted: the device may be partly written. Flash it again before use.\n\n"));
    }
}

TEST_F(LineProgram, RunInterruptedDuringItsProbeSaysNothingWasWrittenAndNamesNoLog) {
    fake.rule("dump-mem * * * sleep");
    plug({"/dev/ttyUSB0"});
    auto program = start({"--once", "fw.bin"});
    ASSERT_TRUE(wait_until([&] { return fake.events().find("started ") != std::string::npos; }));
    ::kill(program->pid(), SIGINT);
    const ChildResult result = program->finish();
    EXPECT_EQ(result.signal, SIGINT);
    EXPECT_EQ(result.out, "/dev/ttyUSB0: probing\n"
                          "/dev/ttyUSB0: ⚠️ interrupted before anything was written to the device.\n"
                          "\nSummary: 0 flashed, 0 failed, 0 refused, 1 interrupted.\n"
                          "⚠️ /dev/ttyUSB0: interrupted before anything was written to the device.\n");
    EXPECT_TRUE(logs_of("/dev/ttyUSB0").empty());
}

// The log and the record both on a full disk: the verdict stays the device's.
TEST_F(LineProgram, LogAndRecordOnAFullDiskAreSaidToBeIncompleteBesideTheDevicesVerdict) {
    FullFolder full(cwd / "full");
    if (!full.ready()) GTEST_SKIP() << full.why_not();
    plug({"/dev/ttyUSB0"});
    const ChildResult result = start({"--once", "--log-dir", full.path().string(), "fw.bin"})->finish();
    EXPECT_EQ(result.status, 0) << result.out;
    const auto logs = logs_of_in(full.path(), "/dev/ttyUSB0");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(fs::file_size(logs[0]), 0u);
    const std::string log = "log incomplete (no space left on device): " + logs[0].string();
    const std::string record = (full.path() / "record.sqlite3").string() + ": database or disk is full";
    EXPECT_NE(result.out.find(" (" + log + ") (not recorded: " + record + ")\n"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nSummary: 1 flashed, 0 failed, 0 refused, 0 interrupted.\n"
                                     "✅ /dev/ttyUSB0: flashed and verified\n"
                                     "   ⚠️ Not recorded: " + record + "\n   " + log + "\n"))
        << result.out;
}

// Whatever the program itself was given or made, esptool gets its three
// standard streams and nothing else: not an inherited descriptor, not a
// job's status pipe.
TEST_F(LineProgram, EsptoolStartsWithItsStandardDescriptorsOnlyInEveryProgram) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 3);
    const std::string fds = (cwd / "fds").string();
    plug({"/dev/ttyUSB0"});
    const ChildResult line =
        run_child({LINE_WITH_FAKE_PORTS, "--no-boot-check", "--once", "fw.bin"}, cwd.path(),
                  {"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                   "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string(), "FAKE_ESPTOOL_FDS=" + fds});
    const ChildResult console = run_child({CONSOLE_WITH_FAKE_PORTS, "fw.bin"}, cwd.path(),
                                          {"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                                           "DORVANE_TEST_PORTS=/dev/ttyUSB0|CP2102", "FAKE_ESPTOOL_FDS=" + fds});
    ::close(leaked);
    EXPECT_EQ(line.status, 0) << line.out;
    EXPECT_EQ(console.status, 0) << console.err;
    std::string expected;
    // The line program's probe and one session, then the console's six runs.
    for (int run = 0; run < 8; ++run) expected += "fds 0 1 2\n";
    EXPECT_EQ(read_file(fds), expected);
}

// By default the station checks each controller's layout and watches it
// start: here over a pseudo-terminal that plays a healthy start.
TEST_F(LineProgram, ByDefaultEachControllerIsSeenToStart) {
    PlayedPort port;
    ASSERT_TRUE(port.ready());
    const std::string slave = port.path();
    write_file(cwd / "fw.bin", described_image());
    write_file(cwd / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    plug({slave});
    const auto program = start({"--once", "fw.bin"}, /*boot_check=*/true);
    // The chip starts once the last verify has left it waiting and the watch has reset it.
    ASSERT_TRUE(wait_until([&] { return fake.invocations().find("--after no-reset") != std::string::npos; }));
    port.play("ets Jul 29 2019 12:21:46\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
              "I (405) boot: Loaded app from partition at offset 0x10000\r\n"
              "I (434) app_init: Project name:     dorvane-x\r\nI (438) app_init: App version:      2.4.1\r\n"
              "I (540) main_task: Calling app_main()\r\n",
              std::chrono::milliseconds(500));
    const ChildResult result = program->finish();
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(fake.invocations().find("read_flash 0x1000 0x7C00"), std::string::npos);
    const auto logs = logs_of(slave);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(read_file(logs[0]).find("✅ Started: dorvane-x 2.4.1 from app0 ("), std::string::npos) << read_file(logs[0]);
}

TEST_F(LineProgram, AControllerWhoseLayoutCannotStartTheAppIsRefusedBeforeAnyErase) {
    write_file(cwd / "fw.bin", described_image());
    write_file(cwd / "flash.bin", std::string(0x7C00, '\xFF'));  // fresh from its maker
    plug({"/dev/ttyUSB0"});
    const ChildResult result = start({"--once", "fw.bin"}, /*boot_check=*/true)->finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(without_log_names(result.out)
                    .ends_with("\nSummary: 0 flashed, 0 failed, 1 refused, 0 interrupted.\n"
                               "❌ /dev/ttyUSB0: This controller has no bootloader. It needs a full factory image, not an app "
                               "update. The controller's flash holds no start-up code the firmware could run on. Nothing was "
                               "erased or written.\n"
                               "   log: LOGS/_dev_ttyUSB0.log\n"))
        << result.out;
    EXPECT_NE(fake.invocations().find("read_flash 0x1000 0x7C00"), std::string::npos);
    EXPECT_EQ(fake.invocations().find("erase_region"), std::string::npos);
}

// The session that finds the controller reads its eFuse words: whatever
// the start check, a controller is written only with what it can start.
TEST_F(LineProgram, ASecuredControllerIsWrittenOnlyWithWhatItCanStart) {
    const auto le32 = [](std::uint32_t value) {
        std::string bytes;
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
        return bytes;
    };
    const std::string key = std::string(TEST_FIXTURES) + "/secure-boot-key.pem";
    const Sha256Digest trusted_digest = key_digest_of(key);
    const std::string block2(reinterpret_cast<const char*>(trusted_digest.data()), trusted_digest.size());
    const auto efuses = [&](std::uint32_t word0, std::uint32_t word6) {
        return le32(word0) + std::string(20, '\0') + le32(word6) + std::string(0x58 - 0x1C, '\0') + block2;
    };
    const std::string plain = esp_image();
    const std::string trusted = signed_image(plain, key);
    const std::string other = signed_image(plain, std::string(TEST_FIXTURES) + "/other-key.pem");
    ASSERT_FALSE(trusted.empty() || other.empty());
    struct Case {
        const char* what;
        std::uint32_t word0, word6;
        std::string image;
        bool boot_check;
        std::string outcome;  // the port's outcome line, without the time
    };
    const std::string encrypted =
        "❌ This controller has flash encryption on: this tool writes plain images only, which it cannot start. "
        "Nothing was written.";
    const Case cases[] = {
        {"nothing on", 0, 0, plain, false, "✅ flashed and verified in"},
        {"flash encryption", 1 << 20, 0, plain, false, encrypted},
        // Its flash reads back as noise: no layout is judged from it.
        {"flash encryption, the start check on", 1 << 20, 0, plain, true, encrypted},
        {"secure boot, an unsigned image", 0, 1 << 5, plain, false,
         "❌ This controller has secure boot on, and the image carries no secure boot v2 signature. Nothing was written."},
        {"secure boot, another key", 0, 1 << 5, other, false,
         "❌ This controller has secure boot on, and the image is signed by a key it does not trust. Nothing was written."},
        {"secure boot, the trusted key", 0, 1 << 5, trusted, false, "✅ flashed and verified in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        fake.rule("dump-mem * * * 0", "Connected to ESP32 on /dev/ttyUSB0:\nChip type:          ESP32-D0WD-V3 (revision "
                                      "v3.0)\nMAC:                24:0a:c4:12:34:56\n");
        fs::remove_all(cwd / "dorvane-flash-logs");
        write_file(cwd / "efuses.bin", efuses(c.word0, c.word6));
        write_file(cwd / "fw.bin", c.image);
        write_file(cwd / "flash.bin", std::string(0x7C00, '\x5A'));  // ciphertext, as a plain read sees it
        plug({"/dev/ttyUSB0"});
        const ChildResult result = start({"--once", "fw.bin"}, c.boot_check)->finish();
        const bool flashed = c.outcome.starts_with("✅");
        EXPECT_EQ(result.status, flashed ? 0 : 1);
        std::istringstream out(result.out);
        std::string outcome;
        for (std::string line; std::getline(out, line);) {
            const std::string port = "/dev/ttyUSB0 (MAC 24:0a:c4:12:34:56): ";  // the outcome, with its controller
            if (line.starts_with(port + "✅") || line.starts_with(port + "❌")) outcome = line.substr(port.size());
        }
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << result.out;
        const std::string calls = fake.invocations();
        EXPECT_EQ(calls.find("write_flash") != std::string::npos, flashed) << calls;
        EXPECT_EQ(calls.find("erase_region"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("read_flash"), std::string::npos) << calls;
        // One session finds it and reads its state; one writes: as many as without the read.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), flashed ? 2 : 1) << calls;
    }
}

TEST_F(LineProgram, RunThatCrashesFailsOnlyItsOwnDevice) {
    fake.rule("dump-mem * * * 0", "Connected to ESP32 on x:\nMAC:                24:0a:c4:12:34:56\n");
    fake.rule("write_flash /dev/ttyUSB1 * * kill-parent");
    plug({"/dev/ttyUSB0", "/dev/ttyUSB1"});
    const ChildResult result = start({"--once", "fw.bin"})->finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(without_log_names(result.out)
                    .ends_with("\nSummary: 1 flashed, 1 failed, 0 refused, 0 interrupted.\n"
                               "❌ /dev/ttyUSB1 (MAC 24:0a:c4:12:34:56): its run was killed by signal 9\n"
                               "   log: LOGS/_dev_ttyUSB1.log\n"))
        << result.out;
}

TEST_F(LineProgram, UsageErrorsAndRefusedImagesEndBeforeAnyPort) {
    plug({"/dev/ttyUSB0"});
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string err_starts;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "dorvane-flash-line: unknown option --bogus\nUsage: dorvane-flash-line"},
        {{"--jobs", "0"}, 2, "dorvane-flash-line: --jobs takes a number from 1 to 64, not \"0\"\n"},
        {{"a.bin", "b.bin"}, 2, "dorvane-flash-line: only one image can be given\n"},
        {{"--once", "missing.bin"}, 1, "\n❌ Selected firmware not found: missing.bin\n\n"},
        {{"--once", "--jobs=4", "missing.bin"}, 1, "\n❌ Selected firmware not found: missing.bin\n\n"},
        {{"-j", "4", "--once", "missing.bin"}, 1, "\n❌ Selected firmware not found: missing.bin\n\n"},
        {{"--once", "--", "-missing.bin"}, 1, "\n❌ Selected firmware not found: -missing.bin\n\n"},
        {{"--jobs"}, 2, "dorvane-flash-line: --jobs needs a number\n"},
        {{"-j", "65"}, 2, "dorvane-flash-line: --jobs takes a number from 1 to 64, not \"65\"\n"},
        {{"--log-dir="}, 2, "dorvane-flash-line: --log-dir needs a folder\n"},
        {{"-x"}, 2, "dorvane-flash-line: unknown option -x\n"},
        {{"--lease-expiry", "59"}, 2, "dorvane-flash-line: --lease-expiry takes a number of seconds from 60 to 604800, not \"59\"\n"},
        {{"--lease-expiry=1h"}, 2, "dorvane-flash-line: --lease-expiry takes a number of seconds from 60 to 604800, not \"1h\"\n"},
        {{"--lease-expiry"}, 2, "dorvane-flash-line: --lease-expiry needs a number of seconds\n"},
        {{"--new-values", "--device-data", "t.csv"}, 2, "dorvane-flash-line: --new-values goes with --device-values\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{LINE_WITH_FAKE_PORTS};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const ChildResult result = run_child(argv, cwd.path(), {"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                                                               "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string()});
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.starts_with(c.err_starts)) << result.err;
    }
    EXPECT_EQ(fake.invocations(), "");
    const ChildResult help = run_child({LINE_WITH_FAKE_PORTS, "--help"}, cwd.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with(
        "Usage: dorvane-flash-line [--once] [--jobs N] [--log-dir DIR] [--record FILE] [--no-boot-check] [IMAGE]\n"));
    const ChildResult version = run_child({LINE_WITH_FAKE_PORTS, "--version"}, cwd.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "dorvane-flash-line 1.0.0\n");
}

// script(1) gives the program a terminal of `rows` rows; its output is the
// screen's bytes.
ChildResult run_on_a_terminal(const std::string& arguments, const fs::path& cwd, int rows,
                              const std::string& term = "xterm-256color") {
    const std::string command = "stty rows " + std::to_string(rows) + " cols 100; exec '" +
                                std::string(LINE_WITH_FAKE_PORTS) + "' --no-boot-check " + arguments;
    return run_child({"/usr/bin/script", "-qec", command, "/dev/null"}, cwd,
                     {"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                      "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string(), "TERM=" + term});
}

TEST_F(LineProgram, OnATerminalEachDeviceHasOneLineUpdatedInPlace) {
    fake.rule("write_flash * * 0xE000 progress");
    plug({"/dev/ttyUSB0"});
    const ChildResult result = run_on_a_terminal("--once fw.bin", cwd.path(), 24);
    EXPECT_EQ(result.status, 0) << result.out;
    // Redrawn in place: back up over the device's line, clear it, write it anew.
    EXPECT_NE(result.out.find("\x1b[1A\r\x1b[2K/dev/ttyUSB0  app0 @ 921600  "), std::string::npos) << result.out;
    // esptool's progress, as esptool gave it, region by region, up to the end of the write.
    for (const std::string region : {"otadata", "app0", "app1"}) {
        EXPECT_NE(result.out.find("/dev/ttyUSB0  " + region + " @ 921600  0.0 %  "), std::string::npos)
            << region << "\n" << result.out;
    }
    EXPECT_NE(result.out.find("/dev/ttyUSB0  app1 @ 921600  100.0 %  "), std::string::npos) << result.out;
    // The outcome leaves the live area and is printed once, above it.
    EXPECT_NE(result.out.find("\x1b[1A\r\x1b[2K/dev/ttyUSB0: ✅ flashed and verified in "), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("/dev/ttyUSB0: app0 @"), std::string::npos);  // no plain event lines
}

TEST_F(LineProgram, LiveAreaNeverTakesMoreThanTheTerminalsHeightLessOne) {
    fake.rule("write_flash * * 0xE000 slow");
    std::vector<std::string> ports;
    for (int i = 0; i < 8; ++i) ports.push_back("/dev/ttyUSB" + std::to_string(i));
    plug(ports);
    const ChildResult result = run_on_a_terminal("--once --jobs 8 fw.bin", cwd.path(), 6);
    EXPECT_EQ(result.status, 0) << result.out;
    // Every redraw backs up over at most five lines: what it drew before.
    const std::regex up("\x1b\\[([0-9]+)A");
    int most = 0;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), up), end; it != end; ++it) {
        most = std::max(most, std::stoi((*it)[1]));
    }
    EXPECT_EQ(most, 5) << result.out;
    EXPECT_NE(result.out.find("… and 4 more"), std::string::npos) << result.out;
    for (const auto& port : ports) {
        SCOPED_TRACE(port);
        const std::string outcome = port + ": ✅ flashed and verified in ";
        EXPECT_NE(result.out.find(outcome), std::string::npos);
        EXPECT_EQ(result.out.find(outcome), result.out.rfind(outcome));  // printed once
    }
}

// A short terminal under tmux, which keeps a copy of a screen that is
// cleared from its top: its history holds the outcomes and the summary
// only, never a stale copy of the live area.
TEST_F(LineProgram, AShortTerminalsHistoryHoldsOutcomesAndTheSummaryOnly) {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
    fake.rule("write_flash * * 0xE000 slow");
    std::vector<std::string> ports;
    for (int i = 0; i < 14; ++i) ports.push_back("/dev/ttyUSB" + std::to_string(i));
    plug(ports);
    const std::string socket = (cwd / "tmux.sock").string();
    const auto tmux = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-f", "/dev/null", "-S", socket});
        return run_child(arguments, cwd.path(), {"PATH=" + FakeEsptoolControl::search_path_with_fake(),
                                                 "DORVANE_TEST_PORTS_FILE=" + (cwd / "ports").string()});
    };
    const std::string command = "'" + std::string(LINE_WITH_FAKE_PORTS) +
                                "' --no-boot-check --once --jobs 14 fw.bin; echo \"ended $?\"; sleep 60";
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "80", "-y", "12", command}).status, 0);
    std::string screen;
    const bool ended = wait_until([&] {
        screen = tmux({"capture-pane", "-p", "-S", "-", "-E", "-"}).out;
        return screen.find("ended ") != std::string::npos;
    });
    tmux({"kill-server"});
    ASSERT_TRUE(ended) << screen;
    std::istringstream lines(screen);
    int outcomes = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (std::regex_match(line, std::regex("/dev/ttyUSB[0-9]+: ✅ flashed and verified in [0-9.]+ s"))) {
            ++outcomes;
        } else {
            EXPECT_TRUE(line == "Summary: 14 flashed, 0 failed, 0 refused, 0 interrupted." || line == "ended 0") << line;
        }
    }
    EXPECT_EQ(outcomes, 14) << screen;
}

TEST_F(LineProgram, DumbTerminalGetsPlainLines) {
    plug({"/dev/ttyUSB0"});
    const ChildResult result = run_on_a_terminal("--once fw.bin", cwd.path(), 24, "dumb");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("/dev/ttyUSB0: app0 @ 921600\r\n"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace flash::test
