// Renders the window after a picked image and a successful run against the
// fake esptool, and saves it as a PNG. Used by scripts/screenshot.sh.
// Usage: window_screenshot OUTPUT.png WORK_DIR
#include "app.hpp"
#include "fake_dialogs.hpp"
#include "fake_esptool_control.hpp"
#include "pause.hpp"
#include "ports.hpp"
#include "run_context.hpp"
#include "temp_dir.hpp"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png WORK_DIR\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    const std::filesystem::path work = std::filesystem::absolute(argv[2]);
    std::filesystem::create_directories(work);
    flash::test::write_file(work / "firmware.bin", flash::test::esp_image());
    ::setenv("PATH", flash::test::FakeEsptoolControl::search_path_with_fake().c_str(), 1);
    flash::testing::override_run_context(flash::RunContext{false, work, work});
    flash::testing::override_port_list([] {
        return std::vector<flash::SerialPortInfo>{{"/dev/cu.usbserial-0001", "CP2102 USB to UART Bridge Controller"}};
    });
    flash::testing::override_pause([](std::chrono::milliseconds) {});

    auto dialogs = std::make_shared<flash_gui::test::FakeDialogs>();
    dialogs->picks << QString::fromStdString((work / "firmware.bin").string());
    flash_gui::App window(dialogs);
    const QString output = QString::fromLocal8Bit(argv[1]);
    dialogs->while_open = [&] {
        // The success box is the run's end: let the last lines paint, then save.
        QTimer::singleShot(300, [&] {
            const bool saved = window.grab().save(output);
            application.exit(saved ? 0 : 1);
        });
    };
    QTimer::singleShot(200, &window, [&window] {
        window.pick_firmware();
        window.start();
    });
    QTimer::singleShot(20000, [&] { application.exit(3); });
    window.show();
    return application.exec();
}
