// The windowed program with a run held inside port discovery for good; the
// window closes itself while the run goes on. The process must end at once
// with the event loop's status, without a crash or a hang. The work folder
// is the first argument: leaving at once, the program cannot clean up after
// itself, so the folder is one the build owns.
#include "app.hpp"
#include "fake_dialogs.hpp"
#include "fake_esptool_control.hpp"
#include "ports.hpp"
#include "run_context.hpp"
#include "temp_dir.hpp"
#include "window_program.hpp"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 2) return 2;
    const std::filesystem::path root = std::filesystem::absolute(argv[1]);
    flash::test::write_file(root / "firmware.bin", flash::test::esp_image());
    flash::testing::override_run_context(flash::RunContext{false, root, root});
    ::setenv("PATH", flash::test::FakeEsptoolControl::search_path_with_fake().c_str(), 1);
    flash::testing::override_port_list([]() -> std::vector<flash::SerialPortInfo> {
        static std::mutex mutex;
        static std::condition_variable never;
        std::unique_lock lock(mutex);
        never.wait(lock, [] { return false; });
        return {};
    });

    auto dialogs = std::make_shared<flash_gui::test::FakeDialogs>();
    dialogs->picks << QString::fromStdString((root / "firmware.bin").string());
    flash_gui::App window(dialogs);
    QTimer::singleShot(0, &window, [&window] {
        window.pick_firmware();
        window.start();
    });
    // Close once the run has logged its banner, i.e. is inside the core.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&window] {
        if (window.worker_active() && window.txt->toPlainText().contains("Dorvane X USB Flash Tool")) window.close();
    });
    poll->start(20);
    QTimer::singleShot(10000, [] { std::_Exit(4); });  // the run never got going
    return flash_gui::run_window_program(application, window) == 0 ? 0 : 3;
}
