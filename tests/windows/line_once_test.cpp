// dorvane-flash-line.exe --once under wine, against the fake esptool.exe:
// the station's jobs started with their status handle named in their
// request, their status read on threads, and the same transcript as on
// Linux. Without the start check: its watch's port is played elsewhere.
#include "image_builder.hpp"

#include "platform/process.hpp"
#include "platform/run_context.hpp"
#include "platform/wide_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string utf8_of(const fs::path& path) { return flash::utf8_from_wide(path.wstring()); }

struct Folder {
    fs::path path;
    Folder() {
        std::random_device random;
        path = fs::temp_directory_path() / ("dorvane-line-once-" + std::to_string(random()));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(LineOnceOnWindows, FlashesTheControllerOnItsComPortAndSaysSo) {
    const std::string port = "COM21";
    const Folder folder;
    const fs::path build = flash::running_executable().parent_path().parent_path();
    const fs::path fw = folder.path / "fw.bin";
    flash::test::ImageRecipe recipe;
    recipe.size = 64;
    std::ofstream(fw, std::ios::binary) << flash::test::build_image(recipe);
    std::ofstream(folder.path / "ports") << port << "|CP2102 USB to UART Bridge Controller\n";

    flash::Process::Options options;
    options.output = flash::Process::Output::read;
    const char* path = std::getenv("PATH");
    options.environment = {{"PATH", utf8_of(build / "fake-esptool") + ";" + (path ? path : "")},
                           {"DORVANE_TEST_PORTS_FILE", utf8_of(folder.path / "ports")},
                           {"FAKE_ESPTOOL_FLASH", utf8_of(folder.path / "flash.bin")}};
    flash::Process line(utf8_of(build / "test-bin" / "dorvane-flash-line-fake-ports.exe"),
                        {"--no-boot-check", "--once", "--log-dir", utf8_of(folder.path / "logs"), utf8_of(fw)}, options);
    ASSERT_TRUE(line.started()) << line.start_error();
    const auto give_up = Clock::now() + std::chrono::seconds(90);
    std::string out, err;
    while (!line.output_ended() && Clock::now() < give_up) {
        if (const auto chunk = line.next_output(give_up)) (chunk->from_error ? err : out) += chunk->bytes;
    }
    const std::optional<int> status = line.wait(give_up);
    ASSERT_TRUE(status) << out << err;
    EXPECT_EQ(*status, 0) << out << err;
    EXPECT_EQ(err, "");
    const std::string flashed = port + ": ✅ flashed and verified in ";
    const std::size_t at = out.find(flashed);
    ASSERT_NE(at, std::string::npos) << out;
    const std::size_t end = out.find(" s\n", at);
    ASSERT_NE(end, std::string::npos) << out;
    // The time it took, the only part that varies.
    const std::string transcript = out.substr(0, at + flashed.size()) + "T" + out.substr(end);
    EXPECT_EQ(transcript, port + ": probing\n" + port + ": otadata @ 921600\n" + port + ": app0 @ 921600\n" + port +
                              ": app1 @ 921600\n" + flashed + "T s\n\nSummary: 1 flashed, 0 failed, 0 refused, 0 interrupted.\n");
    // Its log and its row are where the run put them.
    std::size_t logs = 0;
    for (const auto& entry : fs::directory_iterator(folder.path / "logs")) {
        if (entry.path().extension() == ".log") ++logs;
    }
    EXPECT_EQ(logs, 1u);
}

}  // namespace
