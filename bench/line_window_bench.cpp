// The production line's window while four controllers write: the window
// process's own CPU time (the jobs and esptools are its children, not
// counted) over the seconds of writing, as a share of one core (goal: under
// 5 %), and the station's time for the four against one controller's.
// Offscreen. Usage: line_window_bench LINE_PROGRAM FAKE_ESPTOOL_DIR
#include "device_tile.hpp"
#include "image_builder.hpp"
#include "line_window.hpp"
#include "plan/ports.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One station run of `count` controllers to their end: its wall time, and
// the window's CPU share while they wrote.
std::vector<double> latencies;

std::pair<double, double> station(QApplication& application, const flash_line::LineOptions& options, int count) {
    std::vector<flash::SerialPortInfo> ports;
    for (int i = 0; i < count; ++i) ports.push_back({"/dev/ttyUSB" + std::to_string(i), "CP2102"});
    flash_line::LineOptions listed = options;
    listed.environment.list_ports = [ports] { return ports; };
    flash_gui::LineWindow window(listed, {});
    window.show();
    QElapsedTimer wall;
    wall.start();
    const double cpu_before = cpu_seconds();
    window.start_station();
    QTimer poll;
    double seconds = 0, share = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        int done = 0;
        for (const auto& [port, tile] : window.tiles) done += tile->view().finished() ? 1 : 0;
        if (done == count) {
            seconds = static_cast<double>(wall.elapsed()) / 1000;
            share = (cpu_seconds() - cpu_before) / seconds;
            latencies = window.event_latencies();
            window.stop_station();
            poll.stop();
            QTimer::singleShot(200, &application, &QApplication::quit);
        }
    });
    poll.start(20);
    application.exec();
    return {seconds, share};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LINE_PROGRAM FAKE_ESPTOOL_DIR\n", argv[0]);
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string line = fs::absolute(argv[1]).string();
    const std::string fake_dir = fs::absolute(argv[2]).string();
    QApplication application(argc, argv);
    const fs::path work = fs::temp_directory_path() / "dorvane-line-window-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    // 300,000 bytes that do not compress: each write takes its time on the wire.
    flash::test::ImageRecipe recipe;
    std::string image = flash::test::build_image(recipe);
    unsigned state = 7;
    while (image.size() < 300000) image += static_cast<char>((state = state * 1103515245 + 12345) >> 16);
    std::ofstream(work / "fw.bin", std::ios::binary) << image;
    std::ofstream(work / "ports") << "";
    ::setenv("PATH", (fake_dir + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("FAKE_ESPTOOL_SESSION_MS", "500", 1);
    ::setenv("DORVANE_TEST_PORTS_FILE", (work / "ports").c_str(), 1);

    flash_line::LineOptions options;
    options.image = (work / "fw.bin").string();
    options.log_dir = (work / "logs").string();
    options.boot_check = false;
    options.job_program = line;
    const auto [one, one_share] = station(application, options, 1);
    const auto [four, four_share] = station(application, options, 4);
    fs::remove_all(work);
    std::printf("one controller: %.2f s; four at once: %.2f s, %.2f times one (goal <= 1.2)\n", one, four, four / one);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        std::printf("engine's event to tile, four writing (%zu events): median %.2f ms, 95th %.2f ms, max %.2f ms (goal <= 50 ms)\n",
                    latencies.size(), latencies[latencies.size() / 2], latencies[latencies.size() * 95 / 100],
                    latencies.back());
    }
    std::printf("the window's own CPU while four write: %.1f %% of a core (goal < 5 %%); with one: %.1f %%\n",
                four_share * 100, one_share * 100);
    return 0;
}
