// What per-device data costs: the time to build one controller's NVS image
// (a 24 KiB partition from a factory's kind of template: a serial, the MAC,
// a certificate, a calibration blob, settings), and what the extra region
// costs a controller through LINE_PROGRAM --once on a fake esptool whose
// every session pays a start-up cost and whose writes take 10 bits per byte
// at their rate. Prints the medians.
// Usage: device_data_bench LINE_PROGRAM FAKE_ESPTOOL_DIR [SESSION_MS] [RUNS]
#include "device/device_values.hpp"
#include "device/nvs_image.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "timed_run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = bench::line_bench_arguments(argc, argv);
    if (!arguments) return 2;
    const auto& [line, fake_dir, session_ms, runs] = *arguments;

    const fs::path work = fs::temp_directory_path() / "dorvane-device-data-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    write(work / "cert.pem", "-----BEGIN CERTIFICATE-----\n" + std::string(1200, 'A') + "\n-----END CERTIFICATE-----\n");
    write(work / "calibration.bin", std::string(300, '\x5A'));
    std::string settings;
    for (int i = 0; i < 40; ++i) settings += "setting" + std::to_string(i) + ",data,u32," + std::to_string(i * 1000) + "\n";
    write(work / "template.csv", "key,type,encoding,value\nfactory,namespace,,\nserial,data,string,\nmac,data,string,{mac}\n"
                                 "cert,file,string,cert.pem\ncalibration,file,binary,calibration.bin\n"
                                 "config,namespace,,\n" + settings);
    std::string values = "serial\n";
    for (int i = 0; i < 1000; ++i) values += "SN-" + std::to_string(100000 + i) + "\n";
    write(work / "values.csv", values);

    // The image alone.
    std::ifstream in(work / "template.csv");
    const flash::NvsRows rows = flash::read_nvs_rows(std::string(std::istreambuf_iterator<char>(in), {}));
    const flash::DeviceValues device_values = flash::read_device_values(values);
    std::vector<double> builds;
    for (int i = 0; i < 1000; ++i) {
        const auto began = std::chrono::steady_clock::now();
        const flash::NvsImage image = flash::build_nvs_image(
            flash::rows_for_device(rows.rows, &device_values.rows[static_cast<std::size_t>(i)],
                                   {"24:0a:c4:12:34:56", "ESP32", "00000000-0000-4000-8000-000000000000"}),
            0x6000, work);
        if (!image.error.empty()) {
            std::fprintf(stderr, "the image was refused: %s\n", image.error.c_str());
            return 1;
        }
        builds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }

    // A controller through the line, with and without the extra region.
    write(work / "flash.bin", flash::test::flash_below_apps(flash::test::partition_table(flash::test::dorvane_partitions())));
    flash::test::ImageRecipe recipe;
    recipe.size = 200000;
    write(work / "fw.bin", flash::test::build_image(recipe));
    write(work / "ports", "/dev/ttyDORVANEBENCH0|CP2102\n");
    std::vector<double> plain, with_data;
    for (int run = 0; run < runs; ++run) {
        for (const bool data : {false, true}) {
            fs::remove_all(work / "dorvane-flash-logs");  // each run takes the first row
            const std::vector<std::string> env = bench::environment_with(
                {"PATH=" + fake_dir + ":" + std::getenv("PATH"), "FAKE_ESPTOOL_SESSION_MS=" + std::to_string(session_ms),
                 "FAKE_ESPTOOL_FLASH=" + (work / "flash.bin").string(),
                 "DORVANE_TEST_PORTS_FILE=" + (work / "ports").string()});
            std::vector<std::string> args{line.string(), "--once"};
            if (data) args.insert(args.end(), {"--device-data", "template.csv", "--device-values", "values.csv"});
            args.push_back("fw.bin");
            const bench::Sample sample = bench::timed_run(args, env, work);
            if (sample.status != 0) {
                std::fprintf(stderr, "a run failed with status %d\n", sample.status);
                return 1;
            }
            (data ? with_data : plain).push_back(sample.seconds);
        }
    }
    fs::remove_all(work);
    std::printf("NVS image of a 24 KiB partition (2 namespaces, 45 entries, a 1.2 KB certificate, a 300-byte blob): "
                "%.3f ms, median of 1000\n", bench::median(builds));
    std::printf("one controller through the line, every session %lu ms, 200,000-byte image at 921600 baud, median of %d:\n",
                session_ms, runs);
    std::printf("  without device data: %.2f s\n  with --device-data and --device-values: %.2f s (+%.2f s)\n",
                bench::median(plain), bench::median(with_data), bench::median(with_data) - bench::median(plain));
    return 0;
}
