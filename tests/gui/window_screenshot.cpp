// Renders the window after a picked image and a run against the fake
// esptool, and saves it as a PNG. Used by scripts/screenshot.sh.
// Usage: window_screenshot OUTPUT.png WORK_DIR [verify|permission]
// By default the run succeeds and the window alone is saved. With "verify"
// app1 does not verify; with "permission" the only port may not be opened.
// Then the whole screen is saved with the error box open on its details.
#include "app.hpp"
#include "error_box.hpp"
#include "fake_dialogs.hpp"
#include "fake_esptool_control.hpp"
#include "plan/pause.hpp"
#include "plan/ports.hpp"
#include "platform/run_context.hpp"
#include "temp_dir.hpp"

#include <QApplication>
#include <QPushButton>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The real error box, shown without blocking so that it can be saved with
// its details open.
class ShowingDialogs final : public flash_gui::Dialogs {
public:
    explicit ShowingDialogs(std::function<void()> shown) : shown_(std::move(shown)) {}
    std::optional<QString> open_firmware(QWidget*) override { return pick; }
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}
    void error(QWidget* parent, const QString& title, const QString& text, const QString& informative,
               const QString& details) override {
        auto* box = new flash_gui::ErrorBox(parent, title, text, informative, details);
        box->show();
        box->details_button->click();
        box->move(parent->geometry().topLeft() + QPoint(60, 40));
        shown_();
    }
    QString pick;

private:
    std::function<void()> shown_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png WORK_DIR [verify|permission]\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    const std::string scenario = argc > 3 ? argv[3] : "";
    const bool failure = !scenario.empty();
    const std::filesystem::path work = std::filesystem::absolute(argv[2]);
    std::filesystem::create_directories(work);
    flash::test::write_file(work / "firmware.bin", flash::test::esp_image());
    ::setenv("PATH", flash::test::FakeEsptoolControl::search_path_with_fake().c_str(), 1);
    flash::test::FakeEsptoolControl fake(work);
    if (scenario == "verify") {
        fake.rule("verify_flash * * 0x150000 2 Verifying 0x493e0 (300000) bytes at 0x00150000 in flash against "
                  "'firmware.bin'...\\nVerification failed (digest mismatch).\\n\\nHard resetting via RTS "
                  "pin...\\n\\n\\e[1;31m\\nA fatal error occurred: Verification failed.\\e[0m\\n");
    } else if (scenario == "permission") {
        fake.rule("flash-id * * * 2 A fatal error occurred: Could not open /dev/ttyUSB0, the port is busy or "
                  "doesn't exist.\\n([Errno 13] could not open port /dev/ttyUSB0: [Errno 13] Permission denied: "
                  "'/dev/ttyUSB0')\\n\\nHint: Try to add user into dialout or uucp group.\\n");
    }

    const QString output = QString::fromLocal8Bit(argv[1]);
    const QString image = QString::fromStdString((work / "firmware.bin").string());
    std::unique_ptr<flash_gui::App> window;
    // The box is the run's end: let the last lines paint, then save.
    auto save_soon = [&] {
        QTimer::singleShot(500, [&] {
            const QPixmap picture =
                failure ? QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 940, 640) : window->grab();
            application.exit(picture.save(output) ? 0 : 1);
        });
    };
    std::shared_ptr<flash_gui::Dialogs> dialogs;
    if (failure) {
        auto showing = std::make_shared<ShowingDialogs>(save_soon);
        showing->pick = image;
        dialogs = showing;
    } else {
        auto recording = std::make_shared<flash_gui::test::FakeDialogs>();
        recording->picks << image;
        recording->while_open = save_soon;
        dialogs = recording;
    }
    window = std::make_unique<flash_gui::App>(dialogs);
    window->environment.list_ports = [] {
        return std::vector<flash::SerialPortInfo>{{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}};
    };
    window->environment.pause = [](std::chrono::milliseconds) {};
    window->environment.place = flash::RunContext{false, work, work};
    QTimer::singleShot(200, window.get(), [&window] {
        window->pick_firmware();
        window->start();
    });
    QTimer::singleShot(20000, [&] { application.exit(3); });
    window->show();
    if (failure) window->move(40, 40);
    return application.exec();
}
