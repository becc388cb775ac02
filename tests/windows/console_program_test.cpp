// The console program run under wine as a child, as a technician runs it
// from a command prompt or by dropping an image onto it, against the fake
// esptool.exe and fake ports named COM7.
#include "child_process.hpp"
#include "platform/run_context.hpp"
#include "platform/wide_text.hpp"
#include "temp_dir.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

// Printed first on standard output by every run, even one that fails before it lists any port, as
// each test here expects.
const std::string BANNER =
    "======================================\n   Dorvane X USB Flash Tool\n======================================\n\n";

// Turns a path's wide text into UTF-8 for the child's arguments and environment and for the text
// compared.
std::string utf8(const fs::path& path) { return utf8_from_wide(path.wstring()); }

// The build's folders, from this program's place (build-windows/bin).
fs::path build_folder() { return running_executable().parent_path().parent_path(); }
// The test build of the console program, which takes its ports from DORVANE_TEST_PORTS as
// environment() sets it; only the test of its ending runs the shipped program in bin.
std::string console_with_fake_ports() { return utf8(build_folder() / "test-bin" / "dorvane-flash-fake-ports.exe"); }

// The fake esptool's folder goes ahead of the inherited PATH; the buffer is the largest an
// environment variable can be, cut to the length GetEnvironmentVariableW reports.
std::string search_path_with_fake() {
    std::wstring path(32767, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    return "PATH=" + utf8(build_folder() / "fake-esptool") + ";" + utf8_from_wide(path);
}

// Each test gets a fresh working folder; SetUp puts an empty rules file and a test image, fw.bin,
// into it, which tests then name relative to that folder.
class WindowsConsoleProgram : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(cwd / "rules", "");
        write_file(cwd / "fw.bin", esp_image());
    }
    // The child's whole environment: ports as name|description, empty for none or "!fail" to make
    // listing them throw; the calls log gathers every fake esptool call's arguments.
    std::vector<std::string> environment(const std::string& ports) const {
        return {search_path_with_fake(), "DORVANE_TEST_PORTS=" + ports, "FAKE_ESPTOOL_RULES=" + utf8(cwd / "rules"),
                "FAKE_ESPTOOL_LOG=" + utf8(cwd / "calls.log"), "TERM=", "NO_COLOR="};
    }
    // A member, so it exists before SetUp writes into it and stays for the whole test.
    TempDir cwd;
};

// "-v" is taken as the selected image, so the run ends with status 1 before listing any port: the
// banner alone on standard output, the error between blank lines on standard error.
TEST_F(WindowsConsoleProgram, MissingOverrideGivesThreeLinesOnStandardErrorAndStatusOne) {
    const auto result = run_child({console_with_fake_ports(), "-v", "second.bin"}, cwd.path(), environment(""));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "\n❌ Selected firmware not found: -v\n\n");
}

// The shipped program holds a console window opened for it alone until
// Enter; one started from a prompt or by another program ends at once.
TEST_F(WindowsConsoleProgram, TheShippedProgramStartedByAnotherEndsWithoutWaiting) {
    // The shipped program, not the fake-ports build; the same status and output as the previous
    // test show that it ended without any input from the test.
    const std::string program = utf8(build_folder() / "bin" / "dorvane-flash.exe");
    const auto result = run_child({program, "-v", "second.bin"}, cwd.path(), environment(""));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "\n❌ Selected firmware not found: -v\n\n");
}

TEST_F(WindowsConsoleProgram, NoImageAnywhereGivesTheSevenLineMessage) {
    // The folder holding the test program; the assertion ensures no firmware.bin sits there, where
    // one would let the run go on and the message would not come.
    const fs::path tool_dir = fs::path(wide_from_utf8(console_with_fake_ports())).parent_path();
    ASSERT_FALSE(fs::exists(tool_dir / "firmware.bin"));
    // With no argument and no image beside the program, the message lists the two places looked
    // in, ending with three newlines.
    const auto result = run_child({console_with_fake_ports()}, cwd.path(), environment(""));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "\n❌ Firmware not found.\nExpected either:\n- " + utf8(tool_dir / "firmware.bin") +
                              "\n- or bundled firmware.bin\n\n\n");
}

TEST_F(WindowsConsoleProgram, FailuresBeforeTheDeviceGiveTheirWordsAndStatusOne) {
    struct Case {
        std::string ports, err;
    };
    // "!fail" makes listing the ports throw, reported as an unexpected error naming the
    // exception's type with no blank lines; an empty list gives the framed no-ports message.
    const Case cases[] = {
        {"!fail", "Unexpected error (std::runtime_error): serial port enumeration failed (test)\n"},
        {"", "\n❌ No serial ports detected. Plug Dorvane X via USB data cable.\n\n"},
    };
    // Each case runs with fw.bin as its image, so only the ports differ between them.
    for (const Case& c : cases) {
        const auto result = run_child({console_with_fake_ports(), "fw.bin"}, cwd.path(), environment(c.ports));
        // Each expectation names the case's port string, so a failure shows which case it came
        // from.
        EXPECT_EQ(result.status, 1) << c.ports;
        EXPECT_EQ(result.out, BANNER) << c.ports;
        EXPECT_EQ(result.err, c.err) << c.ports;
    }
}

// An image dropped onto the program in Explorer arrives as its one
// argument, an absolute path that may hold blanks and any letters.
TEST_F(WindowsConsoleProgram, SuccessfulRunWithADroppedImageInAFolderOfAnyName) {
    // A folder name with blanks, accented letters and CJK characters checks that the path passes
    // through UTF-8 arguments into the child and on to esptool unchanged.
    const fs::path folder = cwd.path() / fs::path(u8"Dörvane Ümages 日本");
    fs::create_directories(folder);
    write_file(folder / "my image.bin", esp_image());
    const std::string fw = utf8(folder / "my image.bin");
    // The image's absolute path is the only argument, as a drop in Explorer gives it, with one
    // port, COM7.
    const auto result = run_child({console_with_fake_ports(), fw}, cwd.path(), environment("COM7|CP2102"));
    EXPECT_EQ(result.status, 0);
    // No boot_check configuration here, so neither the layout read nor the start watch appears
    // between Mode and the success lines.
    EXPECT_EQ(result.out,
              BANNER +
                  "🔎 Detected ports:\n"
                  "  - COM7  (CP2102)\n"
                  "\n🧪 Probing COM7 ...\n"
                  "✅ Found ESP device on COM7\n\n"
                  "📦 Target: Dorvane X  Version: \n"
                  "📄 Firmware: " + fw + "\n"
                  "🧠 Mode: DorvaneX OTA (otadata=0xE000, app0=0x10000, app1=0x150000) erase_full=False\n"
                  "\n"
                  "🧹 Erasing otadata @ 0xE000 size 0x2000 (baud 921600) ...\n"
                  "fake-esptool erase_region stdout\n"
                  "⚡ Flashing @ 0x10000 (baud 921600) ...\n"
                  "fake-esptool write_flash stdout\n"
                  "⚡ Flashing @ 0x150000 (baud 921600) ...\n"
                  "fake-esptool write_flash stdout\n"
                  "🔍 Verifying app0 @ 0x10000 (baud 115200) ...\n"
                  "fake-esptool verify_flash stdout\n"
                  "🔍 Verifying app1 @ 0x150000 (baud 115200) ...\n"
                  "fake-esptool verify_flash stdout\n"
                  "\n✅ Flash successful (both slots written + verified).\n"
                  "🔌 Unplug USB, wait 5–10s, plug back in.\n\n");
    // One stderr line for each of the five esptool calls after the probe, in the order they were
    // made.
    EXPECT_EQ(result.err,
              "fake-esptool erase_region stderr\nfake-esptool write_flash stderr\nfake-esptool write_flash stderr\n"
              "fake-esptool verify_flash stderr\nfake-esptool verify_flash stderr\n");
    // The image's path appears in the log as it was given, blanks included, and every call uses
    // COM7, the one port listed.
    EXPECT_EQ(read_file(cwd / "calls.log"), "--chip auto --port COM7 --baud 115200 flash-id\n"
                                            "--port COM7 --baud 921600 erase_region 0xE000 0x2000\n"
                                            "--port COM7 --baud 921600 write_flash -z 0x10000 " + fw + "\n"
                                            "--port COM7 --baud 921600 write_flash -z 0x150000 " + fw + "\n"
                                            "--port COM7 --baud 115200 verify_flash 0x10000 " + fw + "\n"
                                            "--port COM7 --baud 115200 verify_flash 0x150000 " + fw + "\n");
}

}  // namespace
}  // namespace flash::test
