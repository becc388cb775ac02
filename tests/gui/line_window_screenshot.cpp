// Renders the production line's window with five controllers against the
// fake esptool, four of them mid-write and one failed, and saves it as a
// PNG. Used by scripts/screenshot.sh.
// Usage: line_window_screenshot OUTPUT.png WORK_DIR LINE_PROGRAM
#include "device_tile.hpp"
#include "fake_esptool_control.hpp"
#include "image_builder.hpp"
#include "line_window.hpp"
#include "plan/ports.hpp"
#include "temp_dir.hpp"

#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    // Arguments are checked before the QApplication is created, so the usage line prints without
    // needing a display.
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUTPUT.png WORK_DIR LINE_PROGRAM\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    const std::filesystem::path work = argv[2];
    // The work folder must exist before the fake esptool, the image and the ports file are placed
    // in it.
    std::filesystem::create_directories(work);
    QApplication application(argc, argv);

    flash::test::FakeEsptoolControl fake(work);
    const flash::test::ScopedSearchPath search_path(flash::test::FakeEsptoolControl::search_path_with_fake());
    // Sessions that take their time on the wire; ttyUSB2's app1 is never confirmed.
    ::setenv("FAKE_ESPTOOL_SESSION_MS", "300", 1);
    // Each port answers dump-mem with its own chip name and MAC line.
    fake.rule("dump-mem /dev/ttyUSB0 * * 0", "esptool v5.3.1\nConnected to ESP32 on /dev/ttyUSB0:\nMAC:                24:0a:c4:12:34:56\n");
    fake.rule("dump-mem /dev/ttyUSB1 * * 0", "esptool v5.3.1\nConnected to ESP32 on /dev/ttyUSB1:\nMAC:                24:0a:c4:9a:bc:de\n");
    fake.rule("dump-mem /dev/ttyUSB2 * * 0", "esptool v5.3.1\nConnected to ESP32 on /dev/ttyUSB2:\nMAC:                24:0a:c4:00:11:22\n");
    fake.rule("dump-mem /dev/ttyUSB3 * * 0", "esptool v5.3.1\nConnected to ESP32 on /dev/ttyUSB3:\nMAC:                24:0a:c4:33:44:55\n");
    fake.rule("dump-mem /dev/ttyACM0 * * 0", "esptool v5.3.1\nConnected to ESP32-S3 on /dev/ttyACM0:\nMAC:                34:85:18:66:77:88\n");
    // The ports file starts empty; its path goes into the environment variable set next.
    flash::test::write_file(work / "ports", "");
    ::setenv("DORVANE_TEST_PORTS_FILE", (work / "ports").c_str(), 1);
    // Five ports, one per controller tile.
    const flash::PortLister list_ports = [] {
        return std::vector<flash::SerialPortInfo>{{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyUSB1", "CP2102"},
                                                  {"/dev/ttyUSB2", "CP2102"}, {"/dev/ttyUSB3", "CP2102"},
                                                  {"/dev/ttyACM0", "USB JTAG/serial debug unit"}};
    };
    // Bytes that do not compress, so that the writes take their time on the wire.
    std::string padding(600000, '\0');
    // A linear congruential sequence with a fixed seed: the unsigned state wraps modulo 2^32 and
    // the cast keeps bits 16 to 23, so every run writes the same padding.
    unsigned state = 12345;
    for (char& byte : padding) byte = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
    // The padding follows the described image, making the file long enough for the writes to show
    // progress on the tiles.
    flash::test::write_file(work / "dorvane-x-2.4.1.bin", flash::test::described_image() + padding);

    flash_line::LineOptions options;
    options.image = (work / "dorvane-x-2.4.1.bin").string();
    options.log_dir = (work / "logs").string();
    // Without the start check, each run ends after write and verify.
    options.boot_check = false;
    // The program that runs each job comes from the third argument.
    options.job_program = argv[3];
    options.environment.list_ports = list_ports;
    flash_gui::LineWindow::Hooks hooks;  // silent
    flash_gui::LineWindow window(options, hooks);
    window.resize(1040, 470);
    window.show();
    window.start_station();
    int status = 1;
    QTimer poll;
    // Counts the finished tiles and the unfinished tiles past 30 percent; an empty percent string
    // is skipped before std::stod parses it.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        int writing = 0, ended = 0;
        for (const auto& [port, tile] : window.tiles) {
            if (tile->view().finished()) ++ended;
            const std::string& percent = tile->view().percent;
            if (!percent.empty() && std::stod(percent) >= 30 && !tile->view().finished()) ++writing;
        }
        // One finished tile and at least three tiles writing is the captured scene; status becomes
        // 0 only if the PNG is saved, and the poll stops so it saves once.
        if (ended == 1 && writing >= 3) {
            status = window.grab().save(output) ? 0 : 1;
            window.stop_station();
            // The station is stopped first; the quit comes 1.5 s later.
            QTimer::singleShot(1500, &application, &QApplication::quit);
            poll.stop();
        }
    });
    poll.start(50);
    // A cap of 60 s: if the scene never appears, the program quits with status still 1.
    QTimer::singleShot(60000, &application, &QApplication::quit);
    application.exec();
    return status;
}
