// The windowed program in the middle of a run, ended from outside. The work
// folder is the first argument: leaving at once, the program cannot clean up
// after itself, so the folder is one the build owns. The second names what
// ends the run:
//   close   the run is held inside port discovery for good and the window
//           closes itself; the process must end at once with the event
//           loop's status, without a crash or a hang.
//   signal  the run is held inside a write by a sleeping fake esptool and
//           the program sends itself SIGTERM; the script around it checks
//           that the child got the signal and the program ended by it.
//   blocked esptool floods both streams during a write while nobody reads the
//           program's standard output; 500 ms later the program writes the
//           time to "signalled-at" and sends itself SIGTERM, and the script
//           checks that it ended by it within a second.
//   burst   esptool floods both streams during a write; the run goes on to
//           its success box, where the program quits, and the script checks
//           that the program passed every line on, in order.
#include "app.hpp"
#include "fake_dialogs.hpp"
#include "fake_esptool_control.hpp"
#include "plan/ports.hpp"
#include "platform/run_context.hpp"
#include "temp_dir.hpp"
#include "window_program.hpp"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::vector<flash::SerialPortInfo> never_listed() {
    static std::mutex mutex;
    static std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 3) return 2;
    const std::filesystem::path root = std::filesystem::absolute(argv[1]);
    const std::string mode = argv[2];
    const bool by_signal = mode == "signal" || mode == "blocked";
    flash::test::write_file(root / "firmware.bin", flash::test::esp_image());
    ::setenv("PATH", flash::test::FakeEsptoolControl::search_path_with_fake().c_str(), 1);
    auto fake = std::make_unique<flash::test::FakeEsptoolControl>(root);
    if (by_signal || mode == "burst") {
        fake->rule(mode == "signal" ? "write_flash * * * sleep" : "write_flash * * 0x10000 burst");
    }

    auto dialogs = std::make_shared<flash_gui::test::FakeDialogs>();
    dialogs->picks << QString::fromStdString((root / "firmware.bin").string());
    if (mode == "burst") dialogs->while_open = [&application] { application.exit(0); };
    flash_gui::App window(dialogs);
    window.environment.place = flash::RunContext{false, root, root};
    if (by_signal || mode == "burst") {
        window.environment.list_ports = [] { return std::vector<flash::SerialPortInfo>{{"/dev/ttyUSB0", "CP2102"}}; };
    } else {
        window.environment.list_ports = never_listed;
    }
    QTimer::singleShot(0, &window, [&window] {
        window.pick_firmware();
        window.start();
    });
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&] {
        if (mode == "signal") {
            if (!fake->events().empty()) ::kill(::getpid(), SIGTERM);
        } else if (mode == "blocked") {
            if (fake->invocations().find("write_flash") == std::string::npos) return;
            QTimer::singleShot(500, [root] {
                const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch());
                flash::test::write_file(root / "signalled-at", std::to_string(now.count()));
                ::kill(::getpid(), SIGTERM);
            });
            poll->stop();
        } else if (mode == "close" && window.worker_active() && window.txt->toPlainText().contains("Dorvane X USB Flash Tool")) {
            window.close();  // the run is inside the core
        }
    });
    poll->start(20);
    QTimer::singleShot(10000, [] { std::_Exit(4); });  // the run never got going
    return flash_gui::run_window_program(application, window) == 0 ? 0 : 3;
}
