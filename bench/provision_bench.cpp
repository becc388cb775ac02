// One controller provisioned from a build folder (bootloader, partition
// table, otadata, the app into both slots) against the app update of the
// same app, through the line program, on a fake esptool that makes every
// session pay a start-up cost and every write 10 bits per byte at its rate.
// Both with the start check (the line's default: the layout is read for
// both) and without it (the update then reads no layout; a set always
// does, to say what it replaces). Medians of RUNS.
// Usage: provision_bench LINE_PROGRAM FAKE_ESPTOOL_DIR SET_FOLDER [SESSION_MS] [IMAGE_BYTES] [RUNS]
#include "image_builder.hpp"
#include "timed_run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

double median_seconds(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& work,
                      int runs, bool& failed) {
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(work / "dorvane-flash-logs");
        const bench::Sample sample = bench::timed_run(argv, env, work);
        failed = failed || sample.status != 0;
        seconds.push_back(sample.seconds);
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s LINE_PROGRAM FAKE_ESPTOOL_DIR SET_FOLDER [SESSION_MS] [IMAGE_BYTES] [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string line = fs::absolute(argv[1]).string(), fake_dir = fs::absolute(argv[2]).string();
    const fs::path set_folder = fs::absolute(argv[3]);
    const unsigned long session_ms = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1200;
    const unsigned long image_bytes = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 200000;
    const int runs = argc > 6 ? std::atoi(argv[6]) : 5;

    const fs::path work = fs::temp_directory_path() / "dorvane-provision-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy(set_folder, work / "build", fs::copy_options::recursive);
    flash::test::ImageRecipe recipe;
    recipe.size = image_bytes;
    const std::string app = flash::test::build_image(recipe);
    std::ofstream(work / "build" / "dorvane-x.bin", std::ios::binary).write(app.data(), static_cast<std::streamsize>(app.size()));
    std::ofstream(work / "fw.bin", std::ios::binary).write(app.data(), static_cast<std::streamsize>(app.size()));
    // A name no real port has: the start check cannot open it and says so at once.
    std::ofstream(work / "ports") << "/dev/ttyDORVANEBENCH|CP2102\n";
    // The update needs the Dorvane X layout where it reads one.
    const std::string table_file = (work / "build" / "partition_table" / "partition-table.bin").string();
    std::ifstream table_in(table_file, std::ios::binary);
    const std::string table((std::istreambuf_iterator<char>(table_in)), std::istreambuf_iterator<char>());
    std::string below_apps(0x7000, '\xFF');
    below_apps[0] = '\xE9';
    std::ofstream(work / "flash.bin", std::ios::binary) << below_apps << table;

    const std::vector<std::string> env = bench::environment_with(
        {"PATH=" + fake_dir + ":" + std::getenv("PATH"), "FAKE_ESPTOOL_SESSION_MS=" + std::to_string(session_ms),
         "DORVANE_TEST_PORTS_FILE=" + (work / "ports").string(), "FAKE_ESPTOOL_FLASH=" + (work / "flash.bin").string()});
    bool failed = false;
    const double update = median_seconds({line, "--once", "fw.bin"}, env, work, runs, failed);
    const double provision = median_seconds({line, "--once", "build"}, env, work, runs, failed);
    const double update_quick = median_seconds({line, "--no-boot-check", "--once", "fw.bin"}, env, work, runs, failed);
    const double provision_quick = median_seconds({line, "--no-boot-check", "--once", "build"}, env, work, runs, failed);
    fs::remove_all(work);
    if (failed) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("app: %zu bytes; every esptool session's own cost: %lu ms; writes at 921600 baud; median of %d\n",
                app.size(), session_ms, runs);
    std::printf("with the start check: provisioning %.2f s, app update %.2f s (+%.2f s)\n", provision, update,
                provision - update);
    std::printf("without it: provisioning %.2f s, app update %.2f s (+%.2f s, one session more: the read of what it holds)\n",
                provision_quick, update_quick, provision_quick - update_quick);
    return 0;
}
