// The station engine below both front ends: what it tells a front end, in
// order, for each controller, and stop() from another thread.
#include "child_process.hpp"
#include "fake_esptool_control.hpp"
#include "plan/ports.hpp"
#include "station_engine.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace flash::test {
namespace {

using flash_line::DeviceView;
using Lines = std::vector<std::string>;

// Every call, by device: "changed| …", "finished| …"; the station's own words apart.
class RecordingFrontEnd final : public flash_line::StationFrontEnd {
public:
    // An empty event is dropped, so only changes that carry words are recorded; views[device].port
    // files each line under that device's port.
    void changed(const std::vector<DeviceView>& views, std::size_t device, const std::string& event) override {
        if (!event.empty()) note(views[device].port, "changed| " + event);
    }
    void finished(const std::vector<DeviceView>& views, std::size_t device, const std::string& line) override {
        // Durations are replaced so outcomes compare exactly: "… verified in 12.3 s" becomes "…
        // verified in {t} s".
        note(views[device].port, "finished| " + std::regex_replace(line, std::regex(" in [0-9.]+ s"), " in {t} s"));
    }
    void port_left(const std::string& port) override { note(port, "left"); }
    void tick(const std::vector<DeviceView>&) override {}
    // The station's own words, such as the summary, are kept in one string apart from the per-port
    // record and are not normalised here.
    void print(const std::string& text) override {
        const std::lock_guard lock(mutex_);
        printed += text;
    }
    // Returns a copy taken under the lock, so a test thread can poll a port's lines while the
    // engine keeps appending.
    Lines of(const std::string& port) {
        const std::lock_guard lock(mutex_);
        return by_port[port];
    }

    std::string printed;

private:
    // Each recorded line is normalised: "dorvane-flash-logs/" followed by eight digits, "T", six
    // digits and "Z-" becomes "LOGS/", which keeps log paths stable from run to run.
    void note(const std::string& port, const std::string& line) {
        const std::lock_guard lock(mutex_);
        by_port[port].push_back(std::regex_replace(line, std::regex("dorvane-flash-logs/[0-9]{8}T[0-9]{6}Z-"), "LOGS/"));
    }
    std::mutex mutex_;
    std::map<std::string, Lines> by_port;
};

class StationEngine : public ::testing::Test {
protected:
    // The firmware image and an empty ports file are written into the temporary folder, and
    // DORVANE_TEST_PORTS_FILE points at that file until TearDown.
    void SetUp() override {
        write_file(cwd / "fw.bin", esp_image());
        write_file(cwd / "ports", "");
        ::setenv("DORVANE_TEST_PORTS_FILE", (cwd / "ports").c_str(), 1);
        // The engine lists ports through this function under ports_mutex, so plug() on another
        // thread changes what it sees on its next listing.
        options.environment.list_ports = [this] {
            const std::lock_guard lock(ports_mutex);
            return ports;
        };
        options.log_dir = (cwd / "dorvane-flash-logs").string();
        options.boot_check = false;
        options.job_program = LINE_WITH_FAKE_PORTS;
    }
    void TearDown() override {
        ::unsetenv("DORVANE_TEST_PORTS_FILE");
    }
    void plug(std::vector<SerialPortInfo> now) {
        const std::lock_guard lock(ports_mutex);
        ports = std::move(now);
    }

    // Members are built in this order: cwd first, since fake puts its files in cwd.path();
    // destruction runs in reverse, so PATH is restored before the fake's variables are unset.
    TempDir cwd;
    FakeEsptoolControl fake{cwd.path()};
    ScopedSearchPath search_path{FakeEsptoolControl::search_path_with_fake()};
    flash_line::LineOptions options;
    RecordingFrontEnd front_end;
    std::mutex ports_mutex;
    // The ports the engine is told are plugged in; written by plug() and read by list_ports, both
    // under ports_mutex.
    std::vector<SerialPortInfo> ports;
};

TEST_F(StationEngine, EachControllerIsToldFromItsProbeToItsOutcomeThenTheSummary) {
    fake.rule("write_flash /dev/ttyUSB1 * 0xE000 nohash-0x150000");
    fake.rule("write_flash /dev/ttyUSB2 921600 * 2");
    fake.rule("dump-mem /dev/ttyS0 * * 2");
    fake.rule("dump-mem /dev/ttyUSB3 * * 0", "Connected to ESP32-C3 on x:\nChip type:          ESP32-C3 (QFN32) (revision v0.4)\n");
    plug({{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyUSB1", "CP2102"}, {"/dev/ttyUSB2", "CP2102"}, {"/dev/ttyS0", ""},
          {"/dev/ttyUSB3", "CP2102"}});
    // With once set, run() returns by itself here, with no stop(), once each of the five ports has
    // its outcome.
    options.once = true;
    const std::string fw = (cwd / "fw.bin").string();
    flash_line::StationEngine engine(options, fw, front_end);
    const flash_line::StationResult result = engine.run();
    // A failure and a refusal among the outcomes give status 1, and no signal ended the station.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    // A clean run: the probe, then one change per part written at 921600, then the outcome with
    // its time normalised.
    EXPECT_EQ(front_end.of("/dev/ttyUSB0"),
              (Lines{"changed| /dev/ttyUSB0: probing", "changed| /dev/ttyUSB0: otadata @ 921600",
                     "changed| /dev/ttyUSB0: app0 @ 921600", "changed| /dev/ttyUSB0: app1 @ 921600",
                     "finished| /dev/ttyUSB0: ✅ flashed and verified in {t} s"}));
    // For ttyUSB1 only the count of lines and the outcome are checked; the outcome names the
    // failed part and its log under the normalised folder.
    const Lines failed = front_end.of("/dev/ttyUSB1");
    ASSERT_EQ(failed.size(), 5u);
    EXPECT_EQ(failed.back(), "finished| /dev/ttyUSB1: ❌ Verify failed for app1. (log: " + cwd.path().string() +
                                 "/LOGS/_dev_ttyUSB1.log)");
    // The expected lines show otadata tried at 921600 and again at 460800, with the rest written
    // at 460800 and still ending in success.
    EXPECT_EQ(front_end.of("/dev/ttyUSB2"),
              (Lines{"changed| /dev/ttyUSB2: probing", "changed| /dev/ttyUSB2: otadata @ 921600",
                     "changed| /dev/ttyUSB2: otadata @ 460800", "changed| /dev/ttyUSB2: app0 @ 460800",
                     "changed| /dev/ttyUSB2: app1 @ 460800", "finished| /dev/ttyUSB2: ✅ flashed and verified in {t} s"}));
    // ttyS0 has an empty description and gets only the probe and a no-answer outcome, with no log
    // path.
    EXPECT_EQ(front_end.of("/dev/ttyS0"),
              (Lines{"changed| /dev/ttyS0: probing", "finished| /dev/ttyS0: no ESP device answered"}));
    // Refused is counted apart from failed, as the record and the window count it, and is no success.
    const std::string refusal = "Firmware is built for ESP32, but the device on /dev/ttyUSB3 is an ESP32-C3. Nothing was "
                                "written. The firmware is built for another chip than the controller's. Nothing was written.";
    EXPECT_EQ(front_end.of("/dev/ttyUSB3").back(),
              "finished| /dev/ttyUSB3: ❌ " + refusal + " (log: " + cwd.path().string() + "/LOGS/_dev_ttyUSB3.log)");
    // printed is not normalised by the front end, so the same log-folder pattern is replaced here
    // before the summary is compared.
    EXPECT_EQ(std::regex_replace(front_end.printed, std::regex("dorvane-flash-logs/[0-9]{8}T[0-9]{6}Z-"), "LOGS/"),
              "\nSummary: 2 flashed, 1 failed, 1 refused, 0 interrupted.\n"
              "❌ /dev/ttyUSB1: Verify failed for app1.\n   log: " + cwd.path().string() + "/LOGS/_dev_ttyUSB1.log\n"
              "❌ /dev/ttyUSB3: " + refusal + "\n   log: " + cwd.path().string() + "/LOGS/_dev_ttyUSB3.log\n");
}

TEST_F(StationEngine, StopInterruptsEveryRunAndEndsTheStationWithoutASignal) {
    fake.rule("write_flash * * 0xE000 sleep");
    plug({{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyUSB1", "CP2102"}});
    flash_line::StationEngine engine(options, (cwd / "fw.bin").string(), front_end);
    // The stopper waits until the events file holds at least two lines, then unplugs every port
    // and calls stop(); if that wait times out, stop() still runs, so run() returns and the checks
    // below fail instead of hanging.
    std::thread stopper([&] {
        if (wait_until([&] {
                const std::string events = fake.events();
                return std::count(events.begin(), events.end(), '\n') >= 2;  // both writing
            })) {
            plug({});  // unplugged meanwhile: the runs keep their ports
        }
        engine.stop();
    });
    const flash_line::StationResult result = engine.run();
    stopper.join();
    // An end through stop() reports no signal, while the interrupted runs still give status 1.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    // Each port's last line must begin with the interrupted outcome, even though the ports were
    // unplugged before stop().
    for (const std::string port : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) {
        const Lines told = front_end.of(port);
        ASSERT_FALSE(told.empty()) << port;
        EXPECT_TRUE(told.back().starts_with("finished| " + port +
                                            ": ⚠️ interrupted: the device may be partly written. Flash it again before use."))
            << told.back();
    }
    EXPECT_TRUE(front_end.printed.starts_with("\nSummary: 0 flashed, 0 failed, 0 refused, 2 interrupted.\n")) << front_end.printed;
}

// Native USB: the controller comes back as ttyACM1 after its reset, with the
// USB identity it had as ttyACM0. One controller, one run, one outcome; it
// is flashed again only once it has been unplugged and plugged in.
TEST_F(StationEngine, AControllerBackUnderANewPortNameIsTheSameController) {
    fake.rule("write_flash * * 0xE000 hold");
    // acm1 keeps the description, serial number and USB ids and differs only in device, as after a
    // reset.
    const SerialPortInfo acm0{"/dev/ttyACM0", "USB JTAG/serial debug unit", "F4:12:FA:00:11:22", "303a", "1001"};
    SerialPortInfo acm1 = acm0;
    acm1.device = "/dev/ttyACM1";
    plug({acm0});
    flash_line::StationEngine engine(options, (cwd / "fw.bin").string(), front_end);
    // Set on the tester thread and read only after join().
    bool seen_once = false, seen_twice = false;
    std::thread tester([&] {
        // Counts every "write_flash" in the fake's invocation log: the first run is taken to be
        // writing when it reaches 1, the second when it reaches 2.
        const auto writes = [&] {
            const std::string calls = fake.invocations();
            std::size_t n = 0;
            for (auto at = calls.find("write_flash"); at != std::string::npos; at = calls.find("write_flash", at + 1)) ++n;
            return n;
        };
        // If the first write never shows, all the steps are skipped and only stop() runs, leaving
        // seen_once and seen_twice false.
        if (wait_until([&] { return writes() == 1; })) {
            plug({acm1});  // its reset: gone as ttyACM0, back as ttyACM1
            ::usleep(1200 * 1000);
            write_file(fake.events_path().string() + ".go", "");
            seen_once = wait_until([&] { return !front_end.of("/dev/ttyACM0").empty() &&
                                                front_end.of("/dev/ttyACM0").back().starts_with("finished|"); });
            ::usleep(1200 * 1000);  // listed again and again: still the same controller
            std::filesystem::remove(fake.events_path().string() + ".go");
            // Unplugging every port for 3.5 s, longer than the 1.2 s gaps above, makes acm1's
            // return a new plug-in, so a second write is expected.
            plug({});
            ::usleep(3500 * 1000);  // unplugged for longer than a reset takes
            plug({acm1});
            seen_twice = wait_until([&] { return writes() == 2; });
            write_file(fake.events_path().string() + ".go", "");
            wait_until([&] { return !front_end.of("/dev/ttyACM1").empty() &&
                                    front_end.of("/dev/ttyACM1").back().starts_with("finished|"); });
        }
        // stop() is reached on every path, so run() below returns.
        engine.stop();
    });
    engine.run();
    tester.join();
    EXPECT_TRUE(seen_once);
    EXPECT_TRUE(seen_twice);
    // "hold" answers without esptool's hash lines: each run ends in a verify failure, once.
    const std::string logs = cwd.path().string() + "/LOGS/";
    // ttyACM0 gets one run ending in the verify failure on otadata, then "left" when plug({})
    // removes the controller.
    EXPECT_EQ(front_end.of("/dev/ttyACM0"),
              (Lines{"changed| /dev/ttyACM0: probing", "changed| /dev/ttyACM0: otadata @ 921600",
                     "finished| /dev/ttyACM0: ❌ Verify failed for otadata. (log: " + logs + "_dev_ttyACM0.log)", "left"}));
    // ttyACM1 begins with "left" from plug({}), since it had been listed before; only after it
    // comes back does it get its own probe and run.
    EXPECT_EQ(front_end.of("/dev/ttyACM1"),
              (Lines{"left", "changed| /dev/ttyACM1: probing", "changed| /dev/ttyACM1: otadata @ 921600",
                     "finished| /dev/ttyACM1: ❌ Verify failed for otadata. (log: " + logs + "_dev_ttyACM1.log)"}));
    // Two runs, two failures: the relisting under ttyACM1 after the first reset started no third
    // run.
    EXPECT_TRUE(front_end.printed.starts_with("\nSummary: 0 flashed, 2 failed, 0 refused, 0 interrupted.\n")) << front_end.printed;
}

}  // namespace
}  // namespace flash::test
