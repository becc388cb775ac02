// The console program under wine with its start check on: the controller is
// a pseudo-terminal linked as a COM port (played_com_port.py, which runs this
// test and names the port in DORVANE_TEST_PORT), and the fake esptool.exe
// holds a flash whose layout can start what is written.
#include "child_process.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "platform/run_context.hpp"
#include "platform/wide_text.hpp"
#include "temp_dir.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

// Converts a path's wide text to UTF-8, the form in which the child's arguments, its environment
// strings and the expected output are all built and compared.
std::string utf8(const fs::path& path) { return utf8_from_wide(path.wstring()); }

// Two steps up from the running test program give the build folder, under which both test-bin and
// fake-esptool are looked up.
fs::path build_folder() { return running_executable().parent_path().parent_path(); }

// Puts the fake esptool's folder ahead of the inherited search path in the child's PATH, so the
// program finds the fake before any other esptool.exe.
std::string search_path_with_fake() {
    // 32767 wide characters is the largest an environment variable can hold;
    // GetEnvironmentVariableW returns the count it copied without the terminator, and resize cuts
    // the buffer to that, or to nothing when PATH is unset.
    std::wstring path(32767, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    return "PATH=" + utf8(build_folder() / "fake-esptool") + ";" + utf8_from_wide(path);
}

TEST(WindowsConsoleOnAComPort, AHealthyControllerIsFlashedVerifiedAndSeenToStart) {
    // Stops the test when the variable is missing, so a run outside the script fails here instead
    // of running the program against a port with no name.
    const char* port_name = std::getenv("DORVANE_TEST_PORT");
    ASSERT_NE(port_name, nullptr) << "run by played_com_port.py, which names the port";
    const std::string port = port_name;
    TempDir cwd;
    // The tool in a folder of its own, with its configuration and image beside it.
    const fs::path tool = cwd / "tool";
    fs::create_directories(tool);
    const fs::path program = tool / "dorvane-flash.exe";
    fs::copy_file(build_folder() / "test-bin" / "dorvane-flash-fake-ports.exe", program);
    // Turns the start check on; the expected output below shows what it adds to a plain run: a
    // layout read before erasing, and the reset and watch after both verifies.
    write_file(tool / "version.json", R"({"boot_check": true})");
    write_file(tool / "firmware.bin", described_image());
    // The fake esptool's flash is backed by this file, holding a partition table from
    // dorvane_partitions below the app slots; it is the layout the program reads back at 0x1000,
    // size 0x7C00.
    write_file(cwd / "flash.bin", flash_below_apps(partition_table(dorvane_partitions())));
    // An empty rules file, with which every call in this run must succeed, as the status 0 checked
    // below requires.
    write_file(cwd / "rules", "");
    const std::string fw = utf8(tool / "firmware.bin");

    // The port is given as name|description, which the program prints as "  - port  (CP2102)" in
    // its list of detected ports.
    const auto result = run_child({utf8(program)}, cwd.path(),
                                  {search_path_with_fake(), "DORVANE_TEST_PORTS=" + port + "|CP2102",
                                   "FAKE_ESPTOOL_RULES=" + utf8(cwd / "rules"), "FAKE_ESPTOOL_FLASH=" + utf8(cwd / "flash.bin"),
                                   "FAKE_ESPTOOL_LOG=" + utf8(cwd / "calls.log"), "TERM=", "NO_COLOR="});
    // The private files' names are made up for each run.
    const std::regex private_file(R"([^ \n]*\\dorvane-(layout|efuses)-[A-Za-z0-9]+)");
    // Keeps only the captured word of each private file's path: C:\temp\dorvane-layout-a1B2
    // becomes {layout}, so the compared text does not depend on the made-up names.
    std::string out = std::regex_replace(result.out, private_file, "{$1}");
    // The text in parentheses after app0 on the start line is not compared; [^)\n]* stops at the
    // first closing parenthesis on that line.
    out = std::regex_replace(out, std::regex(R"(from app0 \([^)\n]*\))"), "from app0 ({seen})");
    // On a failing status the child's standard error is printed to show why.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(out,
              "======================================\n   Dorvane X USB Flash Tool\n======================================\n\n"
              "🔎 Detected ports:\n"
              "  - " + port + "  (CP2102)\n"
              "\n🧪 Probing " + port + " ...\n"
              "✅ Found ESP device on " + port + "\n\n"
              "📦 Target: Dorvane  Version: \n"
              "📄 Firmware: " + fw + "\n"
              "🧠 Mode: DorvaneX OTA (otadata=0xE000, app0=0x10000, app1=0x150000) erase_full=False\n"
              "\n"
              "🔎 Reading the controller's layout @ 0x1000 size 0x7C00 (baud 921600) ...\n"
              "fake-esptool read_flash stdout\n"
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
              "🚀 Checking that it starts (reset, 115200 baud) ...\n"
              // What the controller printed, as it printed it.
              "ets Jul 29 2019 12:21:46\n"
              "\n"
              "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\n"
              "I (405) boot: Loaded app from partition at offset 0x10000\n"
              "I (434) app_init: Project name:     dorvane-x\n"
              "I (438) app_init: App version:      2.4.1\n"
              "I (444) app_init: ELF file SHA256:  1efa6eb9d...\n"
              "I (540) main_task: Calling app_main()\n"
              "✅ Started: dorvane-x 2.4.1 from app0 ({seen}).\n"
              "\n✅ Flash successful (both slots written + verified).\n"
              "🔌 Unplug USB, wait 5–10s, plug back in.\n\n");
    // One stderr line for each of the six calls after the probe; the flash-id and dump-mem calls,
    // though in the calls log, leave no line in the program's error output.
    EXPECT_EQ(result.err, "fake-esptool read_flash stderr\nfake-esptool erase_region stderr\n"
                          "fake-esptool write_flash stderr\nfake-esptool write_flash stderr\n"
                          "fake-esptool verify_flash stderr\nfake-esptool verify_flash stderr\n");
    // The last verify leaves the chip waiting for the reset the watch gives it.
    EXPECT_EQ(std::regex_replace(read_file(cwd / "calls.log"), private_file, "{$1}"),
              "--chip auto --port " + port + " --baud 115200 flash-id\n"
              "--port " + port + " --baud 115200 dump-mem 0x3FF5A000 0x78 {efuses}\n"
              "--port " + port + " --baud 921600 read_flash 0x1000 0x7C00 {layout}\n"
              "--port " + port + " --baud 921600 erase_region 0xE000 0x2000\n"
              "--port " + port + " --baud 921600 write_flash -z 0x10000 " + fw + "\n"
              "--port " + port + " --baud 921600 write_flash -z 0x150000 " + fw + "\n"
              "--port " + port + " --baud 115200 verify_flash 0x10000 " + fw + "\n"
              "--port " + port + " --baud 115200 --after no-reset verify_flash 0x150000 " + fw + "\n");
}

}  // namespace
}  // namespace flash::test
